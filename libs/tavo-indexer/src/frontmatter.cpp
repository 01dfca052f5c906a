/*
 * Separates a note's front matter from its body and turns the YAML into a flat list of keys and
 * text values. split works on lines alone and knows nothing of YAML; read_entries parses the
 * block, checks its expanded size and only then calls flatten_yaml, which walks the tree and
 * appends entries in document order. Scalars pass through type_scalar, which settles their type
 * and canonical text; what it cannot type is written back as YAML by yaml_text. Malformed or
 * oversized YAML ends as an empty list, not as an error for the caller.
 */
#include "frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "text.hpp"

namespace tavo_indexer::frontmatter {

namespace {

// Splits off the next line (without "\n" or "\r\n"); false at the end of the text.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  // A final newline does not start another line: "a\n" yields "a" and then false.
  if (pos >= text.size()) return false;
  const std::size_t nl = text.find('\n', pos);
  // A last line without "\n" is taken as it stands, so a "\r" at its end is kept.
  if (nl == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  line = text.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

// Copies the lines between pos and end with "\n" between them and none after the last:
// "a\r\nb\r\n" becomes "a\nb".
void join_lines(std::string_view text, std::size_t pos, std::size_t end, std::string& out) {
  std::string_view line;
  bool first = true;
  std::string_view rest = text.substr(0, end);
  while (next_line(rest, pos, line)) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
}

}  // namespace

// Without front matter, body views the caller's text; with it, body views result.storage. Either
// one has to stay alive while body is in use.
Split split(std::string_view text) {
  Split result;
  result.body = text;
  std::size_t pos = 0;
  std::string_view line;
  if (!next_line(text, pos, line) || line != "---") return result;
  const std::size_t yaml_start = pos;
  while (true) {
    // Marks where the candidate closing line begins, so the YAML can stop just before it.
    const std::size_t line_start = pos;
    if (!next_line(text, pos, line)) return result;  // no closing line: no front matter
    if (line == "---") {
      std::string yaml;
      join_lines(text, yaml_start, line_start, yaml);
      // Set even when the block is empty, which keeps "---" directly over "---" distinct from
      // having no front matter.
      result.yaml = std::move(yaml);
      join_lines(text, pos, text.size(), result.storage);
      result.body = result.storage;
      return result;
    }
  }
}

namespace {

using extract::FrontmatterEntry;

// The "!!" shorthand stands for this prefix: "!!str" arrives as the prefix followed by "str".
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// A scalar as the YAML 1.2 core schema types it.
struct Typed {
  enum Kind { Null, Bool, Int, Float, String } kind = String;
  std::string text;  // the entry value
};

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // to_chars gives the shortest text that reads back as the same double, which for 1000 is "1000";
  // the ".0" keeps it recognisable as a float. 1.5 has a point already and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, so a lone "-" or "+" is not taken for an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
// Setting bit 0x20 lowers an ASCII letter, so 'A' and 'a' pass the same test.
bool is_hex(char c) { return is_dec(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

std::optional<std::string> as_int(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The prefixes are looked for in s, before any sign is removed, so "-0x1F" is no integer and
  // ends up as a string.
  if (s.size() > 2 && s.substr(0, 2) == "0o" && all_of(s.substr(2), is_oct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s.substr(0, 2) == "0x" && all_of(s.substr(2), is_hex)) {
    base = 16;
    digits = s.substr(2);
  } else if (!all_of(digits, is_dec)) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;  // too big
  if (!negative) return std::to_string(magnitude);
  // A negative magnitude may reach 9223372036854775808, the lowest 64-bit signed value; anything
  // lower is left to as_float. Positive values may use the full unsigned range.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return std::nullopt;
  }
  return magnitude == 0 ? std::string("0") : std::string("-").append(std::to_string(magnitude));
}

std::optional<double> as_float(std::string_view s) {
  // This form takes no sign: "-.nan" fails the digit check below and stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  double sign = 1.0;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  // [0-9]+ ( "." [0-9]* )? | "." [0-9]+ , then ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars does not accept a leading "+", so it gets the text without its sign, which is
  // applied on return.
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double: underflow (a negative exponent) reads as zero, overflow as
    // infinity.
    const std::size_t e = body.find_first_of("eE");
    // Reading body[e + 1] is in range because the scan above required a digit after the exponent
    // mark. So 1e-400 gives 0 and 1e400 gives infinity.
    v = e != std::string_view::npos && body[e + 1] == '-' ? 0.0
                                                          : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return sign * v;
}

Typed resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {Typed::Null, ""};
  if (s == "true" || s == "True" || s == "TRUE") return {Typed::Bool, "true"};
  if (s == "false" || s == "False" || s == "FALSE") return {Typed::Bool, "false"};
  // Integers go first because "42" also fits the float grammar; an integer too big for as_int then
  // falls through to a float.
  if (auto i = as_int(s)) return {Typed::Int, *i};
  if (auto f = as_float(s)) return {Typed::Float, float_text(*f)};
  return {Typed::String, s};
}

bool is_nonspecific(const YAML::Node& node) { return node.Tag() == "?" || node.Tag() == "!"; }

// A scalar typed by its tag: plain scalars by the core schema, quoted and block scalars as strings,
// core tags ("!!str", "!!int", ...) as their type when the text fits. Other tags: none.
std::optional<Typed> type_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "?") return resolve_plain(s);
  if (tag == "!") return Typed{Typed::String, s};
  // The empty result tells the caller that the tag needs handling of its own.
  if (tag.rfind(kCoreTagPrefix, 0) != 0) return std::nullopt;
  const std::string_view type = std::string_view(tag).substr(kCoreTagPrefix.size());
  if (type == "str") return Typed{Typed::String, s};
  // The remaining core tags hold only if the plain text resolves to that type: "!!bool yes" gives
  // none, while "!!float 3" becomes "3.0".
  const Typed t = resolve_plain(s);
  if ((type == "null" && t.kind == Typed::Null) || (type == "bool" && t.kind == Typed::Bool) ||
      (type == "int" && t.kind == Typed::Int) ||
      (type == "float" && (t.kind == Typed::Float || t.kind == Typed::Int))) {
    if (type == "float" && t.kind == Typed::Int) {
      if (auto f = as_float(s)) return Typed{Typed::Float, float_text(*f)};
    }
    return t;
  }
  return std::nullopt;
}

std::string yaml_text(const YAML::Node& value) {
  try {
    YAML::Emitter emitter;
    emitter << value;
    if (!emitter.good()) return {};
    return std::string(text::trim(emitter.c_str()));
  } catch (const std::exception&) {
    return {};
  }
}

// Nodes and scalar bytes reached with aliases expanded, stopping once a bound is passed.
bool within_bounds(const YAML::Node& node, std::size_t& nodes, std::size_t& bytes) {
  // Both counters are shared by the whole recursion, and a node reached through several aliases is
  // counted at each visit, so the limits apply to the expanded tree.
  if (++nodes > kMaxExpandedNodes) return false;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      bytes += node.Scalar().size() + node.Tag().size();
      return bytes <= kMaxExpandedBytes;
    case YAML::NodeType::Sequence:
      for (const auto& child : node) {
        if (!within_bounds(child, nodes, bytes)) return false;
      }
      return true;
    case YAML::NodeType::Map:
      for (const auto& kv : node) {
        if (!within_bounds(kv.first, nodes, bytes) || !within_bounds(kv.second, nodes, bytes)) {
          return false;
        }
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::vector<FrontmatterEntry> read_entries(const std::string& yaml) {
  std::vector<FrontmatterEntry> entries;
  try {
    const YAML::Node root = YAML::Load(yaml);
    std::size_t nodes = 0, bytes = 0;
    // Has to come before flattening, which would visit each alias again and write all its copies
    // out.
    if (!within_bounds(root, nodes, bytes)) return entries;
    extract::flatten_yaml("", root, entries, 0);
  } catch (const std::exception&) {
    // Drops entries added before the exception, so a caller gets the whole block or nothing.
    entries.clear();
  }
  return entries;
}

}  // namespace tavo_indexer::frontmatter

namespace tavo_indexer::extract {

void flatten_yaml(const std::string& prefix, const YAML::Node& value,
                  std::vector<FrontmatterEntry>& out, std::uint32_t depth) {
  using frontmatter::is_nonspecific;
  // Stops this recursion at 32 levels; the rest of the subtree becomes one value of YAML text.
  if (depth >= 32) {
    out.push_back({prefix, frontmatter::yaml_text(value)});
    return;
  }
  // A collection with a tag of its own is kept whole as YAML text, since separate entries would
  // lose the tag. "!!map" on a map and "!!seq" on a sequence say nothing new and are walked as
  // usual.
  const bool tagged_collection =
      (value.IsMap() || value.IsSequence()) && !is_nonspecific(value) &&
      value.Tag() != std::string(frontmatter::kCoreTagPrefix) + (value.IsMap() ? "map" : "seq");
  if (tagged_collection) {
    out.push_back({prefix, frontmatter::yaml_text(value)});
    return;
  }
  switch (value.Type()) {
    case YAML::NodeType::Map:
      for (const auto& kv : value) {
        std::string key;
        if (kv.first.IsScalar()) {
          // The key's text counts when it is a string once any tag is set aside.
          std::optional<frontmatter::Typed> typed = frontmatter::type_scalar(kv.first);
          if (!typed) typed = frontmatter::Typed{frontmatter::Typed::String, kv.first.Scalar()};
          // Other keys, such as 1, true or a collection, leave the key empty, so different entries
          // may share one key.
          if (typed->kind == frontmatter::Typed::String) key = typed->text;
        }
        // An empty prefix adds no dot: "1: {b: x}" gives the key "b", while "a: {1: x}" gives
        // "a.".
        flatten_yaml(prefix.empty() ? key : prefix + "." + key, kv.second, out, depth + 1);
      }
      return;
    case YAML::NodeType::Sequence: {
      std::size_t i = 0;
      for (const auto& child : value) {
        flatten_yaml(prefix + "[" + std::to_string(i++) + "]", child, out, depth + 1);
      }
      return;
    }
    case YAML::NodeType::Scalar: {
      const auto typed = frontmatter::type_scalar(value);
      out.push_back({prefix, typed ? typed->text : frontmatter::yaml_text(value)});
      return;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      // An untagged or "!!null" null has an empty value. Empty front matter also ends here, with
      // an empty prefix.
      out.push_back({prefix, is_nonspecific(value) || value.Tag().empty() ||
                                     value.Tag() == std::string(frontmatter::kCoreTagPrefix) + "null"
                                 ? std::string()
                                 : frontmatter::yaml_text(value)});
      return;
  }
}

}  // namespace tavo_indexer::extract
