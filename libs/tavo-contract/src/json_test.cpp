/*
 * Checks JSON reading and writing of the contract messages from the outside, through the generated
 * messages' from_json and to_json. The read tests go through two helpers: one returns the parsed
 * message, the other reduces a result to its error text without the position, so exact wording can
 * be compared. Write tests fill a message step by step and compare the full output text, which
 * pins field order and number forms as well as values. Error wording is part of what is checked,
 * so changing a phrase in the reader breaks tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_writer.hpp"
#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/sync_v1.hpp"

namespace tc = tavo_contract;
using namespace tavo_contract::ai_v1;
using namespace tavo_contract::sync_v1;
using tavo_contract::auth_v1::ExchangeDesktopTokenResponse;

namespace {

std::string strip_position(const std::string& e) {
  auto at = e.rfind(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

// Success maps to the marker "<ok>", so one string comparison can expect either a given error or a
// clean read.
template <class T>
std::string error_of(std::string_view text) {
  auto r = T::from_json(text);
  if (r) return "<ok>";
  return strip_position(r.error());
}

// A failed read records a test failure but does not stop the test; the caller then compares
// against a default message. r.error() is evaluated only when the expectation fails, which matters
// because it may not be called on a result that holds a value.
template <class T>
T read_ok(std::string_view text) {
  auto r = T::from_json(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << r.error();
  return r ? *r : T{};
}

// Builds a text whose total object count, the outer message included, equals `objects`. For 3 the
// result is {"arguments":{"a":{"a":1}}}.
std::string nest_arguments(int objects) {
  // ModelToolCall object (1) + arguments object (2) + nested "a" objects.
  std::string s = "{\"arguments\":";
  // Starts at 1 because the outer object is already open; the closing loop must run the same
  // number of times to keep the braces balanced.
  for (int i = 1; i < objects; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 1; i < objects; ++i) s += "}";
  return s + "}";
}

}  // namespace

TEST(JsonRead, KeyFormsDuplicatesAndUnknownKeys) {
  EXPECT_EQ(read_ok<FinishedEvent>(R"({"finishReason": "FINISH_REASON_STOP"})").finish_reason,
            FinishReason::FINISH_REASON_STOP);
  EXPECT_EQ(read_ok<FinishedEvent>(R"({"finish_reason": "FINISH_REASON_STOP"})").finish_reason,
            FinishReason::FINISH_REASON_STOP);
  // A key written with an escape matches once unescaped.
  EXPECT_EQ(read_ok<FinishedEvent>(R"({"finish\u0052eason": 1})").finish_reason,
            FinishReason::FINISH_REASON_STOP);
  // Key matching is case-sensitive: this spelling is an unknown key, so its value is discarded and
  // the message stays at its default.
  EXPECT_EQ(read_ok<FinishedEvent>(R"({"FinishReason": 1})"), FinishedEvent{});
  // A null value still marks the field as seen, so the second spelling is a duplicate. The error
  // names the camelCase key whichever spelling was repeated.
  EXPECT_EQ(error_of<FinishedEvent>(R"({"finishReason": null, "finish_reason": "FINISH_REASON_STOP"})"),
            "duplicate field `finishReason`");
  EXPECT_EQ(error_of<SyncCommit>(R"({"parentCommitIds": [], "parent_commit_ids": []})"),
            "duplicate field `parentCommitIds`");
  EXPECT_EQ(error_of<GetHeadResponse>(R"({"headVersion": 1, "head_version": 2})"),
            "duplicate field `headVersion`");
  EXPECT_EQ(error_of<CreateWorkspaceResponse>(R"({"workspace": {}, "workspace": null})"),
            "duplicate field `workspace`");
  auto text = read_ok<TextDeltaEvent>(R"({"text": "a", "x": {"y": [1, 2, {"z": null}]}})");
  EXPECT_EQ(text.text, "a");
  // The error carries the position where it was found.
  auto dup = FinishedEvent::from_json("{\"finishReason\": 1,\n \"finish_reason\": 1}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `finishReason` at line 2 column 17");
}

TEST(JsonRead, Enumerations) {
  struct Case {
    const char* json;
    std::optional<int> number;  // nothing: the read fails
    const char* error;
  };
  // Undeclared numbers are accepted, but a string must match a declared name exactly: "1" is
  // looked up as a name, not converted. 2.0 is refused although it is whole, and 2147483648 is one
  // above the largest signed 32-bit value.
  const Case cases[] = {
      {R"({"finishReason": 7})", 7, ""},
      {R"({"finishReason": -3})", -3, ""},
      {R"({"finishReason": null})", std::nullopt, "<ok>"},
      {R"({"finishReason": "finish_reason_stop"})", std::nullopt,
       "unknown variant `finish_reason_stop`, there are no variants"},
      {R"({"finishReason": "STOP"})", std::nullopt, "unknown variant `STOP`, there are no variants"},
      {R"({"finishReason": "1"})", std::nullopt, "unknown variant `1`, there are no variants"},
      {R"({"finishReason": 2.0})", std::nullopt,
       "invalid type: floating point `2.0`, expected a protobuf enum name string or integer value"},
      {R"({"finishReason": true})", std::nullopt,
       "invalid type: boolean `true`, expected a protobuf enum name string or integer value"},
      {R"({"finishReason": 2147483648})", std::nullopt,
       "invalid value: integer `2147483648`, expected a value within the signed 32-bit range"},
  };
  // A case has one of three outcomes: a number to find in the field, "<ok>" for a successful read
  // that leaves the field absent, or an exact error text.
  for (const auto& c : cases) {
    auto r = FinishedEvent::from_json(c.json);
    if (c.number) {
      ASSERT_TRUE(r) << c.json << " " << r.error();
      EXPECT_EQ(static_cast<int>(*r->finish_reason), *c.number);
      // Both numeric cases, 7 and -3, lie outside the declared values, yet the raw number must be
      // kept in the enum field.
      EXPECT_FALSE(is_known(*r->finish_reason));
    } else if (std::string(c.error) == "<ok>") {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->finish_reason);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(strip_position(r.error()), c.error);
    }
  }
  EXPECT_EQ(read_ok<SyncCommit>(R"({"commitKind": "SYNC_COMMIT_KIND_MERGE"})").commit_kind,
            read_ok<SyncCommit>(R"({"commitKind": 2})").commit_kind);
  EXPECT_EQ(error_of<ObjectUploadTarget>(R"({"expiresAt": "soon"})"),
            "invalid RFC 3339 timestamp: soon");
  EXPECT_EQ(error_of<SyncObject>(R"({"state": "AVAILABLE"})"),
            "unknown variant `AVAILABLE`, there are no variants");
}

TEST(JsonRead, SixtyFourBitNumberForms) {
  // Quoted text may use forms that bare JSON numbers may not, such as "+42" and "5.". The two
  // limits need exact integer parsing: a double would round 9223372036854775807 up to
  // 9223372036854775808, which is out of range.
  const std::pair<const char*, std::int64_t> good[] = {
      {"42", 42},          {"42.0", 42},    {"\"42\"", 42},
      {"\"4.2e1\"", 42},   {"\"+42\"", 42}, {"\"-0\"", 0},
      {"1e3", 1000},       {"\"5.\"", 5},   {"-9223372036854775808", INT64_MIN},
      {"\"9223372036854775807\"", INT64_MAX},
  };
  for (auto [value, want] : good) {
    // Uses the camelCase key, while the loop over failing values uses expires_in, so both
    // spellings are covered.
    auto r = ExchangeDesktopTokenResponse::from_json(std::string("{\"expiresIn\":") + value + "}");
    ASSERT_TRUE(r) << value << ": " << r.error();
    EXPECT_EQ(r->expires_in, want) << value;
  }
  const std::string kGeneral =
      "a signed 64-bit integer as a quoted decimal string, integer, float or null";
  // The error kind depends on the form. An oversized bare integer gets the range phrase, the same
  // digits in quotes get the general phrase, and a wrong JSON type is reported as "invalid type"
  // instead of "invalid value".
  const std::pair<const char*, std::string> bad[] = {
      {"\"4.5\"", "invalid value: string \"4.5\", expected " + kGeneral},
      {"\" 42\"", "invalid value: string \" 42\", expected " + kGeneral},
      {"\"\"", "invalid value: string \"\", expected " + kGeneral},
      {"\"0x10\"", "invalid value: string \"0x10\", expected " + kGeneral},
      {"\"9223372036854775808\"", "invalid value: string \"9223372036854775808\", expected " + kGeneral},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected a value within the signed 64-bit range"},
      {"1.5", "invalid value: floating point `1.5`, expected " + kGeneral},
      {"true", "invalid type: boolean `true`, expected " + kGeneral},
      {"{}", "invalid type: map, expected " + kGeneral},
  };
  for (const auto& [value, want] : bad)
    EXPECT_EQ(error_of<ExchangeDesktopTokenResponse>(std::string("{\"expires_in\":") + value + "}"), want);

  EXPECT_EQ(read_ok<TokenUsage>(R"({"inputTokens": "18446744073709551615"})").input_tokens, UINT64_MAX);
  EXPECT_EQ(read_ok<TokenUsage>(R"({"inputTokens": 18446744073709551615})").input_tokens, UINT64_MAX);
  // Negative zero is accepted for an unsigned field because its value is 0, whereas -1 fails the
  // range check.
  EXPECT_EQ(read_ok<TokenUsage>(R"({"inputTokens": "-0"})").input_tokens, 0u);
  EXPECT_EQ(error_of<TokenUsage>(R"({"inputTokens": -1})"),
            "invalid value: integer `-1`, expected a value within the unsigned 64-bit range");
}

TEST(JsonRead, BytesAndTimestamps) {
  // The standard and URL-safe alphabets are both read, with or without padding. The symbols stand
  // for 62, 63 and 60, giving bits 111110 111111 111100: bytes FB and FF, plus two zero bits left
  // over.
  for (const char* text : {"+/8=", "+/8", "-_8=", "-_8"}) {
    auto r = SyncCommit::from_json(std::string("{\"signature\":\"") + text + "\"}");
    ASSERT_TRUE(r) << text << r.error();
    EXPECT_EQ(r->signature, (tc::Bytes{0xFB, 0xFF})) << text;
  }
  EXPECT_EQ(read_ok<SyncCommit>(R"({"signature": ""})").signature, tc::Bytes{});
  // One text may not mix alphabets: after '+', the '_' (character code 95) at offset 1 is
  // rejected.
  EXPECT_EQ(error_of<SyncCommit>(R"({"signature": "+_8="})"), "Invalid symbol 95, offset 1.");
  // "QUJD" is already a complete group of four, so a padding sign after it is an error.
  EXPECT_EQ(error_of<SyncCommit>(R"({"signature": "QUJD="})"), "Invalid padding");
  // A fifth character leaves a group of one, whose 6 bits cannot make a byte.
  EXPECT_EQ(error_of<SyncCommit>(R"({"signature": "QUJDR"})"), "Invalid input length: 5");
  EXPECT_EQ(error_of<SyncCommit>(R"({"signature": 5})"),
            "invalid type: integer `5`, expected a base64-encoded string, or null");

  auto ts = read_ok<SyncAccountKey>(R"({"createdAt": "2024-02-29T23:59:59.5+01:00"})").created_at;
  ASSERT_TRUE(ts);
  // The offset is subtracted: 23:59:59 at +01:00 is 22:59:59 UTC on the same day. The half second
  // goes to nanos.
  EXPECT_EQ(ts->seconds, 1709247599);
  EXPECT_EQ(ts->nanos, 500000000);
  EXPECT_EQ(read_ok<SyncAccountKey>(R"({"createdAt": "0001-01-01T00:00:00Z"})").created_at->seconds,
            -62135596800LL);
  // In order: 29 February in a non-leap year, lower-case t, lower-case z, second 60, no offset,
  // ten fraction digits, an offset of 24 hours, and year 0. Year 1, read just above, is accepted.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z",
                          "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.1234567890Z",
                          "2024-01-01T00:00:00+24:00", "0000-01-01T00:00:00Z"}) {
    EXPECT_EQ(error_of<SyncAccountKey>(std::string("{\"createdAt\":\"") + bad + "\"}"),
              std::string("invalid RFC 3339 timestamp: ") + bad);
  }
}

TEST(JsonRead, ListsNullsAndArrayForm) {
  EXPECT_TRUE(read_ok<ToolCallsEvent>(R"({"toolCalls": null})").tool_calls.empty());
  // Null stands for an empty list only in place of the whole list; an element goes to the
  // message's own reader, which refuses null.
  EXPECT_EQ(error_of<ToolCallsEvent>(R"({"toolCalls": [null]})"),
            "invalid type: null, expected struct ModelToolCall");
  EXPECT_EQ(error_of<SyncCommit>(R"({"parentCommitIds": [null]})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of<SyncCommit>(R"({"parentCommitIds": "p"})"),
            "invalid type: string \"p\", expected a sequence");
  EXPECT_EQ(error_of<ObjectUploadTarget>(R"({"requiredHeaders": [null]})"),
            "invalid type: null, expected struct SyncHttpHeader");
  EXPECT_FALSE(read_ok<RegisterDeviceResponse>(R"({"device": null})").device);
  // An empty object gives a present message with default content, unlike null, which leaves the
  // field absent.
  EXPECT_EQ(read_ok<PublishCommitResponse>(R"({"commit": {}})").commit, SyncCommit{});

  // A message may also be written as an array whose elements fill its fields by position. A short
  // array leaves the remaining fields absent, and extra elements are reported as trailing
  // characters.
  auto fin = read_ok<FinishedEvent>(R"(["FINISH_REASON_STOP"])");
  EXPECT_EQ(fin.finish_reason, FinishReason::FINISH_REASON_STOP);
  EXPECT_FALSE(fin.usage);
  EXPECT_EQ(error_of<FinishedEvent>(R"(["FINISH_REASON_STOP", null, 1])"), "trailing characters");
  auto env = read_ok<SyncKeyEnvelope>(R"(["w1", "e1", 1])");
  EXPECT_EQ(env.workspace_id, "w1");
  EXPECT_EQ(env.envelope_id, "e1");
  EXPECT_EQ(env.recipient_type, SyncKeyRecipientType::SYNC_KEY_RECIPIENT_TYPE_PASSPHRASE);
  EXPECT_FALSE(env.key_version);
  auto head = read_ok<GetHeadResponse>(R"(["c", "5", "k"])");
  EXPECT_EQ(head.head_version, 5);
  EXPECT_EQ(head.latest_checkpoint_commit_id, "k");
  EXPECT_EQ(error_of<GetHeadResponse>(R"(["c", "5", "k", "x"])"), "trailing characters");

  // A message without fields accepts an empty array and an object with unknown keys, but not an
  // array element or a top-level null.
  EXPECT_EQ(error_of<DeleteWorkspaceResponse>("[]"), "<ok>");
  EXPECT_EQ(error_of<DeleteWorkspaceResponse>(R"({"any": [1, {"b": 2}]})"), "<ok>");
  EXPECT_EQ(error_of<DeleteWorkspaceResponse>("[1]"), "trailing characters");
  EXPECT_EQ(error_of<DeleteWorkspaceResponse>("null"),
            "invalid type: null, expected struct DeleteWorkspaceResponse");
}

TEST(JsonRead, CompleteResponseOneof) {
  // Index 0 is the state in which no event has been set.
  EXPECT_EQ(read_ok<CompleteResponse>("{}").event.index(), 0u);
  // A null member does not count as set, so a later member can still fill the oneof.
  auto fin = read_ok<CompleteResponse>(R"({"textDelta": null, "finished": {}})");
  ASSERT_NE(fin.finished(), nullptr);
  // Two spellings of one member give the oneof error here, not the duplicate-field error that
  // ordinary fields give.
  EXPECT_EQ(error_of<CompleteResponse>(R"({"textDelta": {}, "text_delta": {}})"),
            "multiple oneof fields set for 'event'");
  EXPECT_EQ(error_of<CompleteResponse>(R"({"textDelta": {}, "finished": {}})"),
            "multiple oneof fields set for 'event'");
  EXPECT_EQ(error_of<CompleteResponse>("[]"), "invalid type: sequence, expected struct CompleteResponse");
  auto usage = read_ok<CompleteResponse>(
      R"({"finished": {"finishReason": 2, "usage": {"inputTokens": "12", "outputTokens": 3}}})");
  ASSERT_NE(usage.finished(), nullptr);
  EXPECT_EQ(usage.finished()->usage->input_tokens, 12u);
  EXPECT_EQ(usage.finished()->usage->output_tokens, 3u);
  EXPECT_FALSE(usage.finished()->usage->total_tokens);
}

TEST(JsonRead, StructsNestingAndTrailingText) {
  // Inside a free-form object a repeated key is no error and the last value wins, unlike message
  // fields. Numbers there are held as doubles, so 2 reads back as 2.0.
  auto call = read_ok<ModelToolCall>(R"({"arguments": {"a": 1, "a": 2, "b": [true, null, "s", {}]}})");
  ASSERT_TRUE(call.arguments);
  EXPECT_EQ(std::get<double>(call.arguments->fields.at("a").kind), 2.0);
  EXPECT_EQ(error_of<ModelToolCall>(R"({"arguments": [1]})"), "invalid type: sequence, expected a JSON object");

  // The reader starts with a nesting budget of 128. 127 objects fit, and opening the 128th fails,
  // so the last unit cannot be used.
  EXPECT_EQ(error_of<ModelToolCall>(nest_arguments(127)), "<ok>");
  EXPECT_EQ(error_of<ModelToolCall>(nest_arguments(128)), "recursion limit exceeded");
  // 200 nested arrays exceed the budget, but the value of an unknown key is skipped without
  // drawing on it, and the following key must still be read.
  std::string discarded = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"text\":\"t\"}";
  EXPECT_EQ(read_ok<TextDeltaEvent>(discarded).text, "t");
  // Deep nesting under an unknown key costs no stack.
  std::string deep = "{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_EQ(error_of<TextDeltaEvent>(deep), "<ok>");

  EXPECT_EQ(error_of<TextDeltaEvent>("{} {}"), "trailing characters");
  EXPECT_EQ(error_of<TextDeltaEvent>("{} \n\r\t "), "<ok>");
  // The end of text is checked before the message reader runs, so blank input gets this message
  // instead of a type error.
  EXPECT_EQ(error_of<TextDeltaEvent>("   "), "EOF while parsing a value");
  // A leading zero, a byte that is not valid UTF-8 and a lone surrogate must each fail; the
  // wording is left open.
  EXPECT_NE(error_of<TextDeltaEvent>(R"({"text": 01})"), "<ok>");
  EXPECT_NE(error_of<TextDeltaEvent>("{\"text\": \"\xFF\"}"), "<ok>");
  EXPECT_NE(error_of<TextDeltaEvent>(R"({"text": "\ud800"})"), "<ok>");
  // The surrogate pair combines to U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(read_ok<TextDeltaEvent>(R"({"text": "\ud83d\ude00\n"})").text, "\xF0\x9F\x98\x80\n");
}

// ------------------------------------------------------------------ writing

TEST(JsonWrite, RequestsAndValueForms) {
  auto json = [](const auto& m) {
    auto r = to_json(m);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  };
  GetHeadRequest head;
  EXPECT_EQ(json(head), "{}");
  head.workspace_id = "";
  EXPECT_EQ(json(head), R"({"workspaceId":""})");

  ListCommitsRequest list;
  list.workspace_id = "w";
  list.after_server_seq = 0;
  list.page_size = 100;
  // 64-bit integers are written as quoted strings and page_size as a plain number. A field set to
  // 0 is written, since presence decides, not the value.
  EXPECT_EQ(json(list), R"({"workspaceId":"w","afterServerSeq":"0","pageSize":100})");
  list = {};
  list.after_server_seq = -1;
  EXPECT_EQ(json(list), R"({"afterServerSeq":"-1"})");
  list.after_server_seq = INT64_MAX;
  EXPECT_EQ(json(list), R"({"afterServerSeq":"9223372036854775807"})");

  PublishCommitRequest pub;
  pub.workspace_id = "w";
  pub.commit_id = "c";
  pub.commit_kind = SyncCommitKind::SYNC_COMMIT_KIND_MERGE;
  pub.parent_commit_ids = {"p"};
  pub.device_seq = 7;
  pub.signature = tc::Bytes{1, 2, 3};
  // The bytes 1, 2, 3 split into the 6-bit values 0, 16, 8, 3, hence "AQID" with no padding.
  EXPECT_EQ(json(pub),
            R"({"workspaceId":"w","commitId":"c","commitKind":"SYNC_COMMIT_KIND_MERGE",)"
            R"("parentCommitIds":["p"],"deviceSeq":"7","signature":"AQID"})");
  pub = {};
  // A number without a declared name is written as a bare integer, so it survives a round trip
  // through the reader.
  pub.commit_kind = static_cast<SyncCommitKind>(9);
  pub.signature = tc::Bytes{1};
  EXPECT_EQ(json(pub), R"({"commitKind":9,"signature":"AQ=="})");
  pub.signature = tc::Bytes{1, 2};
  pub.commit_kind.reset();
  EXPECT_EQ(json(pub), R"({"signature":"AQI="})");

  tavo_contract::auth_v1::ExchangeDesktopTokenRequest ex;
  ex.token = "t\n\t\"\x01\\";
  ex.state = "é/\x7F";
  EXPECT_EQ(json(ex), "{\"token\":\"t\\n\\t\\\"\\u0001\\\\\",\"state\":\"é/\x7F\"}");

  CompleteObjectUploadBatchRequest done;
  // List elements are kept even when nothing in them is set: the second object appears as {}.
  done.objects.emplace_back();
  done.objects.back().object_id = "o";
  done.objects.back().size_bytes = 1024;
  done.objects.emplace_back();
  EXPECT_EQ(json(done), R"({"objects":[{"objectId":"o","sizeBytes":"1024"},{}]})");

  CompleteRequest req;
  req.mode = ConversationMode::CONVERSATION_MODE_ASK;
  req.message = "";
  req.model = "m";
  EXPECT_EQ(json(req), R"({"mode":"CONVERSATION_MODE_ASK","message":"","model":"m"})");
  ChatMessage msg;
  msg.role = ChatMessageRole::CHAT_MESSAGE_ROLE_TOOL_RESULT;
  // A flag explicitly set to false is written, as is the empty tool call; lists without elements
  // are left out.
  msg.is_error = false;
  msg.tool_calls.emplace_back();
  req.messages = {msg};
  EXPECT_EQ(json(req), R"({"mode":"CONVERSATION_MODE_ASK","message":"","model":"m",)"
                       R"("messages":[{"role":"CHAT_MESSAGE_ROLE_TOOL_RESULT","toolCalls":[{}],"isError":false}]})");
}

TEST(JsonWrite, StructNumbersAndNonFinite) {
  // Whole values keep a ".0" so they still read as floating point. The switch to exponent form
  // lies between 1e15 and 1e16 at the large end, and between 0.00001 and 1e-6 at the small end.
  const std::pair<double, const char*> numbers[] = {
      {2, "2.0"},       {0.00001, "0.00001"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1e-6, "1e-6"},   {1.5e16, "1.5e+16"},  {0.1, "0.1"},                {-2.5, "-2.5"},
      {0, "0.0"},       {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto [d, want] : numbers) EXPECT_EQ(tc::json::format_double(d), want);

  ToolDescriptor tool;
  tool.name = "t";
  tool.parameters.emplace();
  tool.parameters->fields["n"].kind = 2.0;
  tool.parameters->fields["z"].kind = tc::NullValue{};
  tool.parameters->fields["l"].kind = tc::Box<tc::ListValue>();
  // Struct fields come out in key order, l, n, z, not in the order they were added.
  EXPECT_EQ(*to_json(tool), R"({"name":"t","parameters":{"l":[],"n":2.0,"z":null}})");
  // NaN has no JSON form, so one such value deep inside a tool makes the whole request fail
  // instead of yielding partial text.
  tool.parameters->fields["bad"].kind = std::numeric_limits<double>::quiet_NaN();
  CompleteRequest req;
  req.tools = {tool};
  auto r = to_json(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers");
}
