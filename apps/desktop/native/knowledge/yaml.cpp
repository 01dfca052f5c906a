/*
 * Reads one YAML document into a tree of YamlNode values and writes such a tree back as
 * block-style text. For reading, the yaml-cpp parser sends events to Builder, which keeps a stack
 * of open collections, enforces size limits and expands aliases into copies. For writing, Writer
 * walks the tree and picks a plain, quoted or literal form for each scalar. Both sides rest on
 * resolve_plain_scalar: it types what was read unquoted and tells the writer when a string must be
 * quoted to stay a string. Failures leave as text, not as exceptions of the parser or Builder.
 */
#include "knowledge/yaml.hpp"

#include <spanstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "knowledge/text.hpp"

namespace tavo::knowledge {

// ---- Nodes -------------------------------------------------------------------------

YamlNode YamlNode::null() { return {}; }

// Marks the text as a string whatever it looks like: string("5") has type String and is written
// with quotes.
YamlNode YamlNode::string(std::string text) {
  YamlNode n;
  n.kind_ = Kind::Scalar;
  n.text_ = std::move(text);
  return n;
}

// The type follows from the text: plain("5") is an Int, plain("abc") a String.
YamlNode YamlNode::plain(std::string text) {
  YamlNode n = string(std::move(text));
  n.plain_ = true;
  return n;
}

YamlNode YamlNode::boolean(bool value) { return plain(value ? "true" : "false"); }
YamlNode YamlNode::integer(std::uint64_t value) { return plain(std::to_string(value)); }

YamlNode YamlNode::sequence(std::vector<YamlNode> items) {
  YamlNode n;
  n.kind_ = Kind::Sequence;
  n.items_ = std::move(items);
  return n;
}

YamlNode YamlNode::mapping(std::vector<YamlEntry> entries) {
  YamlNode n;
  n.kind_ = Kind::Mapping;
  n.entries_ = std::move(entries);
  return n;
}

// Collections also report Null here, so a caller that must tell them from a real null has to look
// at the kind as well.
YamlScalarType YamlNode::scalar_type() const {
  if (kind_ != Kind::Scalar) return YamlScalarType::Null;
  return plain_ ? resolve_plain_scalar(text_) : YamlScalarType::String;
}

namespace {
// An unquoted key such as 5 or true is not a string, so a lookup for "5" does not match it; a
// quoted "5" does match.
bool is_string_key(const YamlNode& key, std::string_view text) {
  return key.is_scalar() && key.scalar_type() == YamlScalarType::String && key.text() == text;
}
}  // namespace

// Returns the first match, or null when there is none. The pointer goes into entries_ and is no
// longer valid once the entries grow.
const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (is_string_key(e.key, key)) return &e.value;
  }
  return nullptr;
}

YamlNode* YamlNode::find(std::string_view key) {
  for (auto& e : entries_) {
    if (is_string_key(e.key, key)) return &e.value;
  }
  return nullptr;
}

// An existing key keeps its place and only its value changes; a new key goes to the end. With
// duplicate keys, the first one is changed.
void YamlNode::set(std::string_view key, YamlNode value) {
  if (YamlNode* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back({YamlNode::string(std::string(key)), std::move(value)});
}

// Compares by meaning where kinds differ: a Null node equals a plain "~" or "null". Scalars need
// the same type and the same text, so plain abc equals quoted "abc", but 1 and 01 differ. The
// order of mapping entries counts.
bool operator==(const YamlNode& a, const YamlNode& b) {
  const auto ta = a.scalar_type();
  const auto tb = b.scalar_type();
  const bool a_null = !a.is_sequence() && !a.is_mapping() && ta == YamlScalarType::Null;
  const bool b_null = !b.is_sequence() && !b.is_mapping() && tb == YamlScalarType::Null;
  // Nulls are settled before the kinds are compared, because a null may be a Null node or a Scalar
  // node.
  if (a_null || b_null) return a_null && b_null;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case YamlNode::Kind::Scalar:
      return ta == tb && a.text() == b.text();
    case YamlNode::Kind::Sequence:
      return a.items() == b.items();
    case YamlNode::Kind::Mapping:
      return a.entries() == b.entries();
    case YamlNode::Kind::Null:
      break;
  }
  return true;
}

// ---- Core schema -------------------------------------------------------------------

namespace {

// Empty input fails, so a bare "+" or "0x" does not become an Int.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Matches the float spellings of the YAML core schema. "1.", ".5" and "1e3" pass; ".", "1e" and
// "1.5x" do not. The sign is split off for infinities and numbers, while the NaN spellings are
// compared with the sign still on, so "-.nan" fails.
bool is_core_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  const std::size_t int_digits_start = i;
  while (i < body.size() && is_digit(body[i])) ++i;
  const bool int_digits = i > int_digits_start;
  bool frac_digits = false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    frac_digits = i > f;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == e) return false;
  }
  return i == body.size();
}

}  // namespace

// Decides what an unquoted scalar means. Int is tried before Float because is_core_float also
// accepts plain digits such as "12". A sign is allowed only on decimal integers and floats, so
// "-0x1F" stays a String. Other spellings, such as "yes", are Strings too.
YamlScalarType resolve_plain_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return YamlScalarType::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return YamlScalarType::Bool;
  }
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (all_of(digits, is_digit)) return YamlScalarType::Int;
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return YamlScalarType::Int;
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return YamlScalarType::Int;
  if (is_core_float(s)) return YamlScalarType::Float;
  return YamlScalarType::String;
}

// ---- Reading -----------------------------------------------------------------------

namespace {

// These limits bound what a small input can grow into through nesting and aliases. The text limit
// is the input size plus 1 MiB, so a document without aliases or anchors has ample room.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 100'000;
constexpr std::size_t kExtraScalarBytes = std::size_t{1} << 20;

// Thrown out of the event handlers to stop the parser, and caught in read_yaml_document.
struct ReadFault {
  std::string message;
  YAML::Mark mark;
};

// Marks count from 0 while messages count from 1. Without a usable mark the message stands alone.
std::string describe(const std::string& message, const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return message;
  return fmt::format("{} at line {}, column {}", message, mark.line + 1, mark.column + 1);
}

// Gives equal keys equal text for the duplicate check. The leading letter keeps types apart: 1
// becomes "i1" and "1" in quotes becomes "s1". All spellings of null share "n", and true and True
// share "b1". Numbers go by their text, so 1 and 01 count as different keys.
std::string key_identity(const YamlNode& key) {
  switch (key.scalar_type()) {
    case YamlScalarType::Null:
      return "n";
    case YamlScalarType::Bool:
      return key.text()[0] == 't' || key.text()[0] == 'T' ? "b1" : "b0";
    case YamlScalarType::Int:
      return "i" + key.text();
    case YamlScalarType::Float:
      return "f" + key.text();
    case YamlScalarType::String:
      break;
  }
  return "s" + key.text();
}

struct Cost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// Counts a node with all it contains; keys and values count separately. The mapping {a: bc} costs
// 3 nodes and 3 bytes.
Cost cost_of(const YamlNode& node) {
  Cost c{1, node.text().size()};
  for (const auto& item : node.items()) {
    const Cost ic = cost_of(item);
    c.nodes += ic.nodes;
    c.bytes += ic.bytes;
  }
  for (const auto& e : node.entries()) {
    const Cost kc = cost_of(e.key);
    const Cost vc = cost_of(e.value);
    c.nodes += kc.nodes + vc.nodes;
    c.bytes += kc.bytes + vc.bytes;
  }
  return c;
}

// Builds the tree from parser events. A scalar goes through add; a collection is opened as a frame
// and placed when it closes. Both end in place, which puts the node into the innermost open frame,
// or makes it the root when none is open. One Builder serves one document, as its totals and
// anchors are not reset.
class Builder final : public YAML::EventHandler {
 public:
  Builder(const YamlReadOptions& options, std::size_t input_size)
      : options_(options), max_bytes_(input_size + kExtraScalarBytes) {}

  std::optional<YamlNode> take_root() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n = YamlNode::null();
    position(n, mark);
    add(std::move(n), anchor, mark);
  }

  // An alias becomes a full copy of the anchored node. Its whole cost is charged before the copy
  // is made, so aliases of aliases hit the limit before they use the memory. Anchors are stored
  // when a collection closes, so an alias inside its own collection is unknown.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ReadFault{"Unknown alias", mark};
    charge(it->second.cost, mark);
    add(YamlNode(it->second.node), 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n;
    // The parser gives "?" for an untagged plain scalar and "!" for a quoted or block one. Only
    // the first kind may resolve to a number, a boolean or null.
    if (tag == "?") {
      n = YamlNode::plain(value);
    } else if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      n = YamlNode::string(value);
    } else {
      throw ReadFault{"Unsupported YAML tag " + tag, mark};
    }
    position(n, mark);
    add(std::move(n), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "tag:yaml.org,2002:seq", mark);
    open(YamlNode::sequence(), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    check_collection_tag(tag, "tag:yaml.org,2002:map", mark);
    open(YamlNode::mapping(), anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlNode node;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    // Holds a mapping's key between its event and the event of its value.
    std::optional<YamlNode> key;
    // Identities of the keys seen so far, filled only when duplicates are refused.
    std::unordered_set<std::string> keys;
  };
  struct Anchored {
    YamlNode node;
    Cost cost;
  };

  static void position(YamlNode& n, const YAML::Mark& mark) {
    // Stored positions count from 1, the parser's marks from 0.
    if (!mark.is_null()) n.set_position(static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1);
  }

  static void check_collection_tag(const std::string& tag, const char* standard, const YAML::Mark& mark) {
    if (tag != "?" && tag != "!" && tag != standard) throw ReadFault{"Unsupported YAML tag " + tag, mark};
  }

  // The totals only grow, also for copies, so they measure work done and not the size of the final
  // tree. Reaching a limit exactly is still allowed.
  void charge(const Cost& cost, const YAML::Mark& mark) {
    nodes_ += cost.nodes;
    bytes_ += cost.bytes;
    if (nodes_ > kMaxNodes) throw ReadFault{fmt::format("YAML document has more than {} nodes", kMaxNodes), mark};
    if (bytes_ > max_bytes_) throw ReadFault{"YAML document expands to too much text", mark};
  }

  void open(YamlNode node, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // The frame being opened is not on the stack yet, so 64 levels pass and the 65th fails.
    if (stack_.size() >= kMaxDepth) {
      throw ReadFault{fmt::format("YAML nesting is deeper than {} levels", kMaxDepth), mark};
    }
    // A collection has no text of its own; its children are charged as they arrive.
    charge({1, 0}, mark);
    position(node, mark);
    stack_.push_back(Frame{std::move(node), anchor, mark, std::nullopt, {}});
  }

  // The frame must leave the stack before place runs, or the node would be put into itself instead
  // of its parent. The anchor is stored first, because place takes the node away.
  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    store_anchor(frame.node, frame.anchor, frame.mark);
    place(std::move(frame.node), frame.mark);
  }

  void add(YamlNode node, YAML::anchor_t anchor, const YAML::Mark& mark) {
    // Collections reach this method only from OnAlias, which has already charged them.
    if (!node.is_sequence() && !node.is_mapping()) charge({1, node.text().size()}, mark);
    store_anchor(node, anchor, mark);
    place(std::move(node), mark);
  }

  // Anchor 0 means that the node has none. The cost is kept with the copy, so an alias need not
  // walk the tree again.
  void store_anchor(const YamlNode& node, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (anchor == 0) return;
    const Cost cost = cost_of(node);
    charge(cost, mark);  // the stored copy
    anchors_[anchor] = Anchored{node, cost};
  }

  void place(YamlNode node, const YAML::Mark& mark) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& f = stack_.back();
    if (f.node.is_sequence()) {
      f.node.items().push_back(std::move(node));
      return;
    }
    // Keys and values alternate: with no key waiting, this node is a key; otherwise it completes
    // the pair.
    if (!f.key) {
      if (node.is_sequence() || node.is_mapping()) throw ReadFault{"Mapping keys must be scalars", mark};
      // The identity is recorded only with the option on; without it, repeated keys all stay in
      // the entries and find returns the first.
      if (options_.refuse_duplicate_keys && !f.keys.insert(key_identity(node)).second) {
        throw ReadFault{"Duplicate key \"" + node.text() + "\"", mark};
      }
      f.key = std::move(node);
      return;
    }
    f.node.entries().push_back(YamlEntry{std::move(*f.key), std::move(node)});
    f.key.reset();
  }

  YamlReadOptions options_;
  std::size_t max_bytes_;
  std::vector<Frame> stack_;
  std::optional<YamlNode> root_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

// Accepts exactly one document. Empty input and a second document are errors, and a fault found
// while looking for the second one also fails the call.
std::expected<YamlNode, std::string> read_yaml_document(std::string_view text, const YamlReadOptions& options) {
  try {
    // The stream reads the caller's characters in place, without a copy.
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    YAML::Parser parser(in);
    Builder builder(options, text.size());
    if (!parser.HandleNextDocument(builder)) return std::unexpected(std::string("No YAML document"));
    auto root = builder.take_root();
    if (!root) return std::unexpected(std::string("No YAML document"));
    // A separate builder keeps events of a further document away from the root already taken.
    Builder rest(options, text.size());
    if (parser.HandleNextDocument(rest)) return std::unexpected(std::string("More than one YAML document"));
    return std::move(*root);
  } catch (const ReadFault& fault) {
    // ReadFault has no base class, so the std::exception handler would not catch it.
    return std::unexpected(describe(fault.message, fault.mark));
  } catch (const YAML::Exception& e) {
    // This handler must stand before the general one, since YAML::Exception derives from
    // std::exception and its position would be lost.
    return std::unexpected(describe(e.msg, e.mark));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Unreadable YAML: ") + e.what());
  }
}

// ---- Writing -----------------------------------------------------------------------

namespace {

// Characters YAML can hold as they are (c-printable without the line breaks and the
// characters some readers take as breaks or byte-order marks).
bool is_yaml_printable(char32_t cp) {
  // Tab and the line breaks fall in none of these ranges, so callers that accept them must test
  // for them first.
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp >= 0xA0 && cp <= 0xD7FF) return cp != 0x2028 && cp != 0x2029;
  if (cp >= 0xE000 && cp <= 0xFFFD) return cp != 0xFEFF;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

// The set leaves out "#", quotes, commas, brackets and braces, which can end or change a plain
// scalar. A colon is let through here because plain_safe rules out the places where it would split
// a key from a value.
bool is_plain_inner_ascii(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSafe = " _./-()+'!?&=%@;:~^$*";
  return kSafe.find(c) != std::string_view::npos;
}

// Stricter than for later characters: "-", "?", "!", "&", "*", "%" and "@" can have a meaning of
// their own at the start, so "-abc" gets quotes.
bool is_plain_first_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
         c == '(';
}

// A conservative subset of the plain scalars that read back as exactly this text.
bool plain_safe(std::string_view s) {
  // A trailing space would be lost on reading, and a colon at the end or before a space would make
  // the text look like a key.
  if (s.empty() || s.back() == ' ' || s.back() == ':' || s.find(": ") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (!d.valid) return false;
    if (d.cp < 0x80) {
      if (!(i == 0 ? is_plain_first_ascii(s[i]) : is_plain_inner_ascii(s[i]))) return false;
    } else if (!is_yaml_printable(d.cp) || text::is_white_space(d.cp)) {
      return false;
    }
    i += d.length;
  }
  return true;
}

// Can hold any valid UTF-8 text on one line, which makes it the fallback for what the plain and
// literal forms refuse. Invalid UTF-8 is the one failure.
std::expected<std::string, std::string> double_quoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (!d.valid) return std::unexpected(std::string("Text is not valid UTF-8"));
    switch (d.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (is_yaml_printable(d.cp)) {
          out.append(s.substr(i, d.length));
        } else if (d.cp <= 0xFFFF) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(d.cp));
        } else {
          // Outside the BMP as a surrogate pair, which YAML and JSON readers both take.
          const char32_t v = d.cp - 0x10000;
          out += fmt::format("\\u{:04X}\\u{:04X}", static_cast<unsigned>(0xD800 + (v >> 10)),
                             static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

// The lines of a literal block scalar's content: the text split at LF, without the
// empty piece after a final LF.
std::vector<std::string_view> literal_lines(std::string_view s) {
  // For "a\n\nb\n" the result is "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t end = s.find('\n', begin);
    if (end == std::string_view::npos) end = s.size();
    lines.push_back(s.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Whether `s` can be written as a literal block scalar whose lines are indented by
// `indent` spaces, reading back exactly and with no line that a fence could take.
bool literal_ok(std::string_view s, std::size_t indent) {
  // Text without a line break is left to the inline forms. Two final breaks would not survive,
  // because "|" keeps one and "|-" keeps none.
  if (s.find('\n') == std::string_view::npos || s.ends_with("\n\n")) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_at(s, i);
    if (!d.valid || (d.cp != '\n' && d.cp != '\t' && !is_yaml_printable(d.cp))) return false;
    i += d.length;
  }
  const auto lines = literal_lines(s);
  // A reader takes the block's indentation from its first non-empty line, so leading blanks there
  // would be counted as indentation.
  if (lines.empty() || lines.front().empty() || lines.front()[0] == ' ' || lines.front()[0] == '\t') return false;
  for (auto line : lines) {
    if (line.empty()) continue;
    // For a line of spaces only this is npos; the next check returns before the value is used.
    const std::size_t spaces = line.find_first_not_of(' ');
    if (line.find_first_not_of(" \t") == std::string_view::npos) return false;  // blank but not empty
    // A code fence may be indented by up to three spaces. At indent 2 a line of one space and
    // three backticks sits at 3 and is refused; at indent 4 it is allowed.
    if (indent + spaces <= 3) {
      const char c = line[spaces];
      std::size_t run = 0;
      while (spaces + run < line.size() && line[spaces + run] == c) ++run;
      if ((c == '`' || c == '~') && run >= 3) return false;
    }
  }
  return !lines.back().empty();
}

// Appends to one output string through methods that call each other for nested nodes. The
// parameter `at` is the column of a collection's own lines, and children are two deeper.
class Writer {
 public:
  std::expected<std::string, std::string> run(const YamlNode& root) {
    if (root.is_mapping() && !root.entries().empty()) {
      mapping(root.entries(), 0, false);
    } else if (root.is_mapping()) {
      out_ += "{}\n";
    } else if (root.is_sequence() && !root.items().empty()) {
      sequence(root.items(), 0, false);
    } else {
      scalar_inline(root);
      out_ += '\n';
    }
    // A failed scalar does not stop the walk. The error is looked at only here, and the partial
    // output is then dropped.
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

 private:
  void indent(std::size_t n) { out_.append(n, ' '); }

  void scalar_inline(const YamlNode& node) {
    // A plain node with empty text also reads as null, so the word is written out for both.
    if (node.is_null() || (node.is_plain() && node.text().empty())) {
      out_ += "null";
      return;
    }
    const auto type = node.scalar_type();
    // Plain numbers, booleans and nulls keep their text. A string goes unquoted only if it would
    // read back as a string: the string "true" gets quotes, "abc" does not.
    if ((node.is_plain() && type != YamlScalarType::String) ||
        (type == YamlScalarType::String && resolve_plain_scalar(node.text()) == YamlScalarType::String &&
         plain_safe(node.text()))) {
      out_ += node.text();
      return;
    }
    auto quoted = double_quoted(node.text());
    if (!quoted) {
      error_ = quoted.error();
      return;
    }
    out_ += *quoted;
  }

  // After a key's ":" or a sequence's "-": the rest of the line, then nested lines.
  // `child` is the indentation of the node's own nested lines.
  void value_after(const YamlNode& node, std::size_t child, std::size_t sequence_indent) {
    switch (node.kind()) {
      case YamlNode::Kind::Null:
      case YamlNode::Kind::Scalar:
        if (node.is_scalar() && node.scalar_type() == YamlScalarType::String && literal_ok(node.text(), child)) {
          // "|" gives back one final line break and "|-" gives none, so "a\nb\n" and "a\nb" stay
          // distinct.
          out_ += node.text().ends_with('\n') ? " |\n" : " |-\n";
          for (auto line : literal_lines(node.text())) {
            // Empty lines get no indentation, which leaves no trailing spaces in the output.
            if (!line.empty()) {
              indent(child);
              out_ += line;
            }
            out_ += '\n';
          }
          return;
        }
        out_ += ' ';
        scalar_inline(node);
        out_ += '\n';
        return;
      case YamlNode::Kind::Sequence:
        if (node.items().empty()) {
          out_ += " []\n";
          return;
        }
        out_ += '\n';
        // The dashes may sit at another column than nested mappings: below an ordinary key they
        // line up with the key itself.
        sequence(node.items(), sequence_indent, false);
        return;
      case YamlNode::Kind::Mapping:
        if (node.entries().empty()) {
          out_ += " {}\n";
          return;
        }
        out_ += '\n';
        mapping(node.entries(), child, false);
        return;
    }
  }

  // With first_inline the cursor already stands after "- ", so the first entry goes on that line
  // and only later ones are indented.
  void mapping(const std::vector<YamlEntry>& entries, std::size_t at, bool first_inline) {
    bool first = true;
    for (const auto& e : entries) {
      if (!(first && first_inline)) indent(at);
      first = false;
      // Remembers where the key starts, to measure it as written, quotes and escapes included, and
      // to put "? " in front if it is too long.
      const std::size_t mark = out_.size();
      scalar_inline(e.key);
      // This counts bytes, which are at least as many as the characters, so the switch comes
      // before the limit is reached.
      if (out_.size() - mark > 1000) {
        // Implicit keys are limited to 1024 characters: write an explicit key.
        out_.insert(mark, "? ");
        out_ += '\n';
        indent(at);
        out_ += ':';
        value_after(e.value, at + 2, at + 2);
      } else {
        out_ += ':';
        value_after(e.value, at + 2, at);
      }
    }
  }

  // A non-empty collection starts on the line of its dash. A mapping of a and b at column 0 gives
  // "- a: 1" and then "  b: 2", which is why the inner column is at + 2.
  void sequence(const std::vector<YamlNode>& items, std::size_t at, bool first_inline) {
    bool first = true;
    for (const auto& item : items) {
      if (!(first && first_inline)) indent(at);
      first = false;
      out_ += '-';
      if (item.is_mapping() && !item.entries().empty()) {
        out_ += ' ';
        mapping(item.entries(), at + 2, true);
      } else if (item.is_sequence() && !item.items().empty()) {
        out_ += ' ';
        sequence(item.items(), at + 2, true);
      } else {
        value_after(item, at + 2, at + 2);
      }
    }
  }

  std::string out_;
  // Holds the latest failure; run turns it into the result.
  std::optional<std::string> error_;
};

}  // namespace

// A fresh Writer for each call, since run moves the output out and does not clear the error.
std::expected<std::string, std::string> write_yaml_block(const YamlNode& root) { return Writer().run(root); }

}  // namespace tavo::knowledge
