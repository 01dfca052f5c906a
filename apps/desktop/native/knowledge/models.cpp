/*
 * Maps the record enumerations to their texts and back, writes source references as JSON, and
 * reads the request form of a source reference. The text tables serve both directions, so a value
 * written here can be read again. Reading goes through one template for both JSON types and
 * returns at the first fault with a message that names the key or the type found.
 */
#include "knowledge/models.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavo::knowledge {
namespace {

// Indexed by enumerator value and shared by MemoryStatus and WikiPageStatus. The order must match
// both enumerations, or records would silently change status.
constexpr std::array<std::string_view, 3> kStatusTexts{"active", "archived", "superseded"};
// The order must match WikiPageType in the same way.
constexpr std::array<std::string_view, 4> kPageTypeTexts{"source", "concept", "entity", "synthesis"};

// The position of the matching text becomes the enumerator. The comparison is exact, so "active"
// at index 0 gives Active, while "Active" gives nothing.
template <class E, std::size_t N>
std::optional<E> from_texts(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Words a value's type for error messages. Objects fall through to the last line.
template <class J>
std::string_view json_type(const J& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number()) return "a number";
  if (j.is_string()) return "a string";
  if (j.is_array()) return "a sequence";
  return "a map";
}

template <class J>
std::string invalid_type(const J& j, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", key, json_type(j), expected);
}

template <class J>
std::expected<std::optional<std::string>, std::string> optional_string(const J& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing key and an explicit null both give an empty optional inside a successful result; the
  // error side is for values of another type.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_type(*it, key, "a string"));
  return std::optional<std::string>(it->template get<std::string>());
}

template <class J>
std::expected<std::uint32_t, std::string> line_number(const J& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // Fractions such as 1.5 stop here as a wrong type; negative and too large integers pass on to
  // the range check.
  if (!it->is_number_integer()) return std::unexpected(invalid_type(*it, key, "u32"));
  // The sign test must come first: reading -1 as an unsigned 64-bit number would wrap around. The
  // value is read at 64 bits so that 4294967296 is refused instead of being cut to 0.
  if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > 0xFFFFFFFFu) {
    return std::unexpected(fmt::format("invalid value for `{}`: {}, expected u32", key, it->dump()));
  }
  return static_cast<std::uint32_t>(it->template get<std::uint64_t>());
}

template <class J>
std::expected<SourceRefInput, std::string> read_input(const J& j) {
  if (!j.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct SourceRefInput", json_type(j)));
  SourceRefInput in;
  auto path = j.find("path");
  // A null path is reported as missing, because this field has no absent state.
  if (path == j.end() || path->is_null()) return std::unexpected(std::string("missing field `path`"));
  if (!path->is_string()) return std::unexpected(invalid_type(*path, "path", "a string"));
  in.path = path->template get<std::string>();
  // Pairs each key with a pointer to its member, so one loop fills all three. Faults are therefore
  // found in this order: title, checksum, captured_at.
  for (auto [key, field] : {std::pair{"title", &in.title}, std::pair{"checksum", &in.checksum},
                            std::pair{"captured_at", &in.captured_at}}) {
    auto v = optional_string(j, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // An empty array still sets the field, which keeps "no section path" apart from "an empty one".
  if (auto it = j.find("section_path"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "section_path", "a sequence"));
    std::vector<std::string> entries;
    for (const auto& entry : *it) {
      if (!entry.is_string()) return std::unexpected(invalid_type(entry, "section_path", "a string"));
      entries.push_back(entry.template get<std::string>());
    }
    in.section_path = std::move(entries);
  }
  // When a range is given, both line numbers are required. Their order is not compared here.
  if (auto it = j.find("range"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(invalid_type(*it, "range", "struct SourceRange"));
    auto start = line_number(*it, "start_line");
    if (!start) return std::unexpected(start.error());
    auto end = line_number(*it, "end_line");
    if (!end) return std::unexpected(end.error());
    in.range = SourceRange{*start, *end};
  }
  return in;
}

}  // namespace

// The enumerator is used as an index without a bounds check, so a new enumerator needs its text in
// the table first.
std::string_view to_string(MemoryStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view to_string(WikiPageStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view to_string(WikiPageType type) { return kPageTypeTexts[static_cast<std::size_t>(type)]; }

std::optional<MemoryStatus> memory_status_from_string(std::string_view text) {
  return from_texts<MemoryStatus>(kStatusTexts, text);
}
std::optional<WikiPageStatus> wiki_page_status_from_string(std::string_view text) {
  return from_texts<WikiPageStatus>(kStatusTexts, text);
}
std::optional<WikiPageType> wiki_page_type_from_string(std::string_view text) {
  return from_texts<WikiPageType>(kPageTypeTexts, text);
}

void to_json(nlohmann::ordered_json& j, MemoryStatus status) { j = std::string(to_string(status)); }
void to_json(nlohmann::ordered_json& j, WikiPageStatus status) { j = std::string(to_string(status)); }
void to_json(nlohmann::ordered_json& j, WikiPageType type) { j = std::string(to_string(type)); }

void to_json(nlohmann::ordered_json& j, const SourceRange& range) {
  j = nlohmann::ordered_json::object();
  j["start_line"] = range.start_line;
  j["end_line"] = range.end_line;
}

void to_json(nlohmann::ordered_json& j, const SourceRef& ref) {
  // Starts from a fresh object, which discards whatever `j` held. Keys then appear in the order
  // they are assigned, so moving a line changes the output.
  j = nlohmann::ordered_json::object();
  j["path"] = ref.path;
  // Absent fields are left out rather than written as null.
  if (ref.title) j["title"] = *ref.title;
  if (ref.section_path) j["section_path"] = *ref.section_path;
  if (ref.range) j["range"] = *ref.range;
  if (ref.checksum) j["checksum"] = *ref.checksum;
  j["captured_at"] = ref.captured_at;
}

std::expected<SourceRefInput, std::string> read_source_ref_input(const nlohmann::json& j) { return read_input(j); }
std::expected<SourceRefInput, std::string> read_source_ref_input(const nlohmann::ordered_json& j) {
  return read_input(j);
}

}  // namespace tavo::knowledge
