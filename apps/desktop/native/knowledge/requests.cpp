/*
 * Turns the JSON value of a command's request into a typed record, or into the text of the first
 * problem met. Each record reader has a table of keys and a callback that takes a position in that
 * table; read_record matches the members and hands over their values, and the callback reads each
 * one with a small value reader and stores it through assign. Records nest the same way: proposal
 * reads a list of items, and an item may hold a decision. An error passes up this chain unchanged,
 * without the list position where it arose.
 */
#include "knowledge/requests.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "platform/args.hpp"

namespace tavo::knowledge {
namespace {

using Json = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, ReadError>;

// The position of a text is the numeric value of its enumerator: variant casts the index it finds,
// and to_string indexes with the enumerator. "ui_command" sits at 1 because UiCommand is 1.
// Reordering a table or its enumeration alone still compiles but changes what requests mean.
constexpr std::array<std::string_view, 2> kSourceTexts{"ai_tool", "ui_command"};
constexpr std::array<std::string_view, 2> kSelectionTexts{"yes", "none"};
constexpr std::array<std::string_view, 2> kIncludeTexts{"memory", "wiki"};
// Cast to WikiPageType by position, so "entity" at index 2 has to line up with
// WikiPageType::Entity. The option texts below depend on DecisionOptionId in the same way.
constexpr std::array<std::string_view, 4> kPageTypeTexts{"source", "concept", "entity", "synthesis"};
constexpr std::array<std::string_view, 3> kOptionTexts{"yes", "no", "other"};

// read_record tests for Required and Optional by name. Default needs no branch of its own: a
// missing key leaves the record's initial value in place, and a null reaches the value reader,
// which refuses it for its type.
enum class Presence {
  Required,  // present and not null
  Optional,  // missing or null: absent
  Default,   // missing: the default; null is refused
};

// One accepted member. Its position in the table is the index that the callback switches on, so a
// table and its switch must be changed together.
struct Key {
  std::string_view name;
  Presence presence;
};

// Lists the keys in table order for the unknown-field message. A single key gives "`id`"; several
// give "one of `query`, `limit`", joined by commas without a final "or".
std::string expected_keys(std::span<const Key> keys) {
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", keys[i].name);
  }
  return keys.size() == 1 ? list : "one of " + list;
}

// Walks the object's members: unknown keys refuse, optional nulls are skipped, every other
// value goes to `on_key(index, value)`; then the first unseen required key refuses.
template <class F>
Read<void> read_record(const Json& v, std::string_view record, std::span<const Key> keys, F&& on_key) {
  // The record name is used only in this message, for a value that is not an object.
  if (!v.is_object()) return std::unexpected(platform::invalid_type(v, fmt::format("struct {}", record)));
  // One flag for each table entry, read only by the check for missing keys at the end.
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [name, value] : v.items()) {
    // keys.size() stands for "no match", since valid positions end one below it.
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].name == name) index = i;
    }
    if (index == keys.size()) {
      return std::unexpected(fmt::format("unknown field `{}`, expected {}", name, expected_keys(keys)));
    }
    // Skipping here keeps the null from the value reader, which would refuse it, and leaves the
    // optional field unset. A null for a required key goes on to the reader, so {"id":null} is
    // reported as a wrong type and not as a missing field.
    if (value.is_null() && keys[index].presence == Presence::Optional) continue;
    seen[index] = true;
    // The first failure ends the walk, so with several bad members the one that comes first in the
    // request is reported.
    if (auto r = on_key(index, value); !r) return r;
  }
  // Runs after all members were read, so a bad value or an unknown key is reported before a
  // missing key. Among several missing keys, table order decides which one is named.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].presence == Presence::Required && !seen[i]) {
      return std::unexpected(platform::missing_field(keys[i].name));
    }
  }
  return {};
}

Read<std::string> text(const Json& v) {
  // No conversion takes place: a number or a boolean is refused, while an empty string is
  // accepted.
  if (!v.is_string()) return std::unexpected(platform::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A path or id: a text without NUL bytes.
Read<std::string> path_text(const Json& v) {
  auto s = text(v);
  if (s && has_nul(*s)) return std::unexpected(platform::invalid_value(v, "a text without NUL bytes"));
  return s;
}

Read<std::uint64_t> integer(const Json& v) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned
  // numbers. The parser stores 5 as unsigned and it is accepted; -1 is stored as signed and falls
  // to the next line as an invalid value; 5.0 is floating point and is refused as a wrong type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected(platform::invalid_value(v, "usize"));
  return std::unexpected(platform::invalid_type(v, "usize"));
}

// E must have the values 0 to N-1 in the order of texts, since the matching index is cast
// directly. With kIncludeTexts, "wiki" matches at 1 and becomes KnowledgeContextInclude::Wiki. The
// comparison is exact, so "Wiki" is refused with the list of accepted texts.
template <class E, std::size_t N>
Read<E> variant(const Json& v, const std::array<std::string_view, N>& texts) {
  if (!v.is_string()) return std::unexpected(platform::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return static_cast<E>(i);
  }
  return std::unexpected(platform::unknown_variant(s, std::vector<std::string_view>(texts.begin(), texts.end())));
}

// The element type comes from the success type of item, so the same function serves plain texts,
// enumerations and whole records. The call inside decltype is never run.
template <class F>
auto list(const Json& v, F&& item) -> Read<std::vector<typename decltype(item(v))::value_type>> {
  using T = typename decltype(item(v))::value_type;
  if (!v.is_array()) return std::unexpected(platform::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The first bad element drops the elements already read, and its error is returned alone. An
    // empty array gives an empty vector.
    auto r = item(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Read<SourceRefInput> source_ref(const Json& v) {
  auto r = read_source_ref_input(v);
  // The path is the one member checked again here, under the same NUL rule as path_text, but with
  // a message that does not repeat the value.
  if (r && has_nul(r->path)) return std::unexpected(std::string("invalid value: a source path with a NUL byte"));
  return r;
}

// T and F are separate so that a plain value can go into an optional field: a std::string read by
// text lands in a std::optional<std::string>. On an error the target keeps its earlier value.
template <class T, class F>
Read<void> assign(T& target, Read<F> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

Read<ProposedDecisionInput> decision(const Json& v) {
  // With every key optional, {} is a valid decision whose three fields are all unset. This differs
  // from a null or absent decision, which leaves the item's decision field itself unset.
  static constexpr std::array<Key, 3> keys{{{"question", Presence::Optional},
                                            {"selected_option_id", Presence::Optional},
                                            {"other_text", Presence::Optional}}};
  ProposedDecisionInput d;
  auto r = read_record(v, "ProposedDecisionInput", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(d.question, text(x));
      case 1: return assign(d.selected_option_id, variant<DecisionOptionId>(x, kOptionTexts));
      default: return assign(d.other_text, text(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

Read<ProposedMemoryInput> memory_input(const Json& v) {
  // The positions are the case numbers below, with the last key handled by the default branch. A
  // key added at the end without its own case would be read as a decision.
  static constexpr std::array<Key, 7> keys{{{"suggested_id", Presence::Optional},
                                            {"kind", Presence::Optional},
                                            {"title", Presence::Required},
                                            {"body", Presence::Required},
                                            {"tags", Presence::Default},
                                            {"source_refs", Presence::Default},
                                            {"decision", Presence::Optional}}};
  ProposedMemoryInput m;
  auto r = read_record(v, "ProposedMemoryInput", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      // Only the id goes through path_text; title and body may contain a NUL as far as this reader
      // is concerned.
      case 0: return assign(m.suggested_id, path_text(x));
      case 1: return assign(m.kind, text(x));
      case 2: return assign(m.title, text(x));
      case 3: return assign(m.body, text(x));
      case 4: return assign(m.tags, list(x, text));
      case 5: return assign(m.source_refs, list(x, source_ref));
      default: return assign(m.decision, decision(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

Read<ProposedWikiPageInput> wiki_input(const Json& v) {
  // page_type is required, so the Concept initializer in the record does not survive a successful
  // read. expected_checksum stays optional for both page and update requests.
  static constexpr std::array<Key, 8> keys{{{"path", Presence::Required},
                                            {"expected_checksum", Presence::Optional},
                                            {"title", Presence::Required},
                                            {"page_type", Presence::Required},
                                            {"body", Presence::Required},
                                            {"tags", Presence::Default},
                                            {"source_refs", Presence::Default},
                                            {"decision", Presence::Optional}}};
  ProposedWikiPageInput p;
  auto r = read_record(v, "ProposedWikiPageInput", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(p.path, path_text(x));
      case 1: return assign(p.expected_checksum, text(x));
      case 2: return assign(p.title, text(x));
      case 3: return assign(p.page_type, variant<WikiPageType>(x, kPageTypeTexts));
      case 4: return assign(p.body, text(x));
      case 5: return assign(p.tags, list(x, text));
      case 6: return assign(p.source_refs, list(x, source_ref));
      default: return assign(p.decision, decision(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

// The six keys of the proposal requests, with the item list under `list_key`.
template <class Request, class Items, class Item>
Read<Request> proposal(const Json& v, std::string_view record, std::string_view list_key, Item&& item,
                       Items Request::*items) {
  // Not static like the other tables, because list_key differs from call to call. The list is
  // required but may be empty: "proposed_memories":[] passes.
  const std::array<Key, 6> keys{{{"title", Presence::Optional},
                                 {"context", Presence::Optional},
                                 {"source_refs", Presence::Default},
                                 {list_key, Presence::Required},
                                 {"request_source", Presence::Optional},
                                 {"default_selection", Presence::Default}}};
  Request req;
  auto r = read_record(v, record, keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(req.title, text(x));
      case 1: return assign(req.context, text(x));
      case 2: return assign(req.source_refs, list(x, source_ref));
      // The member pointer selects the field that takes the items, and item reads one element of
      // it. This is the only place where the two request types differ in how they are filled.
      case 3: return assign(req.*items, list(x, item));
      case 4: return assign(req.request_source, variant<ProposalRequestSource>(x, kSourceTexts));
      default: return assign(req.default_selection, variant<ProposalDefaultSelection>(x, kSelectionTexts));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

// Shared by the requests whose single key is a path; record changes nothing but the type error.
// The callback ignores its index because the table has one entry.
Read<ReadPathRequest> path_request(const Json& v, std::string_view record) {
  static constexpr std::array<Key, 1> keys{{{"path", Presence::Required}}};
  ReadPathRequest req;
  auto r = read_record(v, record, keys, [&](std::size_t, const Json& x) { return assign(req.path, path_text(x)); });
  if (!r) return std::unexpected(r.error());
  return req;
}

}  // namespace

// The argument must be a declared enumerator, as the array is indexed without a range check. The
// same holds for the two functions below.
std::string_view to_string(ProposalRequestSource source) { return kSourceTexts[static_cast<std::size_t>(source)]; }
std::string_view to_string(ProposalDefaultSelection selection) {
  return kSelectionTexts[static_cast<std::size_t>(selection)];
}
std::string_view to_string(KnowledgeContextInclude include) {
  return kIncludeTexts[static_cast<std::size_t>(include)];
}

Read<ReadMemoryRequest> read_memory_request(const Json& v) {
  static constexpr std::array<Key, 1> keys{{{"id", Presence::Required}}};
  ReadMemoryRequest req;
  auto r = read_record(v, "ReadMemoryRequest", keys,
                       [&](std::size_t, const Json& x) { return assign(req.id, path_text(x)); });
  if (!r) return std::unexpected(r.error());
  return req;
}

Read<ReadPathRequest> read_wiki_page_request(const Json& v) { return path_request(v, "ReadWikiPageRequest"); }
Read<ReadPathRequest> read_decision_document_request(const Json& v) {
  return path_request(v, "ReadDecisionDocumentRequest");
}

Read<SearchMemoryRequest> read_search_memory_request(const Json& v) {
  static constexpr std::array<Key, 4> keys{{{"query", Presence::Required},
                                            {"limit", Presence::Optional},
                                            {"tags", Presence::Default},
                                            {"kinds", Presence::Default}}};
  SearchMemoryRequest req;
  auto r = read_record(v, "SearchMemoryRequest", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(req.query, text(x));
      // Any unsigned value is taken, including 0; no upper limit is applied here. An absent or
      // null limit stays unset, so the caller can tell it from 0.
      case 1: return assign(req.limit, integer(x));
      case 2: return assign(req.tags, list(x, text));
      default: return assign(req.kinds, list(x, text));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

Read<SearchWikiRequest> read_search_wiki_request(const Json& v) {
  static constexpr std::array<Key, 4> keys{{{"query", Presence::Required},
                                            {"limit", Presence::Optional},
                                            {"tags", Presence::Default},
                                            {"page_types", Presence::Default}}};
  SearchWikiRequest req;
  auto r = read_record(v, "SearchWikiRequest", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(req.query, text(x));
      case 1: return assign(req.limit, integer(x));
      case 2: return assign(req.tags, list(x, text));
      default:
        // The lambda binds the text table, since list passes its reader the element alone.
        return assign(req.page_types, list(x, [](const Json& e) { return variant<WikiPageType>(e, kPageTypeTexts); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

Read<MemoryContextRequest> read_memory_context_request(const Json& v) {
  static constexpr std::array<Key, 3> keys{
      {{"query", Presence::Required}, {"active_path", Presence::Optional}, {"limit", Presence::Optional}}};
  MemoryContextRequest req;
  auto r = read_record(v, "MemoryContextRequest", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(req.query, text(x));
      // The active path gets the NUL check of path_text, unlike the free-text query.
      case 1: return assign(req.active_path, path_text(x));
      default: return assign(req.limit, integer(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

Read<KnowledgeContextRequest> read_knowledge_context_request(const Json& v) {
  // A missing include leaves the vector empty, the same result as an explicit []. Duplicate
  // entries are kept in request order.
  static constexpr std::array<Key, 4> keys{{{"query", Presence::Required},
                                            {"active_path", Presence::Optional},
                                            {"limit", Presence::Optional},
                                            {"include", Presence::Default}}};
  KnowledgeContextRequest req;
  auto r = read_record(v, "KnowledgeContextRequest", keys, [&](std::size_t i, const Json& x) -> Read<void> {
    switch (i) {
      case 0: return assign(req.query, text(x));
      case 1: return assign(req.active_path, path_text(x));
      case 2: return assign(req.limit, integer(x));
      default:
        return assign(req.include,
                      list(x, [](const Json& e) { return variant<KnowledgeContextInclude>(e, kIncludeTexts); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

Read<CreateDecisionDocumentRequest> read_create_decision_document_request(const Json& v, std::string_view record) {
  // record lets one reader serve both names of this request; it affects the type error for the
  // outer value, not those of nested records.
  return proposal<CreateDecisionDocumentRequest>(v, record, "proposed_memories", memory_input,
                                                 &CreateDecisionDocumentRequest::proposed_memories);
}

Read<WikiProposalRequest> read_wiki_proposal_request(const Json& v, std::string_view list_key) {
  // Any key other than kProposedUpdatesKey gets the page request's name, while list_key itself is
  // still the key the request must contain.
  const auto record = list_key == kProposedUpdatesKey ? "WikiProposeUpdateRequest" : "WikiProposePageRequest";
  return proposal<WikiProposalRequest>(v, record, list_key, wiki_input, &WikiProposalRequest::items);
}

}  // namespace tavo::knowledge
