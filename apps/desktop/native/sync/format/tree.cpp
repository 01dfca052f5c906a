/*
 * Writes the canonical JSON text of a tree, derives the tree's id from a hash of that text, and
 * makes a changed tree's text by copying runs of an earlier one. Entries are kept in path order
 * beside their text, the end offset of each entry's object and an index in file id order: lookups
 * by id use the index, cuts in the text use the offsets. splice_tree_text yields entries, text and
 * offsets in the form tree_text_from takes to build the next base. Spliced text must equal freshly
 * written text byte for byte, since the id covers the bytes.
 */
#include "sync/format/tree.hpp"

#include <algorithm>

#include "sync/base/types.hpp"
#include "sync/keys/crypto.hpp"

namespace tavo::sync {

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) append_json_string(out, *v);
  else out += "null";
}

// The member names, their order and the null for an absent optional all go into the hashed text,
// so changing one gives existing trees new ids. commit_id is left out: entries that differ in it
// alone write the same text.
void append_entry_json(std::string& out, const SyncTreeEntryRecord& e) {
  out += "{\"fileId\":";
  append_json_string(out, e.file_id);
  out += ",\"normalizedPath\":";
  append_json_string(out, e.normalized_path);
  out += ",\"plaintextHash\":";
  append_optional_text(out, e.plaintext_hash);
  out += ",\"contentObjectId\":";
  append_optional_text(out, e.content_object_id);
  out += ",\"packEntryId\":";
  append_optional_text(out, e.pack_entry_id);
  out += ",\"kind\":";
  append_json_string(out, e.kind);
  out += '}';
}

// 95 is the fixed part: 87 bytes of member names with their punctuation, 6 quotes around the three
// plain strings, the closing brace and one comma. An optional adds its length and 2 quotes, or 4
// for null. A file id of 2 bytes, a path of 4, three nulls and a kind of 4 make 95 + 2 + 4 + 12 +
// 4 = 117.
size_t entry_json_size(const SyncTreeEntryRecord& e) {
  auto text = [](const std::optional<std::string>& v) { return v ? v->size() + 2 : 4; };
  return 95 + e.file_id.size() + e.normalized_path.size() + text(e.plaintext_hash) + text(e.content_object_id) +
         text(e.pack_entry_id) + e.kind.size();
}

template <class Entries, class Deref>
std::string entries_json(const Entries& entries, Deref deref, std::vector<size_t>* ends) {
  // Sized for the whole text unless a field needs escapes: a large tree's text is not copied
  // into a buffer twice its size on the way.
  size_t size = 2;
  for (size_t i = 0; i < entries.size(); ++i) size += entry_json_size(deref(entries[i]));
  std::string out;
  out.reserve(size);
  if (ends) {
    ends->clear();
    ends->reserve(entries.size());
  }
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    append_entry_json(out, deref(entries[i]));
    // Taken after the closing brace and before the next comma, so entry i + 1 starts at ends[i] +
    // 1. The first entry starts at 1, after the bracket.
    if (ends) ends->push_back(out.size());
  }
  out += ']';
  return out;
}

}  // namespace

std::string tree_entries_json(std::span<const SyncTreeEntryRecord> entries, std::vector<size_t>* ends) {
  return entries_json(
      entries, [](const SyncTreeEntryRecord& e) -> const SyncTreeEntryRecord& { return e; }, ends);
}

std::string tree_entries_json(std::span<const SyncTreeEntryRecord* const> entries, std::vector<size_t>* ends) {
  return entries_json(
      entries, [](const SyncTreeEntryRecord* e) -> const SyncTreeEntryRecord& { return *e; }, ends);
}

std::optional<TreeText> tree_text_of(std::vector<SyncTreeEntryRecord> entries, std::string json,
                                     std::vector<size_t> ends) {
  if (ends.size() != entries.size()) return std::nullopt;
  // The strict comparison refuses a wrong order and two equal paths in one test.
  for (size_t i = 1; i < entries.size(); ++i)
    if (!(entries[i - 1].normalized_path < entries[i].normalized_path)) return std::nullopt;
  TreeText out;
  out.by_file_id.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) out.by_file_id[i] = static_cast<uint32_t>(i);
  std::sort(out.by_file_id.begin(), out.by_file_id.end(),
            [&](uint32_t a, uint32_t b) { return entries[a].file_id < entries[b].file_id; });
  // Equal file ids stand side by side after the sort, so comparing neighbours is enough to find
  // them.
  for (size_t i = 1; i < out.by_file_id.size(); ++i)
    if (entries[out.by_file_id[i - 1]].file_id == entries[out.by_file_id[i]].file_id) return std::nullopt;
  out.entries = std::move(entries);
  out.json = std::move(json);
  out.ends = std::move(ends);
  return out;
}

std::optional<TreeText> tree_text_from(const TreeText& base, std::span<const SyncTreeEntryRecord* const> entries,
                                       std::string json, std::vector<size_t> ends, TreeText* spent) {
  if (ends.size() != entries.size()) return std::nullopt;
  // The address range [first, first + based) tells the base's entries from others. Moving the
  // vector below hands over the same buffer, so these addresses can still be compared afterwards.
  const SyncTreeEntryRecord* first = base.entries.data();
  const size_t based = base.entries.size();
  // A spent base whose entries all stay in their places, each itself or one of its path and file
  // id in its stead (a changed note), is the new text with those entries put in.
  if (spent && entries.size() == based) {
    bool in_place = true;
    for (size_t i = 0; in_place && i < based; ++i) {
      const SyncTreeEntryRecord* e = entries[i];
      in_place = e == first + i || ((e < first || e >= first + based) && e->file_id == first[i].file_id &&
                                    e->normalized_path == first[i].normalized_path);
    }
    // Paths and file ids are those of the base at each position, so both of its orders still hold
    // and by_file_id is taken over without a sort or a check.
    if (in_place) {
      TreeText out;
      out.entries = std::move(spent->entries);
      for (size_t i = 0; i < based; ++i)
        if (entries[i] != first + i) out.entries[i] = *entries[i];
      out.by_file_id = std::move(spent->by_file_id);
      out.json = std::move(json);
      out.ends = std::move(ends);
      return out;
    }
  }
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> now_at(based, kNone);  // where each base entry kept is now
  std::vector<uint32_t> others;                // the entries not of the base, by their index
  TreeText out;
  out.entries.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const SyncTreeEntryRecord* e = entries[i];
    // Against the entry as taken: an entry of a spent base may have been moved already.
    if (i > 0 && !(out.entries.back().normalized_path < e->normalized_path)) return std::nullopt;
    const bool of_base = e >= first && e < first + based;
    if (of_base) now_at[static_cast<size_t>(e - first)] = static_cast<uint32_t>(i);
    else others.push_back(static_cast<uint32_t>(i));
    if (of_base && spent) out.entries.push_back(std::move(spent->entries[static_cast<size_t>(e - first)]));
    else out.entries.push_back(*e);
  }
  auto id_of = [&](uint32_t i) -> const std::string& { return out.entries[i].file_id; };
  std::sort(others.begin(), others.end(), [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); });
  out.by_file_id.reserve(entries.size());
  // Merges two lists that are both in file id order: the base's kept entries, renumbered through
  // now_at, and the others. With base ids a, c, e, where c is dropped and d is new, the walk puts
  // a, skips c, then puts d before e.
  size_t k = 0;
  for (uint32_t j : base.by_file_id) {
    if (now_at[j] == kNone) continue;
    for (; k < others.size() && id_of(others[k]) < id_of(now_at[j]); ++k) out.by_file_id.push_back(others[k]);
    out.by_file_id.push_back(now_at[j]);
  }
  for (; k < others.size(); ++k) out.by_file_id.push_back(others[k]);
  if (out.by_file_id.size() != entries.size()) return std::nullopt;  // a base entry listed twice
  // For equal ids the merge puts the base's entry first and the other right behind it, so a file
  // id used twice shows up between neighbours here.
  for (size_t i = 1; i < out.by_file_id.size(); ++i)
    if (!(id_of(out.by_file_id[i - 1]) < id_of(out.by_file_id[i]))) return std::nullopt;
  out.json = std::move(json);
  out.ends = std::move(ends);
  return out;
}

std::optional<SplicedTree> splice_tree_text(const TreeText& base, std::span<const TreeChange> changes) {
  const auto& entries = base.entries;
  // The base entries the changes replace or remove, and the entries they add, in text order.
  std::vector<size_t> gone;
  std::vector<const SyncTreeEntryRecord*> added;
  for (const auto& [id, entry] : changes) {
    // An id the base does not have adds nothing to gone: the change is then a plain addition, or
    // has no effect if it is a removal.
    auto at = std::lower_bound(base.by_file_id.begin(), base.by_file_id.end(), id,
                               [&](uint32_t i, std::string_view v) { return entries[i].file_id < v; });
    if (at != base.by_file_id.end() && entries[*at].file_id == id) gone.push_back(*at);
    if (entry) added.push_back(entry);
  }
  std::sort(gone.begin(), gone.end());
  std::sort(added.begin(), added.end(),
            [](const auto* a, const auto* b) { return a->normalized_path < b->normalized_path; });
  SplicedTree out;
  // changed is in path order, while removed follows the order of the changes.
  out.changed = added;
  for (const auto& [id, entry] : changes)
    if (!entry) {
      auto at = std::lower_bound(base.by_file_id.begin(), base.by_file_id.end(), id,
                                 [&](uint32_t i, std::string_view v) { return entries[i].file_id < v; });
      if (at != base.by_file_id.end() && entries[*at].file_id == id) out.removed.push_back(&entries[*at]);
    }
  // Catches two added entries at one path; a clash with a base entry that stays is found in the
  // main loop below.
  for (size_t i = 1; i < added.size(); ++i)
    if (added[i - 1]->normalized_path == added[i]->normalized_path) return std::nullopt;
  const size_t count = entries.size() - gone.size() + added.size();
  out.entries.reserve(count);
  out.ends.reserve(count);
  // Counts the whole base text, including what is gone, plus each added entry, so without escapes
  // the text fits and is not moved while it grows.
  size_t size = base.json.size() + added.size();
  for (const auto* e : added) size += entry_json_size(*e);
  out.json.reserve(size);
  out.json += '[';
  auto start_of = [&](size_t i) { return i == 0 ? size_t{1} : base.ends[i - 1] + 1; };
  // Base entries [from, to) go over as one piece of text; none of them is gone.
  auto copy_run = [&](size_t from, size_t to) {
    if (from >= to) return;
    if (out.entries.size()) out.json += ',';
    // Taken after the comma and before the append, as both change the size. The value wraps when
    // the new text is shorter than the base's up to this point, and the addition below wraps it
    // back: with the new text at 61 and the run starting at 101, an end of 200 becomes 160.
    const size_t shift = out.json.size() - start_of(from);
    out.json.append(base.json, start_of(from), base.ends[to - 1] - start_of(from));
    for (size_t i = from; i < to; ++i) {
      out.entries.push_back(&entries[i]);
      out.ends.push_back(base.ends[i] + shift);
    }
  };
  // b is the next base entry not yet dealt with, g the next position in gone. With base paths p,
  // q, r, s and r replaced, at is 2: p and q are copied as one piece, the old r is skipped (b = 3,
  // g = 1), the new r is written, and s is copied after the loop.
  size_t b = 0, g = 0;
  for (const auto* e : added) {
    // The base entries before it, less those gone; one at its path that stays makes two alike.
    const auto at = static_cast<size_t>(
        std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(b), entries.end(), e->normalized_path,
                         [](const SyncTreeEntryRecord& x, const std::string& v) { return x.normalized_path < v; }) -
        entries.begin());
    for (; g < gone.size() && gone[g] < at; ++g) {
      copy_run(b, gone[g]);
      b = gone[g] + 1;
    }
    copy_run(b, at);
    b = std::max(b, at);
    if (b < entries.size() && entries[b].normalized_path == e->normalized_path) {
      if (g < gone.size() && gone[g] == b) {
        ++b;
        ++g;
      } else {
        return std::nullopt;
      }
    }
    if (out.entries.size()) out.json += ',';
    append_entry_json(out.json, *e);
    out.entries.push_back(e);
    out.ends.push_back(out.json.size());
  }
  // Entries gone after the last added one are cut out here; when the changes are all removals,
  // this loop does all the cutting.
  for (; g < gone.size(); ++g) {
    copy_run(b, gone[g]);
    b = gone[g] + 1;
  }
  copy_run(b, entries.size());
  out.json += ']';
  return out;
}


std::string tree_id_for_entries(std::span<const SyncTreeEntryRecord> entries) {
  return tree_id_for_json(tree_entries_json(entries));
}

// The text is hashed exactly as given, so it has to be in the form tree_entries_json writes, with
// no change of spacing or order. The 32 hex digits keep 128 bits of the hash.
std::string tree_id_for_json(std::string_view tree_json) { return "tree_" + blake3_hex(tree_json).substr(0, 32); }

}  // namespace tavo::sync
