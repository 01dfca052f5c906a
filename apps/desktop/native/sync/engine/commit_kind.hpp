#pragma once
// The three kinds of commit: their text in commit bodies and identities, and the service's number
// for each, in one table both ways.
#include <string>
#include <string_view>

#include "sync/base/errors.hpp"
#include "sync/client/client.hpp"

namespace tavo::sync {

enum class CommitKind { Checkpoint, Incremental, Merge };

// "checkpoint", "incremental", "merge".
std::string_view commit_kind_text(CommitKind kind);
// The service's enumeration: checkpoint 3, incremental 1, merge 2.
client::SyncCommitKind commit_kind_number(CommitKind kind);
// The text of the kind the service numbers so; another number is "unsupported sync commit kind".
SyncResult<std::string> commit_kind_text(client::SyncCommitKind kind);

}  // namespace tavo::sync
