/*
 * Turns commit kinds into text and service numbers; the way back from a number searches the
 * forward mapping, so the two directions cannot disagree.
 */
#include "sync/engine/commit_kind.hpp"

namespace tavo::sync {

using client::SyncCommitKind;

std::string_view commit_kind_text(CommitKind kind) {
  switch (kind) {
    case CommitKind::Checkpoint: return "checkpoint";
    case CommitKind::Incremental: return "incremental";
    case CommitKind::Merge: return "merge";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "incremental";
}

client::SyncCommitKind commit_kind_number(CommitKind kind) {
  switch (kind) {
    case CommitKind::Checkpoint: return SyncCommitKind::SYNC_COMMIT_KIND_CHECKPOINT;
    case CommitKind::Incremental: return SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL;
    case CommitKind::Merge: return SyncCommitKind::SYNC_COMMIT_KIND_MERGE;
  }
  return SyncCommitKind::SYNC_COMMIT_KIND_UNSPECIFIED;
}

SyncResult<std::string> commit_kind_text(SyncCommitKind kind) {
  // A new kind must be added here too, or its number is refused as unsupported.
  for (CommitKind k : {CommitKind::Checkpoint, CommitKind::Incremental, CommitKind::Merge})
    if (commit_kind_number(k) == kind) return std::string(commit_kind_text(k));
  return std::unexpected(SyncError::invalid_argument("unsupported sync commit kind"));
}

}  // namespace tavo::sync
