/*
 * Converts a CommitBody to JSON text and back. The writers append members in a fixed order to one
 * string, and the changes array can be built on its own and spliced into the body. Reading moves
 * one Reader over the input, and the first failure goes back up through SyncResult, so a caller
 * gets a whole value or an error. File operations need two steps, because the "op" value decides
 * which other members are required: offsets are recorded first, then decode_op seeks back to them.
 */
#include "sync/format/commit_body.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "sync/keys/crypto.hpp"
#include "sync/base/json_read.hpp"

namespace tavo::sync {

namespace {

// Appends k without escaping, so it must be a name that needs none. Pass first = true right after
// an opening brace; otherwise a comma is written before the member.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}
void text(std::string& out, std::string_view k, std::string_view v, bool first = false) {
  key(out, k, first);
  append_json_string(out, v);
}

// Each opening literal already holds the "op" member, so the members after it take their leading
// comma from key().
void write_op(std::string& out, const CommitBodyFileOp& op) {
  if (const auto* u = std::get_if<CommitBodyUpsert>(&op)) {
    out += "{\"op\":\"upsert_file\"";
    text(out, "file_id", u->file_id);
    text(out, "path", u->path);
    text(out, "normalized_path", u->normalized_path);
    text(out, "plaintext_hash", u->plaintext_hash);
    key(out, "size_bytes");
    out += fmt::format("{}", u->size_bytes);
    key(out, "content_ref");
    out += '{';
    // The nested object starts its own member list, so its first member must go without a comma.
    text(out, "objectId", u->content_ref.object_id, true);
    text(out, "entryId", u->content_ref.entry_id);
    // Closes content_ref and then the operation itself.
    out += "}}";
  } else {
    const auto& d = std::get<CommitBodyDelete>(op);
    out += "{\"op\":\"delete_file\"";
    text(out, "file_id", d.file_id);
    text(out, "path", d.path);
    text(out, "normalized_path", d.normalized_path);
    out += '}';
  }
}

using json_read::Reader;

// Assigns out only on success; a failed read leaves the old value in place.
SyncResult<void> set_text(Reader& r, std::string& out) {
  auto v = r.string();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

SyncResult<CommitBodyContentRef> read_content_ref(Reader& r) {
  static constexpr std::string_view kNames[] = {"objectId", "entryId"};
  CommitBodyContentRef ref;
  // The callback's i is a position in kNames, so reordering the names means changing the callback
  // too.
  auto res = r.record(kNames, "CommitBodyContentRef", true,
                      [&](size_t i) { return set_text(r, i == 0 ? ref.object_id : ref.entry_id); });
  if (!res) return std::unexpected(res.error());
  return ref;
}

SyncResult<CommitBodyPackRef> read_pack_ref(Reader& r) {
  static constexpr std::string_view kNames[] = {"packRef", "objectId", "packKind", "shardIndex", "entryCount"};
  CommitBodyPackRef p;
  auto res = r.record(kNames, "CommitBodyPackRef", true, [&](size_t i) -> SyncResult<void> {
    switch (i) {
      case 0: return set_text(r, p.pack_ref);
      case 1: return set_text(r, p.object_id);
      case 2: return set_text(r, p.pack_kind);
      // Positions 3 and 4 share this branch because both are u64. A name added to kNames needs its
      // own case, or its value would land in entry_count.
      default: {
        auto v = r.u64();
        if (!v) return std::unexpected(v.error());
        (i == 3 ? p.shard_index : p.entry_count) = *v;
        return {};
      }
    }
  });
  if (!res) return std::unexpected(res.error());
  return p;
}

// Fields of both variants; "op" may come anywhere, so member positions are kept until the
// object ends and then read by the variant's rules.
constexpr std::array<std::string_view, 7> kOpFields = {"op",           "file_id",       "path",       "normalized_path",
                                                       "plaintext_hash", "size_bytes", "content_ref"};
constexpr std::string_view kVariants = "expected `upsert_file` or `delete_file`";

// Reads the values whose offsets are in at, indexed like kOpFields; end is the offset just past
// the operation. On success the reader is left at end, ready for whatever follows the operation.
SyncResult<CommitBodyFileOp> decode_op(Reader& r, std::string_view op, size_t op_at,
                                       const std::array<std::optional<size_t>, 7>& at, size_t end) {
  bool upsert = op == "upsert_file";
  if (!upsert && op != "delete_file")
    return std::unexpected(r.error_at(fmt::format("unknown variant `{}`, {}", op, kVariants), op_at));
  // The fields of delete_file are the first four of kOpFields, so a count is enough to select a
  // variant's fields. That order must be kept.
  size_t count = upsert ? 7 : 4;
  // Starts at 1 because op is already decoded, and the array form never fills at[0]. Passing this
  // loop is what makes the later *at[i] dereferences valid.
  for (size_t i = 1; i < count; ++i)
    if (!at[i]) return std::unexpected(r.error_at(fmt::format("missing field `{}`", kOpFields[i]), end));
  auto read_text = [&](size_t i, std::string& out) -> SyncResult<void> {
    r.seek(*at[i]);
    return set_text(r, out);
  };
  if (!upsert) {
    CommitBodyDelete d;
    if (auto x = read_text(1, d.file_id); !x) return std::unexpected(x.error());
    if (auto x = read_text(2, d.path); !x) return std::unexpected(x.error());
    if (auto x = read_text(3, d.normalized_path); !x) return std::unexpected(x.error());
    // Members may have been visited out of input order, so the reader must be put back behind the
    // operation before the caller goes on.
    r.seek(end);
    return d;
  }
  CommitBodyUpsert u;
  if (auto x = read_text(1, u.file_id); !x) return std::unexpected(x.error());
  if (auto x = read_text(2, u.path); !x) return std::unexpected(x.error());
  if (auto x = read_text(3, u.normalized_path); !x) return std::unexpected(x.error());
  if (auto x = read_text(4, u.plaintext_hash); !x) return std::unexpected(x.error());
  r.seek(*at[5]);
  auto size = r.i64();
  if (!size) return std::unexpected(size.error());
  u.size_bytes = *size;
  r.seek(*at[6]);
  auto ref = read_content_ref(r);
  if (!ref) return std::unexpected(ref.error());
  u.content_ref = std::move(*ref);
  r.seek(end);
  return u;
}

SyncResult<CommitBodyFileOp> read_op(Reader& r) {
  r.skip_ws();
  std::array<std::optional<size_t>, 7> at{};
  if (r.peek() == '[') {
    // Array form: the "op" value first, then the variant's fields in order.
    std::string op;
    size_t op_at = 0, index = 0;
    auto res = r.array([&]() -> SyncResult<void> {
      r.skip_ws();
      if (index == 0) {
        op_at = r.offset();
        if (auto x = set_text(r, op); !x) return x;
      } else if (index < at.size()) {
        // Only the offset is kept here. For ["delete_file","f1","A.txt","a.txt"], slots 1 to 3 are
        // filled and index ends at 4.
        at[index] = r.offset();
        if (auto x = r.skip_value(); !x) return x;
      } else {
        return std::unexpected(r.error("invalid length, expected fewer elements in array"));
      }
      ++index;
      return {};
    });
    if (!res) return std::unexpected(res.error());
    if (index == 0) return std::unexpected(r.error("invalid length 0, expected tuple variant"));
    size_t end = r.offset();
    // The callback's limit is seven elements, which fits upsert_file; delete_file has a tighter
    // one of four, tag included.
    if (op == "delete_file" && index > 4) return std::unexpected(r.error("invalid length, expected fewer elements in array"));
    return decode_op(r, op, op_at, at, end);
  }
  // Object form: one pass records where each known member's value starts.
  std::array<std::optional<size_t>, 7> dup{};
  auto res = r.object(
      [&](const std::string& k) -> SyncResult<void> {
        for (size_t i = 0; i < kOpFields.size(); ++i)
          if (kOpFields[i] == k) {
            r.skip_ws();
            if (at[i]) {
              // Keeps the first repeat only, so the error points at the second occurrence of the
              // member.
              if (!dup[i]) dup[i] = r.offset();
            } else {
              at[i] = r.offset();
            }
          }
        // Runs for known and unknown members alike, so unknown ones are ignored and the reader
        // always moves past the value.
        return r.skip_value();
      },
      "internally tagged enum CommitBodyFileOp");
  if (!res) return std::unexpected(res.error());
  size_t end = r.offset();
  // A repeated or absent tag is reported before anything else, since without one clear tag the
  // variant's field list can't be chosen.
  if (dup[0]) return std::unexpected(r.error_at("duplicate field `op`", *dup[0]));
  if (!at[0]) return std::unexpected(r.error_at("missing field `op`", end));
  r.seek(*at[0]);
  size_t op_at = r.offset();
  std::string op;
  if (auto x = set_text(r, op); !x) return std::unexpected(x.error());
  // Repeats matter only among the chosen variant's fields: two "path" members fail a delete_file,
  // two "size_bytes" members don't. An unknown op gives 1, which skips the loop and lets decode_op
  // report the variant.
  size_t count = op == "upsert_file" ? 7 : op == "delete_file" ? 4 : 1;
  for (size_t i = 1; i < count; ++i)
    if (dup[i]) return std::unexpected(r.error_at(fmt::format("duplicate field `{}`", kOpFields[i]), *dup[i]));
  return decode_op(r, op, op_at, at, end);
}

// Keeps input order; an empty array gives an empty vector.
SyncResult<std::vector<std::string>> read_texts(Reader& r) {
  std::vector<std::string> out;
  auto res = r.array([&]() -> SyncResult<void> {
    auto v = r.string();
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!res) return std::unexpected(res.error());
  return out;
}

}  // namespace

void append_commit_body_file_op(std::string& out, const CommitBodyFileOp& op) { write_op(out, op); }

std::string write_commit_body_file_op(const CommitBodyFileOp& op) {
  std::string out;
  write_op(out, op);
  return out;
}

std::string commit_body_changes_json(std::span<const CommitBodyFileOp> changes) {
  std::string out;
  // The 320 bytes per operation are an estimate, not a limit: ten changes reserve 3202 bytes, and
  // the string grows if they need more.
  out.reserve(2 + changes.size() * 320);
  out += '[';
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ',';
    write_op(out, changes[i]);
  }
  out += ']';
  return out;
}

std::string write_commit_body(const CommitBody& b) { return write_commit_body(b, commit_body_changes_json(b.changes)); }

// Inserts changes_json verbatim and never looks at b.changes, so the caller must pass a complete
// JSON array that matches the body, such as the result of commit_body_changes_json.
std::string write_commit_body(const CommitBody& b, std::string_view changes_json) {
  std::string out;
  out.reserve(1024 + changes_json.size() + b.packs.size() * 200);
  out += "{";
  text(out, "format", b.format, true);
  key(out, "version");
  out += fmt::format("{}", b.version);
  text(out, "commitId", b.commit_id);
  text(out, "commitKind", b.commit_kind);
  key(out, "parentCommitIds");
  out += '[';
  for (size_t i = 0; i < b.parent_commit_ids.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, b.parent_commit_ids[i]);
  }
  out += ']';
  text(out, "treeId", b.tree_id);
  key(out, "changes");
  out += changes_json;
  key(out, "packs");
  out += '[';
  for (size_t i = 0; i < b.packs.size(); ++i) {
    const auto& p = b.packs[i];
    if (i) out += ',';
    out += '{';
    text(out, "packRef", p.pack_ref, true);
    text(out, "objectId", p.object_id);
    text(out, "packKind", p.pack_kind);
    // In the format string the final doubled brace prints one, which closes the pack: shard 2 with
    // 40 entries gives ,"shardIndex":2,"entryCount":40}.
    out += fmt::format(",\"shardIndex\":{},\"entryCount\":{}}}", p.shard_index, p.entry_count);
  }
  out += "]}";
  return out;
}

}  // namespace tavo::sync

namespace tavo::sync {

SyncResult<CommitBody> read_commit_body(std::string_view bytes) {
  static constexpr std::string_view kNames[] = {"format", "version",  "commitId", "commitKind",
                                                "parentCommitIds", "treeId", "changes", "packs"};
  Reader r(bytes);
  CommitBody b;
  // Cases follow the order of kNames, with packs as the default, so a new name needs a case of its
  // own.
  auto res = r.record(kNames, "CommitBody", true, [&](size_t i) -> SyncResult<void> {
    switch (i) {
      case 0: return set_text(r, b.format);
      case 1: {
        auto v = r.u8();
        if (!v) return std::unexpected(v.error());
        b.version = *v;
        return {};
      }
      case 2: return set_text(r, b.commit_id);
      case 3: return set_text(r, b.commit_kind);
      case 4: {
        auto v = read_texts(r);
        if (!v) return std::unexpected(v.error());
        b.parent_commit_ids = std::move(*v);
        return {};
      }
      case 5: return set_text(r, b.tree_id);
      case 6:
        // Relies on read_op leaving the reader just past each operation, so that the array can
        // continue with the next element.
        return r.array([&]() -> SyncResult<void> {
          auto op = read_op(r);
          if (!op) return std::unexpected(op.error());
          b.changes.push_back(std::move(*op));
          return {};
        });
      default:
        return r.array([&]() -> SyncResult<void> {
          auto p = read_pack_ref(r);
          if (!p) return std::unexpected(p.error());
          b.packs.push_back(std::move(*p));
          return {};
        });
    }
  });
  if (!res) return std::unexpected(res.error());
  // Runs once the record has been read; an error here fails the whole read even though b is
  // already filled.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return b;
}

}  // namespace tavo::sync
