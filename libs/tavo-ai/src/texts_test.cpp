// The texts the model reads: turn context, compacted history, apply results, system prompts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavo_ai/prompts.hpp"
#include "tavo_ai/session.hpp"

namespace tavo_ai {
namespace {

using namespace session;
using namespace types;
using tavo::Json;

// Expected prefix of each case below that has an active file or open tabs. A blank line separates
// it from "Active file:", but just one line break from "Open tabs:".
const std::string kEditorNote =
    "[Internal context: The user is working in the editor. Resolve references like 'this document' against the "
    "active file first. Open tabs provide nearby document context by path only; they are not attached as full "
    "content.]";

// Starts from a default EditorContext and lets the callback set fields, so a table row names just
// what matters to it.
EditorContext ctx_with(std::function<void(EditorContext&)> f) {
  EditorContext c;
  f(c);
  return c;
}

// Each row fixes the full text sent to the model, so separators and line breaks count too. The
// "--- USER MESSAGE ---" marker is expected where editor context adds a block; a mode change alone
// puts its note before the message without the marker.
TEST(TurnContext, Texts) {
  // Guards the constant itself: a space lost where two literals join would change the length.
  EXPECT_EQ(kEditorNote.size(), 220u);
  const std::string mode_note =
      "[Internal context: The user switched AI mode from Ask to Agent before this message. Use the current Agent "
      "mode instructions and available tools for this turn.]";
  struct Case {
    const char* name;
    ChatMode prev, cur;
    // Left as {} where no editor context is wanted, which must add nothing to the message.
    EditorContext ctx;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", ChatMode::Ask, ChatMode::Ask, {}, "hello"},
      {"mode change", ChatMode::Ask, ChatMode::Agent, {}, mode_note + "\n\nhello"},
      {"active file", ChatMode::Agent, ChatMode::Agent, ctx_with([](auto& c) { c.active_file = "  notes/a.md "; }),
       kEditorNote + "\n\nActive file: notes/a.md\n\n--- USER MESSAGE ---\nhello"},
      {"blank active file is none", ChatMode::Agent, ChatMode::Agent,
       ctx_with([](auto& c) { c.active_file = " \t"; }), "hello"},
      {"tabs", ChatMode::Agent, ChatMode::Agent,
       ctx_with([](auto& c) { c.open_tabs = {"a.md", "  a.md ", "", "b.md"}; }),
       kEditorNote + "\nOpen tabs:\n- a.md\n- b.md\n\n--- USER MESSAGE ---\nhello"},
      {"escaping", ChatMode::Agent, ChatMode::Agent,
       ctx_with([](auto& c) {
         // Quotes and backslashes are escaped on the "Active file:" line and in the activeFile
         // attribute, giving a\"b\\c.md. The sentence that tells the model which file to read
         // keeps the raw path.
         c.active_file = "a\"b\\c.md";
         // sizeBytes counts the bytes of the selection, here 1. The text has no final line break,
         // so one is added before the END marker; the next row's "é\n" is 3 bytes and gets no
         // second one.
         c.selected_text = "x";
       }),
       kEditorNote + "\n\nActive file: a\\\"b\\\\c.md\n\n" +
           "[Internal context: The user selected text in the active editor. This selected text is a focus excerpt "
           "from the active file, not the full document. If you need to modify a\"b\\c.md, read the full active file "
           "before proposing edits and preserve all unrelated content outside the target section.]\n\n"
           "--- BEGIN SELECTED TEXT activeFile=\"a\\\"b\\\\c.md\" sizeBytes=\"1\" ---\nx\n--- END SELECTED TEXT ---"
           "\n\n--- USER MESSAGE ---\nhello"},
      {"selection only, ends with newline", ChatMode::Ask, ChatMode::Ask,
       ctx_with([](auto& c) { c.selected_text = "é\n"; }),
       "[Internal context: The user selected text in the active editor. This selected text is a focus excerpt, not a "
       "full document.]\n\n--- BEGIN SELECTED TEXT activeFile=\"\" sizeBytes=\"3\" ---\né\n--- END SELECTED TEXT "
       "---\n\n--- USER MESSAGE ---\nhello"},
      {"blank selection adds nothing", ChatMode::Ask, ChatMode::Ask,
       ctx_with([](auto& c) { c.selected_text = "   "; }), "hello"},
      {"attachments", ChatMode::Ask, ChatMode::Inline,
       ctx_with([](auto& c) {
         // sizeBytes is taken from the file's own size field and not measured: "B\n" is 2 bytes
         // but is reported as 7. Empty content still yields a line break before its END marker,
         // while "B\n" gets no extra one.
         c.embedded_files = {{"a.md", "", "k\"1", 0}, {"b.md", "B\n", "k2", 7}};
       }),
       "[Internal context: The user switched AI mode from Ask to Inline before this message. Use the current Inline "
       "mode instructions and available tools for this turn.]\n\n"
       "[Internal context: The user attached 2 vault markdown files. Treat them as user-provided context. Paths are "
       "vault-relative. Attached files are already available in this user message.]\n\n"
       "--- BEGIN ATTACHED FILE path=\"a.md\" checksum=\"k\\\"1\" sizeBytes=\"0\" ---\n\n"
       "--- END ATTACHED FILE path=\"a.md\" ---\n\n"
       "--- BEGIN ATTACHED FILE path=\"b.md\" checksum=\"k2\" sizeBytes=\"7\" ---\nB\n"
       "--- END ATTACHED FILE path=\"b.md\" ---\n\n--- USER MESSAGE ---\nhello"},
      {"one attachment", ChatMode::Ask, ChatMode::Ask,
       ctx_with([](auto& c) { c.embedded_files = {{"a.md", "x", "k", 1}}; }),
       "[Internal context: The user attached 1 vault markdown file. Treat them as user-provided context. Paths are "
       "vault-relative. Attached files are already available in this user message.]\n\n"
       "--- BEGIN ATTACHED FILE path=\"a.md\" checksum=\"k\" sizeBytes=\"1\" ---\nx\n"
       "--- END ATTACHED FILE path=\"a.md\" ---\n\n--- USER MESSAGE ---\nhello"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_with_turn_context(c.prev, c.cur, "hello", c.ctx), c.want) << c.name;
}

TEST(TurnContext, TruncateAndNormalize) {
  // The three dots count towards the limit, so 5 bytes leave room for two letters.
  EXPECT_EQ(truncate_text_bytes("abcdef", 5), "ab...");
  // A text of exactly the limit is not cut.
  EXPECT_EQ(truncate_text_bytes("abcdef", 6), "abcdef");
  // Seven bytes against a limit of 6 leave 3 for text. The emoji needs 4, so it is dropped whole
  // rather than split into invalid UTF-8.
  EXPECT_EQ(truncate_text_bytes("\xF0\x9F\x98\x80xyz", 6), "...");
  EXPECT_EQ(truncate_text_bytes("a\xC3\xA9z", 5), "a\xC3\xA9z");
  // Six bytes against a limit of 5 leave 2, which is exactly one "é".
  EXPECT_EQ(truncate_text_bytes("\xC3\xA9\xC3\xA9\xC3\xA9", 5), "\xC3\xA9...");
  // The em space U+2003 counts as white space like tabs and line breaks. The literal is split
  // before "c" because that letter would otherwise be read as part of the hex escape.
  EXPECT_EQ(normalize_summary_text("  a \t\n b\xE2\x80\x83" "c  "), "a b c");
  EXPECT_EQ(normalize_summary_text(" \n "), "");
  // Holds 601 characters, one more than cut_tool_output keeps.
  std::string seven_hundred(601, 'x');
  // Here the dots come on top of the 600 characters, unlike in truncate_text_bytes, where they use
  // up part of the limit.
  EXPECT_EQ(cut_tool_output(seven_hundred), std::string(600, 'x') + "...");
  EXPECT_EQ(cut_tool_output(std::string(600, 'x')), std::string(600, 'x'));
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "\xC3\xA9";
  // The limit counts characters and not bytes: 601 times "é" is 1202 bytes, and the first 600 of
  // them take 1200.
  EXPECT_EQ(cut_tool_output(wide), wide.substr(0, 1200) + "...");
}

ChatMessage user(std::string text, std::optional<EditorContext> ctx = std::nullopt) {
  return UserMessage{std::move(text), std::move(ctx)};
}
// Call ids are numbered c0, c1 and so on, and every call has {} as its arguments, which adds 2
// bytes to the message's size.
ChatMessage assistant(std::string text, std::vector<std::string> tools = {}) {
  AssistantMessage a{std::move(text), {}};
  for (size_t i = 0; i < tools.size(); ++i) a.tool_calls.push_back({"c" + std::to_string(i), tools[i], Json::object()});
  return a;
}
ChatMessage tool(std::string name, std::string output, bool err = false) {
  return ToolResultMessage{"c", std::move(name), std::move(output), err, std::nullopt, std::nullopt};
}
// Returns a reference into the message, so the message must outlive the result.
const std::string& text_of(const ChatMessage& m) {
  if (auto* u = std::get_if<UserMessage>(&m)) return u->content;
  if (auto* a = std::get_if<AssistantMessage>(&m)) return a->content;
  return std::get<ToolResultMessage>(m).output;
}

TEST(Compaction, KeepsWholeOrCutsWithoutSummary) {
  EXPECT_TRUE(compact_history_for_model({}).empty());
  // Fewer than three user messages: nothing is ever omitted.
  std::vector<ChatMessage> two{user(std::string(100000, 'a')), assistant("ok"), user(std::string(100000, 'b'))};
  // About 200,000 bytes stay whole, because the number of user messages is checked and not just
  // the size.
  EXPECT_EQ(compact_history_for_model(two).size(), 3u);

  // The newest three user messages alone exceed the budget: kept from the third-newest user
  // message on, and no summary (nothing left of the budget).
  std::vector<ChatMessage> h{user("old"), assistant("old reply"), user(std::string(30000, 'x')), assistant("r1"),
                             user(std::string(30000, 'y')), assistant("r2"), user(std::string(30000, 'z'))};
  auto out = compact_history_for_model(h);
  // Seven messages minus the two old ones; a summary would have put two more in front.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(text_of(out[0]), std::string(30000, 'x'));
}

TEST(Compaction, CutMovesToUserMessageAndSummarises) {
  // By the sizes that MessageSizes checks, three of these, the two short replies and the 5520-byte
  // tool result come to 65534 bytes, and the assistant message before that result adds 13. The cut
  // is meant to fall between those two, so changing a length here can move it.
  const std::string big(20000, 'q');
  std::vector<ChatMessage> h{
      user("first question"),
      assistant("let me look", {"read_file", "read_file", "search_vault"}),
      tool("read_file", "  file\n\ncontents  "),
      tool("search_vault", "", true),
      user("--- USER MESSAGE ---\nsecond   question",
           ctx_with([](auto& c) {
             c.active_file = " a.md ";
             c.selected_text = "sel";
             // The blank tab is skipped and the list stops after four names, so t5 is missing from
             // the summary. Attached files stop after three, which leaves out e4.
             c.open_tabs = {"t1", " ", "t2", "t3", "t4", "t5"};
             c.embedded_files = {{"e1", "", "", 0}, {"e2", "", "", 0}, {"e3", "", "", 0}, {"e4", "", "", 0}};
           })),
      assistant("", {"read_file"}),
      // The walk keeps this tool result but not its assistant message: the cut moves forward to
      // the next user message and the result is summarised.
      tool("read_file", std::string(5520, 'r')),
      user(big),
      assistant("a1"),
      user(big),
      assistant("a2"),
      user(big),
  };
  auto out = compact_history_for_model(h);
  // Two messages carry the summary, the note and the background text; the other five run from the
  // first big user message to the end.
  ASSERT_EQ(out.size(), 2u + 5u);
  EXPECT_EQ(text_of(out[0]),
            "[Internal context: Earlier conversation turns were compacted to stay within the context budget. The next "
            "assistant message is a background summary of omitted history. Treat it as prior conversation context, "
            "not as a new user request.]");
  EXPECT_EQ(text_of(out[0]).size(), 234u);
  // Requests lose everything up to the user message marker, and white space collapses to single
  // spaces. A failed tool is named without its output, a long result is cut to 320 bytes (317 plus
  // the dots), and a tool called twice in one message is listed once. The selection appears by its
  // size, not its text.
  EXPECT_EQ(text_of(out[1]),
            "Background summary of earlier conversation:\n"
            "Summarized earlier turns: 2 user, 2 assistant, 3 tool result.\n\n"
            "Recent omitted user requests:\n"
            "- first question\n"
            "- second question [context: active file a.md; selected excerpt 3B; attached e1, e2, e3; open tabs t1, "
            "t2, t3, t4]\n\n"
            "Recent omitted tool outcomes:\n"
            "- read_file result: file contents\n"
            "- search_vault returned an error\n"
            "- read_file result: " +
                std::string(317, 'r') +
                "...\n\n"
                "Recent omitted assistant replies:\n"
                "- let me look | tool calls: read_file, search_vault\n"
                "- tool calls: read_file");
  EXPECT_EQ(text_of(out[2]), big);
  // The kept part has to open with a user message, since a tool result at its head would have lost
  // the call it answers.
  EXPECT_TRUE(std::holds_alternative<UserMessage>(out[2]));
}

TEST(Compaction, MessageSizes) {
  ModelToolCall c{"id", "tool", Json::parse(R"({"a":1})"), std::vector<uint8_t>{1, 2}, "t", std::nullopt};
  // Text 3, call id 2, tool name 4, the arguments written as {"a":1} 7, raw bytes 2 and the
  // optional "t" 1.
  EXPECT_EQ(model_input_size(AssistantMessage{"abc", {c}}), 3u + 2 + 4 + 7 + 2 + 1);
  EXPECT_EQ(model_input_size(ToolResultMessage{"id", "tool", "out", false, "x", "yz"}), 2u + 4 + 3 + 1 + 2);
  // The attached context adds nothing to the size; just the content counts.
  EXPECT_EQ(model_input_size(UserMessage{"abc", EditorContext{"a.md"}}), 3u);
  // Arguments that cannot be written count 0.
  ModelToolCall bad{"", "", Json("\xFF"), std::nullopt, std::nullopt, std::nullopt};
  // A lone 0xFF is not valid UTF-8, and nlohmann's dump throws on it by default. The size must
  // come back as 0 instead of letting that exception out.
  EXPECT_EQ(model_input_size(AssistantMessage{"", {bad}}), 0u);
}

TEST(ApplyResultText, Variants) {
  using namespace mutation;
  // An empty list leaves out its whole line, as the second Partial row shows. Warnings are joined
  // with "; ", file lists with ", ".
  const std::vector<std::pair<MutationApplyResult, std::string>> cases = {
      {Applied{"Edit a.md", {}}, "Applied: Edit a.md"},
      {Applied{"Edit a.md", {"w1", "w2"}}, "Applied: Edit a.md\nWarnings: w1; w2"},
      {Partial{"2 applied, 1 failed, 2 skipped", {"Created a", "Created b"}, {"Modified c: gone"},
               {"Deleted d", "Deleted e"}, {"w"}},
       "Partially applied: 2 applied, 1 failed, 2 skipped\nApplied: Created a, Created b\nFailed: Modified c: gone\n"
       "Skipped: Deleted d, Deleted e\nWarnings: w"},
      {Partial{"0 applied, 1 failed, 0 skipped", {}, {"Modified c: gone"}, {}, {}},
       "Partially applied: 0 applied, 1 failed, 0 skipped\nFailed: Modified c: gone"},
      {Conflict{"2 conflict(s) detected. No changes were applied.",
                {{"a.md", "File exists", {}, {}}, {"b.md", "Checksum mismatch: expected x, actual y", "x", "y"}}},
       "Conflict: 2 conflict(s) detected. No changes were applied.. a.md (File exists), b.md (Checksum mismatch: "
       "expected x, actual y)"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(describe_apply_result(r), text);
}

TEST(SystemPrompt, ModesAndTools) {
  EXPECT_EQ(prompts::base_prompt(ChatMode::Ask).size(), 85u);
  EXPECT_EQ(prompts::base_prompt(ChatMode::Agent).size(), 105u);
  EXPECT_EQ(prompts::base_prompt(ChatMode::Inline).size(), 343u);
  // Without tools nothing is appended, not even the rule about paths.
  EXPECT_EQ(prompts::build_system_prompt(ChatMode::Ask, {}), prompts::base_prompt(ChatMode::Ask));
  // The line break inside the description must reach the prompt unchanged.
  tools::descriptor::ToolDescriptor a{"builtin.read_file", "read_file", "Reads.\nA file.", Json::object(), "file"};
  tools::descriptor::ToolDescriptor b{"x.search", "search_vault", "Searches.", Json::object(), "search"};
  // Tools are listed by name, not by tool id, since the name is what the model calls.
  EXPECT_EQ(prompts::build_system_prompt(ChatMode::Agent, {a, b}),
            std::string(prompts::base_prompt(ChatMode::Agent)) +
                "\n\nAll tool paths are vault-relative. Use an empty string for the vault root, never '/'.\n\n"
                "Available tools:\n- read_file: Reads.\nA file.\n- search_vault: Searches.");
}

}  // namespace
}  // namespace tavo_ai
