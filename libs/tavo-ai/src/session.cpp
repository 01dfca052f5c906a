/*
 * Holds the live state of one chat session: its run, pending approvals, the last known checksum
 * per path, mode, editor context and history. A run lasts from start_run to complete_run, and
 * cancel reaches it through a shared stop source. Approvals travel over one-shot channels keyed by
 * call id. Each group of state has its own mutex and no method holds two at once, so there is no
 * lock order to keep.
 */
#include "tavo_ai/session.hpp"

#include <blake3.h>

#include <array>
#include <random>

namespace tavo_ai::session {

std::string new_uuid_v4() {
  // One generator per thread needs no lock; it is seeded once, on the thread's first call.
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<uint8_t, 16> b;
  const uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  // The version goes into the high half of byte 6 (0xab becomes 0x4b) and the variant into the top
  // two bits of byte 8 (0xff becomes 0xbf).
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * BLAKE3_OUT_LEN);
  for (uint8_t c : out) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

SessionRuntime::SessionRuntime(ChatMode mode) : id_(new_uuid_v4()), mode_(mode) {}

std::expected<std::stop_source, AiError> SessionRuntime::start_run() {
  std::lock_guard lk(control_mu_);
  // A run that waits for approval or applies a mutation also blocks a second one.
  if (run_state_ != SessionRunState::Idle) return std::unexpected(AiError::already_running());
  std::stop_source src;
  run_state_ = SessionRunState::Running;
  // The copy shares its stop state with the returned source, so cancel reaches the run.
  token_ = src;
  cancel_requested_ = false;
  return src;
}

bool SessionRuntime::complete_run() {
  std::lock_guard lk(control_mu_);
  run_state_ = SessionRunState::Idle;
  token_.reset();
  return std::exchange(cancel_requested_, false);
}

// During an apply the token stays and the request is noted for complete_run. Otherwise the token
// is given up, so a later cancel finds none and complete_run returns false. request_stop runs stop
// callbacks on this thread with control_mu_ held, so they must not call back into run control.
void SessionRuntime::cancel() {
  std::lock_guard lk(control_mu_);
  if (run_state_ == SessionRunState::ApplyingMutation) {
    cancel_requested_ = true;
    if (token_) token_->request_stop();
    return;
  }
  if (token_) {
    auto t = std::move(*token_);
    token_.reset();
    t.request_stop();
  }
}

SessionRunState SessionRuntime::run_state() const {
  std::lock_guard lk(control_mu_);
  return run_state_;
}

void SessionRuntime::set_run_state(SessionRunState s) {
  std::lock_guard lk(control_mu_);
  run_state_ = s;
}

tavo::OneShotReceiver<ApprovalDecision> SessionRuntime::begin_awaiting_approval(const std::string& call_id) {
  auto [tx, rx] = tavo::oneshot<ApprovalDecision>();
  {
    // Declared before the lock, so a sender replaced under the same call id is destroyed after the
    // unlock; its waiter then sees Closed.
    tavo::OneShotSender<ApprovalDecision> replaced;
    std::lock_guard lk(approvals_mu_);
    auto& slot = approvals_[call_id];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  // Comes after the sender is stored, so the approval can be resolved by the time the state
  // changes.
  set_run_state(SessionRunState::AwaitingApproval);
  return std::move(rx);
}

std::expected<void, AiError> SessionRuntime::resolve_approval(const std::string& call_id, bool approved) {
  tavo::OneShotSender<ApprovalDecision> tx;
  {
    std::lock_guard lk(approvals_mu_);
    auto it = approvals_.find(call_id);
    if (it == approvals_.end()) return std::unexpected(AiError::approval_not_found());
    tx = std::move(it->second);
    // Removed before the send, so a request can be answered once; if the waiter is gone, the send
    // fails and the entry is still gone.
    approvals_.erase(it);
  }
  if (!tx.send(approved ? ApprovalDecision::Approved : ApprovalDecision::Rejected))
    return std::unexpected(AiError::approval_not_found());
  return {};
}

void SessionRuntime::clear_approval(const std::string& call_id) {
  tavo::OneShotSender<ApprovalDecision> tx;
  std::lock_guard lk(approvals_mu_);
  if (auto it = approvals_.find(call_id); it != approvals_.end()) {
    tx = std::move(it->second);
    approvals_.erase(it);
  }
}

void SessionRuntime::remember_path_snapshot(const std::string& path, std::string checksum, PathSnapshotKind kind) {
  std::lock_guard lk(snapshots_mu_);
  snapshots_.insert_or_assign(path, PathSnapshot{std::move(checksum), kind});
}

std::optional<PathSnapshot> SessionRuntime::path_snapshot(const std::string& path) const {
  std::lock_guard lk(snapshots_mu_);
  auto it = snapshots_.find(path);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

void SessionRuntime::apply_successful_mutation(const std::vector<mutation::MutationOp>& ops) {
  using namespace mutation;
  std::lock_guard lk(snapshots_mu_);
  for (const auto& op : ops) {
    if (auto* o = std::get_if<CreateFile>(&op)) {
      snapshots_.insert_or_assign(o->path, PathSnapshot{blake3_hex(o->content), PathSnapshotKind::File});
    } else if (auto* o = std::get_if<CreateDirectory>(&op)) {
      snapshots_.insert_or_assign(o->path, PathSnapshot{blake3_hex(""), PathSnapshotKind::Directory});
    } else if (auto* o = std::get_if<ReplaceFile>(&op)) {
      snapshots_.insert_or_assign(o->path, PathSnapshot{blake3_hex(o->content), PathSnapshotKind::File});
    } else if (auto* o = std::get_if<DeleteFile>(&op)) {
      snapshots_.erase(o->path);
    } else if (auto* o = std::get_if<DeleteDirectory>(&op)) {
      // Only the directory's own entry goes; snapshots of paths below it stay.
      snapshots_.erase(o->path);
    } else if (auto* o = std::get_if<RenameFile>(&op)) {
      auto it = snapshots_.find(o->from);
      if (it != snapshots_.end()) {
        PathSnapshot s = std::move(it->second);
        // Erased before the insert, so the snapshot survives even when both paths are equal.
        snapshots_.erase(it);
        snapshots_.insert_or_assign(o->to, std::move(s));
      } else {
        // The source's content is unknown, and the target's old entry would describe the file that
        // was replaced.
        snapshots_.erase(o->to);
      }
    }
  }
}

void SessionRuntime::clear_mutation_snapshots(const std::vector<mutation::MutationOp>& ops) {
  using namespace mutation;
  std::lock_guard lk(snapshots_mu_);
  for (const auto& op : ops) {
    std::visit(
        [&](const auto& o) {
          // A rename touches two paths; any other operation must have a path member, or this does
          // not compile.
          if constexpr (std::is_same_v<std::decay_t<decltype(o)>, RenameFile>) {
            snapshots_.erase(o.from);
            snapshots_.erase(o.to);
          } else {
            snapshots_.erase(o.path);
          }
        },
        op);
  }
}

ChatMode SessionRuntime::mode() const {
  std::shared_lock lk(mode_mu_);
  return mode_;
}

ChatMode SessionRuntime::replace_mode(ChatMode mode) {
  std::unique_lock lk(mode_mu_);
  return std::exchange(mode_, mode);
}

EditorContext SessionRuntime::editor_context() const {
  std::shared_lock lk(editor_mu_);
  return editor_;
}

void SessionRuntime::set_editor_context(EditorContext ctx) {
  std::unique_lock lk(editor_mu_);
  editor_ = std::move(ctx);
}

// Gives a copy, so the caller can go through it while other threads append; history_size avoids
// that copy.
std::vector<ChatMessage> SessionRuntime::history() const {
  std::shared_lock lk(history_mu_);
  return history_;
}

size_t SessionRuntime::history_size() const {
  std::shared_lock lk(history_mu_);
  return history_.size();
}

void SessionRuntime::append(ChatMessage m) {
  std::unique_lock lk(history_mu_);
  history_.push_back(std::move(m));
}

}  // namespace tavo_ai::session
