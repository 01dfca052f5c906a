// The texts the model reads: the user message with its turn context, the compacted history with
// its background summary, and the output of an applied plan.
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "tavo_ai/session.hpp"

namespace tavo_ai::session {

using namespace types;

namespace {

// Budget in bytes as counted by model_input_size. The newest kMinUserMessages user messages and
// what follows them are kept even when they exceed it.
constexpr uint64_t kHistoryBudget = 65536;
constexpr size_t kMinUserMessages = 3;
// The room left in the budget is capped at the ceiling, then reduced by the overhead; a result at
// or below the floor means no summary. The text limit thus runs from 128 to 7914 bytes, and at
// least 406 bytes of room are needed.
constexpr uint64_t kSummaryCeiling = 8192;
constexpr uint64_t kSummaryOverhead = 278;
constexpr uint64_t kSummaryFloor = 127;
constexpr size_t kItemCut = 320;

constexpr std::string_view kEditorNote =
    "[Internal context: The user is working in the editor. Resolve references like 'this document' against the "
    "active file first. Open tabs provide nearby document context by path only; they are not attached as full "
    "content.]";
constexpr std::string_view kCompactedNote =
    "[Internal context: Earlier conversation turns were compacted to stay within the context budget. The next "
    "assistant message is a background summary of omitted history. Treat it as prior conversation context, not as "
    "a new user request.]";
constexpr std::string_view kSummaryPrefix = "Background summary of earlier conversation:\n";
// Must match the line content_with_turn_context writes before the user's text. If they differ,
// user_item would quote the context blocks as the user's request.
constexpr std::string_view kUserMarker = "--- USER MESSAGE ---\n";

// Decodes one UTF-8 scalar at s[i]; gives its length (1 for a stray byte).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // The lead byte alone sets the length; later bytes are masked, not checked. For E2 80 89 this
  // gives (2 << 12) | (0 << 6) | 9 = 0x2009 with len 3. The index i must be inside s.
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3f : 0; };
  if (c < 0x80) return len = 1, c;
  if ((c >> 5) == 6 && i + 1 < s.size()) return len = 2, ((c & 0x1f) << 6) | cont(1);
  if ((c >> 4) == 14 && i + 2 < s.size()) return len = 3, ((c & 0x0f) << 12) | (cont(1) << 6) | cont(2);
  if ((c >> 3) == 30 && i + 3 < s.size())
    return len = 4, ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  return len = 1, c;
}

// The code points of Unicode's White_Space property, tested directly so the result doesn't depend
// on the locale.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Returns a view into s, so the result must not outlive the text it came from.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!is_white_space(decode_at(s, b, len))) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the lead byte, so a multi-byte space such as E3 80 80
    // (0x3000) is recognised and dropped whole. The bound b keeps it from re-entering the part
    // already trimmed.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    size_t len;
    if (!is_white_space(decode_at(s, start, len))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Backslashes are doubled too, so a backslash in the value can't be read as the start of an
// escaped quote.
std::string escape_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

std::string mode_note(ChatMode previous, ChatMode current) {
  return fmt::format(
      "[Internal context: The user switched AI mode from {} to {} before this message. Use the current {} mode "
      "instructions and available tools for this turn.]",
      mode_label(previous), mode_label(current), mode_label(current));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Compares against the maximum minus b, so the test itself can't overflow; a sum that would wrap
// sticks at the maximum.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Size of the compact dump, so {"a":1} counts 7. Strict mode throws on invalid UTF-8, and such a
// value counts as 0 instead of aborting the compaction.
uint64_t json_size(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// Shrinks a user message to one line, for example "fix it [context: active file a.md; selected
// excerpt 42B]". Text up to the last marker is dropped, and the editor context is restated briefly
// from the structured field: a size for the selection, at most three attached paths and four
// non-blank tabs.
std::string user_item(const UserMessage& m) {
  std::string_view text = m.content;
  if (auto pos = text.rfind(kUserMarker); pos != std::string_view::npos) text = text.substr(pos + kUserMarker.size());
  std::string item = truncate_text_bytes(normalize_summary_text(text), kItemCut);
  if (m.editor_context) {
    const auto& c = *m.editor_context;
    std::vector<std::string> parts;
    if (c.active_file && !blank(*c.active_file)) parts.push_back("active file " + std::string(trim(*c.active_file)));
    if (c.selected_text && !blank(*c.selected_text))
      parts.push_back(fmt::format("selected excerpt {}B", c.selected_text->size()));
    if (!c.embedded_files.empty()) {
      std::vector<std::string> paths;
      for (size_t i = 0; i < c.embedded_files.size() && i < 3; ++i) paths.push_back(c.embedded_files[i].path);
      parts.push_back("attached " + join(paths, ", "));
    }
    std::vector<std::string> tabs;
    for (const auto& t : c.open_tabs) {
      if (tabs.size() == 4) break;
      if (!blank(t)) tabs.emplace_back(trim(t));
    }
    if (!tabs.empty()) parts.push_back("open tabs " + join(tabs, ", "));
    if (!parts.empty()) item += " [context: " + join(parts, "; ") + "]";
  }
  return item;
}

// Never returns an empty string, since a message without output still gets a status. That is why
// the caller adds the item without a check.
std::string tool_item(const ToolResultMessage& m) {
  std::string out = truncate_text_bytes(normalize_summary_text(m.output), kItemCut);
  if (!out.empty()) return fmt::format("{} {}: {}", m.tool_name, m.is_error ? "resulted in error" : "result", out);
  return fmt::format("{} {}", m.tool_name, m.is_error ? "returned an error" : "completed");
}

std::string assistant_item(const AssistantMessage& m) {
  std::vector<std::string> parts;
  std::string text = truncate_text_bytes(normalize_summary_text(m.content), kItemCut);
  if (!text.empty()) parts.push_back(std::move(text));
  if (!m.tool_calls.empty()) {
    std::vector<std::string> names;
    // Lists each tool once, in order of first use: calls to read, edit, read give "read, edit".
    for (const auto& c : m.tool_calls)
      if (std::find(names.begin(), names.end(), c.tool_name) == names.end()) names.push_back(c.tool_name);
    parts.push_back("tool calls: " + join(names, ", "));
  }
  return join(parts, " | ");
}

}  // namespace

// Puts the turn's context in front of the user's text, in the order mode change, editor,
// selection, attachments, message. When there is no context at all, the text comes back unchanged.
std::string content_with_turn_context(ChatMode previous, ChatMode current, std::string_view text,
                                      const EditorContext& ctx) {
  const bool mode_changed = previous != current;
  std::optional<std::string> active;
  if (ctx.active_file && !blank(*ctx.active_file)) active = std::string(trim(*ctx.active_file));
  std::vector<std::string> tabs;
  for (const auto& t : ctx.open_tabs) {
    auto tt = trim(t);
    if (tt.empty()) continue;
    // Compared after trimming, so "a.md" and " a.md" are listed once, at the place of the first.
    if (std::find(tabs.begin(), tabs.end(), tt) == tabs.end()) tabs.emplace_back(tt);
  }
  const bool has_selection = ctx.selected_text && !blank(*ctx.selected_text);
  const bool has_editor = active || !tabs.empty();

  // With nothing but a mode change, the note goes straight before the text and no marker line is
  // written.
  if (!has_selection && ctx.embedded_files.empty() && !has_editor) {
    if (!mode_changed) return std::string(text);
    return mode_note(previous, current) + "\n\n" + std::string(text);
  }

  std::vector<std::string> parts;
  if (mode_changed) parts.push_back(mode_note(previous, current));
  if (has_editor) {
    std::string block(kEditorNote);
    if (active) block += "\n\nActive file: " + escape_attr(*active);
    if (!tabs.empty()) {
      block += "\nOpen tabs:";
      for (const auto& t : tabs) block += "\n- " + escape_attr(t);
    }
    parts.push_back(std::move(block));
  }
  if (has_selection) {
    // Without an active file the block is still written, with an empty activeFile attribute and
    // the shorter focus sentence.
    const std::string raw_active = ctx.active_file.value_or("");
    const std::string focus =
        !raw_active.empty()
            ? fmt::format("This selected text is a focus excerpt from the active file, not the full document. If you "
                          "need to modify {}, read the full active file before proposing edits and preserve all "
                          "unrelated content outside the target section.",
                          raw_active)
            : std::string("This selected text is a focus excerpt, not a full document.");
    const std::string& sel = *ctx.selected_text;
    // sizeBytes is the length of the selection as received; the newline that may be added below,
    // to put the end marker on its own line, isn't counted.
    std::string part = fmt::format(
        "[Internal context: The user selected text in the active editor. {}]\n\n--- BEGIN SELECTED TEXT "
        "activeFile=\"{}\" sizeBytes=\"{}\" ---\n",
        focus, escape_attr(raw_active), sel.size());
    part += sel;
    if (!sel.ends_with('\n')) part += '\n';
    part += "--- END SELECTED TEXT ---";
    parts.push_back(std::move(part));
  }
  if (!ctx.embedded_files.empty()) {
    const size_t n = ctx.embedded_files.size();
    std::string part = fmt::format(
        "[Internal context: The user attached {} vault markdown {}. Treat them as user-provided context. Paths are "
        "vault-relative. Attached files are already available in this user message.]",
        n, n == 1 ? "file" : "files");
    for (const auto& f : ctx.embedded_files) {
      const std::string path = escape_attr(f.path);
      part += fmt::format("\n\n--- BEGIN ATTACHED FILE path=\"{}\" checksum=\"{}\" sizeBytes=\"{}\" ---\n", path,
                          escape_attr(f.checksum), f.size_bytes);
      part += f.content;
      if (!f.content.ends_with('\n')) part += '\n';
      part += fmt::format("--- END ATTACHED FILE path=\"{}\" ---", path);
    }
    parts.push_back(std::move(part));
  }
  parts.push_back("--- USER MESSAGE ---\n" + std::string(text));
  return join(parts, "\n\n");
}

// Bytes a message adds to the history budget. For a user message only content counts, not
// editor_context. The last branch takes whatever the earlier ones don't, so a new message type
// would have to be handled before it.
uint64_t model_input_size(const ChatMessage& m) {
  return std::visit(
      [](const auto& msg) -> uint64_t {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, SystemMessage> || std::is_same_v<T, UserMessage>) {
          return msg.content.size();
        } else if constexpr (std::is_same_v<T, AssistantMessage>) {
          uint64_t n = msg.content.size();
          for (const auto& c : msg.tool_calls) {
            n = sat_add(n, c.call_id.size() + c.tool_name.size());
            n = sat_add(n, json_size(c.arguments));
            if (c.signature) n = sat_add(n, c.signature->size());
            if (c.tool_call_id) n = sat_add(n, c.tool_call_id->size());
            if (c.provider_call_id) n = sat_add(n, c.provider_call_id->size());
          }
          return n;
        } else {
          uint64_t n = msg.call_id.size() + msg.tool_name.size() + msg.output.size();
          if (msg.tool_call_id) n = sat_add(n, msg.tool_call_id->size());
          if (msg.provider_call_id) n = sat_add(n, msg.provider_call_id->size());
          return n;
        }
      },
      m);
}

// The limit includes the three dots, so a limit of 320 keeps at most 317 bytes of text. A limit
// below 3 still yields "...", which is longer than the limit.
std::string truncate_text_bytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte cut off; if it is a continuation byte, the cut would split a
  // character. With limit 5 and the bytes 61 C3 A9 62 63 64, end moves from 2 to 1 and the result
  // is "a...".
  size_t end = limit >= 3 ? limit - 3 : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Collapses each run of white space to one space and drops it at both ends, so "  a \n\n b "
// becomes "a b" and a summary item fits on one line.
std::string normalize_summary_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    const char32_t c = decode_at(text, i, len);
    if (is_white_space(c)) {
      // A space is only noted here and written before the next visible character, so trailing
      // space is never written. Leading space is ignored because out is still empty.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The caller gathers items from newest to oldest; walking them in reverse restores reading order.
// An empty list adds no section, so no title stands alone.
void push_summary_section(std::vector<std::string>& sections, std::string_view title,
                          const std::vector<std::string>& items_newest_first) {
  if (items_newest_first.empty()) return;
  std::string s(title);
  s += '\n';
  for (auto it = items_newest_first.rbegin(); it != items_newest_first.rend(); ++it) {
    if (it != items_newest_first.rbegin()) s += '\n';
    s += "- " + *it;
  }
  sections.push_back(std::move(s));
}

// Keeps the newest part of the history and, if room remains, puts a summary of the older part
// before it. A history that needs no cut is returned unchanged.
std::vector<ChatMessage> compact_history_for_model(const std::vector<ChatMessage>& history) {
  if (history.empty()) return {};
  const size_t n = history.size();
  uint64_t running = 0;
  size_t users = 0;
  size_t retained_from = n;
  for (size_t i = n; i-- > 0;) {
    running = sat_add(running, model_input_size(history[i]));
    // Checked before message i is accepted. With four turns of a 100-byte request and a 30000-byte
    // reply, the third user message from the end brings the total to 90300, and the next older
    // reply stops the walk. Those three turns stay although they exceed 65536.
    if (users >= kMinUserMessages && running > kHistoryBudget) break;
    retained_from = i;
    if (std::holds_alternative<UserMessage>(history[i])) ++users;
  }
  if (retained_from == 0) return history;

  // Moves forward to a user message, so the kept part can't open with a reply or a tool result cut
  // off from its call. The walk only stops early after three user messages, so one is always
  // found.
  size_t start = retained_from;
  while (start < n && !std::holds_alternative<UserMessage>(history[start])) ++start;

  // Counted afresh, because running includes the message that broke the limit and any skipped just
  // above.
  uint64_t kept = 0;
  for (size_t i = start; i < n; ++i) kept = sat_add(kept, model_input_size(history[i]));
  // The test keeps the unsigned subtraction from wrapping when the kept part alone is over budget;
  // 0 then means no summary.
  uint64_t v = kept > kHistoryBudget ? 0 : kHistoryBudget - kept;

  std::vector<ChatMessage> out;
  std::string summary;
  if (v > kSummaryOverhead && start > 0) {
    v = std::min(v, kSummaryCeiling) - kSummaryOverhead;
    if (v > kSummaryFloor) {
      size_t n_user = 0, n_assistant = 0, n_tool = 0;
      std::vector<std::string> user_items, tool_items, assistant_items;
      // Walking back from the cut makes the item caps favour the most recent messages, while the
      // counters still cover all the older ones. An empty item doesn't use up a slot.
      for (size_t i = start; i-- > 0;) {
        const auto& m = history[i];
        if (auto* u = std::get_if<UserMessage>(&m)) {
          ++n_user;
          if (user_items.size() < 3)
            if (auto item = user_item(*u); !item.empty()) user_items.push_back(std::move(item));
        } else if (auto* a = std::get_if<AssistantMessage>(&m)) {
          ++n_assistant;
          if (assistant_items.size() < 2)
            if (auto item = assistant_item(*a); !item.empty()) assistant_items.push_back(std::move(item));
        } else if (auto* t = std::get_if<ToolResultMessage>(&m)) {
          ++n_tool;
          if (tool_items.size() < 3) tool_items.push_back(tool_item(*t));
        }
      }
      std::vector<std::string> sections;
      sections.push_back(fmt::format("Summarized earlier turns: {} user, {} assistant, {} tool result.", n_user,
                                     n_assistant, n_tool));
      push_summary_section(sections, "Recent omitted user requests:", user_items);
      push_summary_section(sections, "Recent omitted tool outcomes:", tool_items);
      push_summary_section(sections, "Recent omitted assistant replies:", assistant_items);
      // Truncation removes text from the end, so assistant replies go first and user requests
      // last. trim returns a view into a temporary, which lives just long enough for the copy into
      // a new string.
      summary = std::string(trim(truncate_text_bytes(join(sections, "\n\n"), static_cast<size_t>(v))));
    }
  }
  out.reserve(n - start + 2);
  if (!summary.empty()) {
    // The note goes in as a user message and the summary as the assistant's answer, so roles still
    // alternate when the kept part begins with a user message.
    out.push_back(UserMessage{std::string(kCompactedNote), std::nullopt});
    out.push_back(AssistantMessage{std::string(kSummaryPrefix) + summary, {}});
  }
  out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
  return out;
}

std::string describe_apply_result(const mutation::MutationApplyResult& r) {
  using namespace mutation;
  if (auto* a = std::get_if<Applied>(&r)) {
    if (a->warnings.empty()) return "Applied: " + a->summary;
    return "Applied: " + a->summary + "\nWarnings: " + join(a->warnings, "; ");
  }
  if (auto* p = std::get_if<Partial>(&r)) {
    std::vector<std::string> lines{"Partially applied: " + p->summary};
    if (!p->applied.empty()) lines.push_back("Applied: " + join(p->applied, ", "));
    if (!p->failed.empty()) lines.push_back("Failed: " + join(p->failed, ", "));
    if (!p->skipped.empty()) lines.push_back("Skipped: " + join(p->skipped, ", "));
    if (!p->warnings.empty()) lines.push_back("Warnings: " + join(p->warnings, "; "));
    return join(lines, "\n");
  }
  // Conflict is the only alternative left here; std::get would throw if the variant gained another
  // one that isn't handled above.
  const auto& c = std::get<Conflict>(r);
  std::vector<std::string> items;
  for (const auto& i : c.conflicts) items.push_back(i.path + " (" + i.reason + ")");
  return "Conflict: " + c.message + ". " + join(items, ", ");
}

// Counts characters, not bytes, so the kept part can reach 2400 bytes when all 600 take four.
// Output of exactly 600 characters is returned whole, and the dots come on top of the limit.
std::string cut_tool_output(std::string_view output) {
  size_t i = 0, count = 0;
  while (i < output.size() && count < 600) {
    size_t len;
    decode_at(output, i, len);
    i += len;
    ++count;
  }
  if (i >= output.size()) return std::string(output);
  return std::string(output.substr(0, i)) + "...";
}

// A dot marks a name that already has a prefix, so "a.b" stays as it is while "read" becomes
// "builtin.read".
std::string fallback_tool_id(std::string_view tool_name) {
  if (tool_name.find('.') != std::string_view::npos) return std::string(tool_name);
  return "builtin." + std::string(tool_name);
}

}  // namespace tavo_ai::session
