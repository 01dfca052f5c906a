#pragma once
// What a tree is: its entries, the canonical text of them that its id is computed over, and that
// text kept with its entries so that the tree of a commit made from another one and a few changes
// is written from the text of the other one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::sync {

// `commit_id` is the commit whose pack carries the content (stored as content_commit_id).
struct SyncTreeEntryRecord {
  std::string commit_id, file_id, normalized_path;
  std::optional<std::string> plaintext_hash, content_object_id, pack_entry_id;
  std::string kind;
  bool operator==(const SyncTreeEntryRecord&) const = default;
};

// The JSON array of the entries' canonical form, in the order given. With `ends`, the offset
// just past each entry's object in the text, in that order.
std::string tree_entries_json(std::span<const SyncTreeEntryRecord> entries, std::vector<size_t>* ends = nullptr);
std::string tree_entries_json(std::span<const SyncTreeEntryRecord* const> entries,
                              std::vector<size_t>* ends = nullptr);

// A tree in the order of its text (by normalized path, no two entries alike), with that text and
// the end of each entry's object in it: the tree of a commit made from another one and a few
// changes copies the text of the entries it keeps instead of writing it again.
struct TreeText {
  std::vector<SyncTreeEntryRecord> entries;  // by normalized path
  std::vector<uint32_t> by_file_id;          // indexes into entries, in file id order
  std::string json;
  std::vector<size_t> ends;
};
using SharedTreeText = std::shared_ptr<const TreeText>;
// A tree text to share; made as a non-const object, so that the one owner left of it may take its
// entries (see tree_text_from).
inline SharedTreeText share_tree_text(TreeText text) { return std::make_shared<TreeText>(std::move(text)); }
// The tree text of entries in text order with their text and its ends; none when two entries
// share a normalized path or one's file id, or they are not in that order.
std::optional<TreeText> tree_text_of(std::vector<SyncTreeEntryRecord> entries, std::string json,
                                     std::vector<size_t> ends);
// tree_text_of copies of `entries` (in text order, each one of `base`'s or another), its order by
// file id merged from the base's instead of sorted anew. With `spent` (the base itself, which
// nothing else holds any more), the base's entries are moved instead of copied, and the base is
// left unusable whatever the outcome.
std::optional<TreeText> tree_text_from(const TreeText& base, std::span<const SyncTreeEntryRecord* const> entries,
                                       std::string json, std::vector<size_t> ends, TreeText* spent = nullptr);
// A tree made of `base` and `changes` (by file id, each once, in file id order: the entry now, or
// none for a removed one), as tree_entries_json of its entries in text order would write it:
// its entries in that order (into `base` and `changes`), its text and the text's ends. None when
// an entry added would share its normalized path with another one: such a tree is made the long way.
struct SplicedTree {
  std::vector<const SyncTreeEntryRecord*> entries;
  std::string json;
  std::vector<size_t> ends;
  // What differs from the base: the entries added or replaced, and the base's entries removed.
  std::vector<const SyncTreeEntryRecord*> changed, removed;
};
using TreeChange = std::pair<std::string_view, const SyncTreeEntryRecord*>;
std::optional<SplicedTree> splice_tree_text(const TreeText& base, std::span<const TreeChange> changes);
// "tree_" and 32 hex digits of BLAKE3 of tree_entries_json.
std::string tree_id_for_entries(std::span<const SyncTreeEntryRecord> entries);
// The same id from text tree_entries_json already made.
std::string tree_id_for_json(std::string_view tree_json);

}  // namespace tavo::sync
