#pragma once
// The commit body: the JSON document that says what one commit changes, written canonically and
// read strictly.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/base/errors.hpp"

namespace tavo::sync {

struct CommitBodyContentRef {
  std::string object_id, entry_id;
  bool operator==(const CommitBodyContentRef&) const = default;
};

struct CommitBodyUpsert {
  std::string file_id, path, normalized_path, plaintext_hash;
  int64_t size_bytes = 0;
  CommitBodyContentRef content_ref;
  bool operator==(const CommitBodyUpsert&) const = default;
};

struct CommitBodyDelete {
  std::string file_id, path, normalized_path;
  bool operator==(const CommitBodyDelete&) const = default;
};

using CommitBodyFileOp = std::variant<CommitBodyUpsert, CommitBodyDelete>;

struct CommitBodyPackRef {
  std::string pack_ref, object_id, pack_kind;
  uint64_t shard_index = 0, entry_count = 0;
  bool operator==(const CommitBodyPackRef&) const = default;
};

struct CommitBody {
  std::string format = "tavo.sync.commit-body";
  uint8_t version = 1;
  std::string commit_id, commit_kind;
  std::vector<std::string> parent_commit_ids;
  std::string tree_id;
  std::vector<CommitBodyFileOp> changes;
  std::vector<CommitBodyPackRef> packs;
  bool operator==(const CommitBody&) const = default;
};

std::string write_commit_body(const CommitBody& body);
// The same with the change list already written (commit_body_changes_json of body.changes).
std::string write_commit_body(const CommitBody& body, std::string_view changes_json);
// The JSON array of the changes, each as the commit body writes it.
std::string commit_body_changes_json(std::span<const CommitBodyFileOp> changes);
// One change in the form it takes inside the body.
std::string write_commit_body_file_op(const CommitBodyFileOp& op);
void append_commit_body_file_op(std::string& out, const CommitBodyFileOp& op);
SyncResult<CommitBody> read_commit_body(std::string_view bytes);

}  // namespace tavo::sync
