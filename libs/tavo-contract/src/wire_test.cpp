/*
 * Pins the exact bytes the messages encode to, the error texts of bad input, and what survives a
 * trip through views. Input is mostly handwritten bytes: they are decoded into a view, copied to
 * an owned message, and compared as fields or encoded again and compared as hex. The last two
 * tests also start from JSON, to cover nesting limits and full round trips.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/sync_v1.hpp"

namespace tc = tavo_contract;
using namespace tavo_contract::sync_v1;
using namespace tavo_contract::ai_v1;
using tc::Bytes;
using K = tc::WireFormatError::Kind;

namespace {

// Two uppercase digits per byte with single spaces between, so {0x0A, 0x02} gives "0A 02".
std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

// Takes ints so that the tables need no casts; each is cut to its low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Also checks on every use that cached_size(), read after encoding, equals the number of bytes
// written.
template <class M>
std::string encode(const M& m) {
  auto out = m.encode_to_vec();
  EXPECT_EQ(out.size(), m.cached_size());
  return hex(out);
}

// Success gives "<ok>", so good and bad input can share one string comparison.
template <class V>
std::string decode_error(const Bytes& b) {
  auto v = V::decode_view(tc::ByteSpan(b));
  return v ? "<ok>" : v.error().to_string();
}

}  // namespace

TEST(WireEncode, GoldenRecords) {
  GetHeadResponse head;
  head.current_head_commit_id = "c1";
  head.head_version = 5;
  // 0A is field 1 with a length, 02 the length, 63 31 the text "c1"; 10 is field 2 as a varint,
  // then 5.
  EXPECT_EQ(encode(head), "0A 02 63 31 10 05");

  ListCommitsResponse list;
  list.has_more = true;
  list.next_after_server_seq = 9;
  list.commits.emplace_back().commit_id = "a";
  // Repeated fields are written after the singular ones, so field 1 (0A) follows fields 2 and 3.
  // The commits below show the same with field 12 (60) ahead of field 4 (22).
  EXPECT_EQ(encode(list), "10 01 18 09 0A 03 0A 01 61");

  SyncCommit commit;
  commit.commit_id = "c";
  commit.server_seq = 3;
  commit.parent_commit_ids = {"p"};
  EXPECT_EQ(encode(commit), "0A 01 63 60 03 22 01 70");
  // A negative enum is extended to 64 bits before encoding, hence nine FF and a final 01 rather
  // than five bytes.
  commit.commit_kind = static_cast<SyncCommitKind>(-1);
  EXPECT_EQ(encode(commit), "0A 01 63 10 FF FF FF FF FF FF FF FF FF 01 60 03 22 01 70");

  ListCommitsRequest req;
  req.workspace_id = "w";
  // An explicit zero is present and is written as 10 00; an unset field would add no bytes.
  req.after_server_seq = 0;
  req.page_size = 100;
  EXPECT_EQ(encode(req), "0A 01 77 10 00 18 64");
  EXPECT_EQ(req.encode_to_bytes()->size(), 7u);

  PublishCommitResponse pub;
  // A present but empty sub-message still writes its tag and length 0, and an explicit false
  // writes 18 00.
  pub.commit.emplace();
  pub.idempotent = false;
  EXPECT_EQ(encode(pub), "0A 00 18 00");

  GetHeadResponse neg;
  neg.head_version = -1;
  EXPECT_EQ(encode(neg), "10 FF FF FF FF FF FF FF FF FF 01");

  SyncObject obj;
  obj.kind = static_cast<SyncObjectKind>(7);
  EXPECT_EQ(encode(obj), "10 07");

  SyncAccountKey key;
  key.created_at.emplace();
  key.account_key_id = "";
  EXPECT_EQ(encode(key), "0A 00 1A 00");

  CreateObjectDownloadBatchRequest dl;
  // The empty element keeps its own 1A 00, otherwise the list would come back one shorter.
  dl.object_ids = {"", "x"};
  EXPECT_EQ(encode(dl), "1A 00 1A 01 78");

  CompleteResponse none;
  EXPECT_EQ(encode(none), "");
  // Encoding an empty message must not allocate.
  EXPECT_EQ(none.encode_to_vec().capacity(), 0u);
  CompleteResponse fin;
  // The alternative's index matches the field number here: 3 writes tag 1A, and 2 below writes 12
  // even with an empty list.
  fin.event.emplace<3>().finish_reason = FinishReason::FINISH_REASON_STOP;
  EXPECT_EQ(encode(fin), "1A 02 08 01");
  CompleteResponse calls;
  calls.event.emplace<2>();
  EXPECT_EQ(encode(calls), "12 00");

  ModelToolCall call;
  // Outside in: 1A 10 is the struct of 16 bytes, 0A 0E its one map entry of 14, 0A 01 61 the key
  // "a", 12 09 the value, and 11 the tag of a double, whose eight bytes hold 1.0 lowest byte
  // first.
  call.arguments.emplace().fields["a"].kind = 1.0;
  EXPECT_EQ(encode(call), "1A 10 0A 0E 0A 01 61 12 09 11 00 00 00 00 00 00 F0 3F");

  ObjectDownloadTarget target;
  target.object_id = "o";
  target.required_headers.emplace_back().name = "h";
  target.size_bytes = 1;
  EXPECT_EQ(encode(target), "0A 01 6F 30 01 22 03 0A 01 68");

  EXPECT_EQ(encode(DeleteWorkspaceResponse{}), "");
}

TEST(WireView, DecodeErrors) {
  struct Case {
    Bytes in;
    std::string error;
  };
  // Fields 1 to 3 are known to this view and 15 and 16 are not, which decides the error: 0C is
  // field 1 with wire type 4 and counts as a mismatch, while 7C is field 15 with the same type and
  // counts as an invalid wire type. An error inside a nested commit comes out with its text
  // unchanged.
  const Case cases[] = {
      {bytes({0x08, 0x01}), "wire type mismatch on field 1: expected 2, got 0"},
      {bytes({0x0C}), "wire type mismatch on field 1: expected 2, got 4"},
      {bytes({0x07}), "invalid wire type: 7"},
      {bytes({0x00}), "invalid field number"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid field number"},
      {bytes({0x80, 0x00}), "invalid field number"},
      {bytes({0x7C}), "invalid wire type: 4"},
      {bytes({0x7B, 0x84, 0x01}), "invalid end-group tag: field number 16"},
      {bytes({0x7B}), "unexpected end of buffer"},
      {bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "varint exceeded maximum length of 10 bytes"},
      {bytes({0x18, 0xFF}), "unexpected end of buffer"},
      {bytes({0x0A, 0x05, 0x0A}), "unexpected end of buffer"},
      {bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}), "invalid UTF-8 in string field"},
      {bytes({0x0A, 0x02, 0x12, 0x00}), "wire type mismatch on field 2: expected 0, got 2"},
      {bytes({0x79, 0x01, 0x02}), "unexpected end of buffer"},
      {bytes({0x7D, 0x01}), "unexpected end of buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<ListCommitsResponseView>(c.in), c.error) << hex(c.in);
  // Inside a commit: bytes need no UTF-8, strings do.
  EXPECT_EQ(decode_error<PublishCommitResponseView>(bytes({0x0A, 0x03, 0x5A, 0x01, 0xFF})), "<ok>");
  // 0A is the commit's string field 1; the accepted case above puts the same FF byte in field 11
  // (5A), a bytes field.
  EXPECT_EQ(decode_error<PublishCommitResponseView>(bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF})),
            "invalid UTF-8 in string field");
  EXPECT_EQ(decode_error<PublishCommitResponseView>(bytes({0x0A, 0x02, 0x12, 0x00})),
            "wire type mismatch on field 2: expected 0, got 2");
  EXPECT_EQ(decode_error<ListKeyEnvelopesResponseView>(bytes({0x0A, 0x02, 0x1A, 0x00})),
            "wire type mismatch on field 3: expected 0, got 2");
}

TEST(WireView, PresenceMergingAndUnknownFields) {
  // Returns the owned copy, so the checks below cover both decoding and the copy out of the view.
  auto decode = [](const Bytes& b) {
    auto v = tc::BufferedView<ListCommitsResponseView>::decode(b);
    EXPECT_TRUE(v);
    return v->to_owned_message();
  };
  EXPECT_EQ(decode({}), ListCommitsResponse{});
  EXPECT_EQ(decode(bytes({0x10, 0x02})).has_more, true);
  // Present and false: an absent optional would not compare equal to false.
  EXPECT_EQ(decode(bytes({0x10, 0x00})).has_more, false);
  // The same scalar twice: the later value wins.
  EXPECT_EQ(decode(bytes({0x18, 0x01, 0x18, 0x02})).next_after_server_seq, 2);
  EXPECT_EQ(decode(bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}))
                .next_after_server_seq,
            -1);
  // Empty entries count as elements, so two of them give two default commits.
  EXPECT_EQ(decode(bytes({0x0A, 0x00, 0x0A, 0x00})).commits.size(), 2u);

  // commit_kind: known, unknown, negative; all present.
  for (auto [b, n] : {std::pair{bytes({0x10, 0x03}), 3}, std::pair{bytes({0x10, 0x07}), 7},
                      std::pair{bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1}}) {
    // Wraps the commit bytes as field 1. One length byte is enough because the longest case has 11
    // bytes.
    Bytes outer = {0x0A, static_cast<std::uint8_t>(b.size())};
    outer.insert(outer.end(), b.begin(), b.end());
    auto v = tc::BufferedView<PublishCommitResponseView>::decode(outer);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->view().commit->commit_kind);
    EXPECT_EQ(static_cast<int>(*v->view().commit->commit_kind), n);
    // Of the three numbers only 3 is declared; the others must still be kept as they are.
    EXPECT_EQ(is_known(*v->view().commit->commit_kind), n == 3);
  }

  // A singular sub-message sent twice merges: later scalars win, lists extend.
  Bytes twice = bytes({0x0A, 0x06, 0x0A, 0x01, 0x61, 0x22, 0x01, 0x70,  //
                       0x0A, 0x06, 0x0A, 0x01, 0x62, 0x22, 0x01, 0x71});
  // The first part carries id "a" and parent "p", the second "b" and "q".
  auto merged = tc::BufferedView<PublishCommitResponseView>::decode(twice)->to_owned_message();
  EXPECT_EQ(merged.commit->commit_id, "b");
  EXPECT_EQ(merged.commit->parent_commit_ids, (std::vector<std::string>{"p", "q"}));

  // Oneof: the last member wins; the same member twice merges.
  auto oneof = tc::BufferedView<CompleteResponseView>::decode(
      bytes({0x0A, 0x03, 0x0A, 0x01, 0x61, 0x1A, 0x02, 0x08, 0x01}));
  ASSERT_TRUE(oneof);
  // Text came first and the finish event second, so only the latter remains.
  EXPECT_NE(oneof->view().finished(), nullptr);
  auto same = tc::BufferedView<CompleteResponseView>::decode(
      bytes({0x0A, 0x03, 0x0A, 0x01, 0x61, 0x0A, 0x03, 0x0A, 0x01, 0x62}));
  EXPECT_EQ(*same->view().text_delta()->text, "b");

  // Unknown fields: kept raw in the view, parsed in the owned copy, written back last.
  Bytes head = bytes({0x0A, 0x01, 0x63, 0x48, 0x05, 0x10, 0x02, 0x7B, 0x08, 0x01, 0x7C, 0x75, 1, 2, 3, 4});
  // Known fields 1 and 2 are mixed with unknown ones: 48 05 is field 9 with value 5, 7B 08 01 7C
  // is group 15 holding one varint, and 75 is field 14 as four fixed bytes, lowest first, giving
  // 0x04030201.
  auto hv = tc::BufferedView<GetHeadResponseView>::decode(head);
  ASSERT_TRUE(hv);
  ASSERT_EQ(hv->view().unknown_fields.size(), 3u);
  EXPECT_EQ(hv->view().unknown_fields[1].size(), 4u);  // both group tags included
  auto owned = hv->to_owned_message();
  ASSERT_EQ(owned.unknown_fields.size(), 3u);
  EXPECT_EQ(owned.unknown_fields[0].number, 9u);
  EXPECT_EQ(owned.unknown_fields[0].value, 5u);
  EXPECT_EQ(owned.unknown_fields[1].kind, tc::UnknownField::Kind::Group);
  EXPECT_EQ(owned.unknown_fields[1].group.size(), 1u);
  EXPECT_EQ(owned.unknown_fields[2].value, 0x04030201u);
  // Field 9 stood between the known fields in the input and now follows them; the unknown fields
  // keep their order among themselves, and the total stays 16 bytes.
  EXPECT_EQ(encode(owned), "0A 01 63 10 02 48 05 7B 08 01 7C 75 01 02 03 04");
  EXPECT_EQ(owned.cached_size(), 16u);

  auto del = tc::BufferedView<DeleteWorkspaceResponseView>::decode(bytes({0x0A, 0x01, 0x61, 0x10, 0x01}));
  ASSERT_TRUE(del);
  // This message declares neither field, so both land in the unknown list.
  EXPECT_EQ(del->view().unknown_fields.size(), 2u);
}

TEST(WireView, DepthBudget) {
  // Unknown groups nest within the top-level budget of 100.
  auto groups = [](int n) {
    // Opens field 15 n times and then closes it n times, so the nesting depth is n.
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(0x7B);
    for (int i = 0; i < n; ++i) b.push_back(0x7C);
    return b;
  };
  // Each group uses up one level: the 100th still finds one left, the 101st finds none.
  EXPECT_EQ(decode_error<GetHeadResponseView>(groups(100)), "<ok>");
  EXPECT_EQ(decode_error<GetHeadResponseView>(groups(101)), "recursion limit exceeded");

  // Tool-call arguments: 49 levels of objects reach the caller, 50 do not.
  auto event = [](int levels) {
    // One level is "{}", two are {"a":{}}; the loop therefore starts at 1 and wraps levels - 1
    // times.
    std::string args = "{}";
    for (int i = 1; i < levels; ++i) args = "{\"a\":" + args + "}";
    return R"({"toolCalls": {"toolCalls": [{"arguments": )" + args + "}]}}";
  };
  auto ok = CompleteResponse::from_json(event(49));
  ASSERT_TRUE(ok);
  auto view = tc::BufferedView<CompleteResponseView>::from_message(*ok);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->to_owned_message(), *ok);
  auto deep = CompleteResponse::from_json(event(50));
  // Parsing the JSON accepts 50 levels; the refusal comes only from from_message, as a value and
  // not as a crash.
  ASSERT_TRUE(deep);
  auto refused = tc::BufferedView<CompleteResponseView>::from_message(*deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::TooDeep);
}

TEST(WireView, JsonRoundTripKeepsEveryField) {
  // Mixes the accepted JSON forms: an enum as a number and another by name, a 64-bit size as a
  // quoted zero, timestamps with and without a fraction, an empty string that must stay present,
  // and an empty second list element.
  const char* text = R"({"objects": [{"object": {"objectId": "o", "kind": 9, "state": "SYNC_OBJECT_STATE_FAILED",
      "sizeBytes": "0", "createdAt": "1970-01-01T00:00:00Z", "expiresAt": "2030-05-06T07:08:09.123Z",
      "ciphertextSha256": ""}, "errorReason": 0}, {}]})";
  auto msg = CompleteObjectUploadBatchResponse::from_json(text);
  ASSERT_TRUE(msg) << msg.error();
  auto view = tc::BufferedView<CompleteObjectUploadBatchResponseView>::from_message(*msg);
  ASSERT_TRUE(view);
  // JSON to message to view and back: equality covers presence as well as values.
  EXPECT_EQ(view->to_owned_message(), *msg);

  // "-_8" is URL-safe base64 without padding for the bytes FB FF. It is written back below in the
  // standard alphabet with padding, as "+/8=".
  auto sig = ModelToolCall::from_json(R"({"signature": "-_8", "arguments": {"k": [1.5, "x", false, null]}})");
  ASSERT_TRUE(sig);
  CompleteResponse resp;
  resp.event.emplace<2>().tool_calls = {*sig};
  auto rv = tc::BufferedView<CompleteResponseView>::from_message(resp);
  ASSERT_TRUE(rv);
  auto back = rv->to_owned_message();
  EXPECT_EQ(back, resp);
  // Output order comes from the writer: arguments precede signature although the input had them
  // the other way round.
  EXPECT_EQ(*to_json(back.tool_calls()->tool_calls[0]),
            R"({"arguments":{"k":[1.5,"x",false,null]},"signature":"+/8="})");

  // Both calls must return the same object, so the addresses are compared and not the contents.
  EXPECT_EQ(&SyncCommit::default_instance(), &SyncCommit::default_instance());
  EXPECT_EQ(tavo_contract::user_v1::User::default_instance(), tavo_contract::user_v1::User{});
}
