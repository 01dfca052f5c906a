// The agent loop: one user turn from the message to "ai:done".
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "tavo_ai/prompts.hpp"
#include "tavo_ai/session.hpp"
#include "tavo_ai/state.hpp"

namespace tavo_ai::session {

using namespace types;
using provider::CompletionTurnRequest;
using tools::descriptor::ToolDescriptor;
using tools::descriptor::ToolSource;

namespace {

constexpr const char* kPluginId = "ai-chat";

void emit(tavo::platform::App& app, const char* event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // A failed emission never affects the turn.
  }
}

// A failed tool is still a ToolOutput, with is_error set, so the model can read the failure and go
// on. The error side of CallResult is used for cancellation, which ends the turn.
struct ToolOutput {
  std::string output;
  bool is_error = false;
};

using CallResult = std::expected<ToolOutput, AiError>;
using NativeOutcome = std::expected<tools::native::NativeToolResult, tools::native::NativeToolError>;
// Threads of native tool calls that the turn stopped waiting for; joined once the turn has
// reported its end.
using AbandonedCalls = std::vector<std::jthread>;

// A native tool's call on a thread of its own, so that Stop ends the turn at once even while
// the call still runs (a slow disk, say): none when the token stops the wait first. The
// abandoned call runs to its end on its thread, which moves to `abandoned`; its result is
// dropped.
std::optional<NativeOutcome> call_native_tool(std::shared_ptr<tools::native::AiNativeTool> tool,
                                              tools::native::NativeToolContext ctx, Json arguments,
                                              std::stop_token token, AbandonedCalls& abandoned) {
  // Shared by both sides, because the worker may still have to store its result after this
  // function has returned.
  auto result = std::make_shared<tavo::OneShot<NativeOutcome>>();
  std::jthread worker([tool = std::move(tool), ctx = std::move(ctx), arguments = std::move(arguments), result]() mutable {
    result->set(tool->call(ctx, std::move(arguments)));
  });
  auto r = result->wait(token);
  if (!r) {
    // Moving the thread out is what makes Stop immediate: a jthread joins in its destructor, so
    // leaving it here would block until the tool finished. On the normal path that join is short,
    // as the result has already been set.
    abandoned.push_back(std::move(worker));
    return std::nullopt;
  }
  return std::move(*r);
}

// Three failures stay distinct: no host, an error from the host, and a host that has no header to
// give, which becomes not_configured. With refresh set, the host is asked for a new header instead
// of its current one.
std::expected<std::string, AiError> authorization(const state::AiState& st, bool refresh) {
  auto host = st.host();
  if (!host) return std::unexpected(AiError::host_not_registered());
  auto h = refresh ? host->refresh_authorization_header(kPluginId) : host->authorization_header(kPluginId);
  if (!h) return std::unexpected(std::move(h.error()));
  if (!*h) return std::unexpected(AiError::not_configured());
  return std::move(**h);
}

CallResult execute_proxy_tool(const TurnInputs& in, std::stop_token token, const ModelToolCall& call,
                              const std::string& tool_id) {
  // The offered list was fixed when the turn began, so the proxy may have been unregistered since.
  if (!in.state.tools().get_proxy(call.tool_name))
    return ToolOutput{fmt::format("Proxy tool {} is not registered", call.tool_name), true};
  auto& broker = in.state.proxy_broker();
  // Has to come before the event goes out, or a quick answer would find no pending entry and be
  // refused.
  auto pending = broker.register_pending(call.call_id);
  if (!pending.registered) return ToolOutput{fmt::format("Proxy call {} is already pending", call.call_id), true};
  emit_proxy_call(in.app, {in.session->id(), call.call_id, tool_id, call.tool_name, call.arguments});

  using clock = std::chrono::steady_clock;
  const uint64_t timeout_ms = in.state.config().proxy_tool_timeout_ms;
  const auto now = clock::now();
  // Milliseconds left before the clock's largest time point. Adding a longer timeout to now would
  // overflow, so such a call waits with no deadline. On a 64-bit nanosecond clock the room is at
  // most about 9.2e15 ms, while a uint64_t timeout can reach 1.8e19.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count();
  auto r = static_cast<uint64_t>(room) < timeout_ms
               ? pending.receiver.wait(token)
               : pending.receiver.wait_until(now + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms)), token);
  switch (r.status) {
    case tavo::RecvStatus::Value:
      return ToolOutput{std::move(r.value->output), r.value->is_error};
    case tavo::RecvStatus::Closed:
      return ToolOutput{"Proxy tool responder dropped", true};
    case tavo::RecvStatus::Cancelled:
      // Removes the entry so that a late answer is refused and the id can be used again.
      broker.clear(call.call_id);
      return std::unexpected(AiError::cancelled());
    case tavo::RecvStatus::TimedOut:
      broker.clear(call.call_id);
      // A timeout goes to the model as a failed result and the turn continues, unlike the
      // cancellation above.
      return ToolOutput{AiError::proxy_timeout(call.tool_name).display(), true};
  }
  return ToolOutput{"Proxy tool responder dropped", true};
}

// Runs the tool and, if it proposes a mutation, waits for the user's decision before the host
// applies it. In that case the model reads the outcome of the mutation, not the tool's own output.
// Each path that lets the turn go on after the approval wait sets the state back to Running.
CallResult execute_native_tool(const TurnInputs& in, std::stop_token token, const ModelToolCall& call,
                               const ToolDescriptor& d, const std::string& tool_id, AbandonedCalls& abandoned) {
  auto& s = *in.session;
  auto tool = in.state.tools().get_native(call.tool_name);
  if (!tool) return ToolOutput{AiError::tool_not_found(call.tool_name).display(), true};
  tools::native::NativeToolContext ctx{in.app, s.id(), s.editor_context(), in.mode};
  auto called = call_native_tool(std::move(tool), std::move(ctx), call.arguments, token, abandoned);
  if (!called) return std::unexpected(AiError::cancelled());
  NativeOutcome& r = *called;
  if (!r) {
    const bool invalid = r.error().kind == tools::native::NativeToolError::Kind::InvalidArguments;
    return ToolOutput{fmt::format("{}{}", invalid ? "Invalid tool arguments: " : "Tool execution failed: ", r.error().message),
                      true};
  }
  // A mutation returned by a tool described as read-only is dropped here; its output alone is
  // used.
  if (!r->mutation || d.access == tools::descriptor::ToolAccess::ReadOnly) return ToolOutput{std::move(r->output), false};

  mutation::MutationPlan plan = std::move(*r->mutation);
  // The approval is opened before the event is sent, so that a decision made at once has something
  // to resolve.
  auto rx = s.begin_awaiting_approval(call.call_id);
  emit_pending_approval(in.app, {s.id(), call.call_id, tool_id, call.tool_name, plan, r->preview_text});
  auto decision = rx.wait(token);
  if (decision.status == tavo::RecvStatus::Cancelled) {
    s.clear_approval(call.call_id);
    return std::unexpected(AiError::cancelled());
  }
  if (decision.status != tavo::RecvStatus::Value) {
    s.set_run_state(SessionRunState::Running);
    return ToolOutput{AiError::approval_not_found().display(), true};
  }
  if (*decision.value == ApprovalDecision::Rejected) {
    s.set_run_state(SessionRunState::Running);
    return ToolOutput{"Rejected by user", true};
  }
  auto host = in.state.host();
  if (!host) {
    s.set_run_state(SessionRunState::Running);
    return ToolOutput{AiError::host_not_registered().display(), true};
  }
  s.set_run_state(SessionRunState::ApplyingMutation);
  // Copied because the plan is moved into the host, while the session's snapshots are updated from
  // the operations afterwards.
  const auto ops = plan.operations;
  auto applied = host->apply_mutation(std::move(plan));
  s.set_run_state(SessionRunState::Running);
  ToolOutput out;
  if (!applied) {
    out = {applied.error().display(), true};
  } else {
    // Full success updates the session's snapshots from the operations. Partial success clears
    // them for the whole plan, including operations that were skipped. A conflict leaves them
    // alone and is the one outcome here marked as an error.
    if (std::holds_alternative<mutation::Applied>(*applied))
      s.apply_successful_mutation(ops);
    else if (std::holds_alternative<mutation::Partial>(*applied))
      s.clear_mutation_snapshots(ops);
    out = {describe_apply_result(*applied), std::holds_alternative<mutation::Conflict>(*applied)};
  }
  // apply_mutation does not watch the token, so a stop during it is noticed here. The changes and
  // snapshot updates stand, but their result is not added to the history.
  if (token.stop_requested()) return std::unexpected(AiError::cancelled());
  return out;
}

// Runs one call with its events and its tool result; fails only with the cancellation.
std::expected<void, AiError> handle_tool_call(const TurnInputs& in, std::stop_token token,
                                              const std::vector<ToolDescriptor>& offered, const ModelToolCall& call,
                                              AbandonedCalls& abandoned) {
  // The search covers the offered tools, not the registry, so a tool that the mode excludes is
  // answered with an error instead of being run.
  const ToolDescriptor* d = nullptr;
  for (const auto& o : offered)
    if (o.name == call.tool_name) {
      d = &o;
      break;
    }
  const std::string tool_id = d ? d->tool_id : fallback_tool_id(call.tool_name);
  const auto& sid = in.session->id();
  emit_tool_start(in.app, {sid, call.call_id, tool_id, call.tool_name, call.arguments});
  CallResult r;
  if (!d)
    r = ToolOutput{fmt::format("Tool '{}' is not available in {} mode for this turn.", call.tool_name, mode_label(in.mode)),
                   true};
  else if (d->source == ToolSource::Proxy)
    r = execute_proxy_tool(in, token, call, tool_id);
  else
    r = execute_native_tool(in, token, call, *d, tool_id, abandoned);
  if (!r) {
    // After a cancellation neither the end event nor a tool result follows the start event sent
    // above.
    if (r.error().is(AiError::Kind::Cancelled)) return std::unexpected(std::move(r.error()));
    r = ToolOutput{r.error().display(), true};
  }
  // Must precede the append, which moves the output away. The event carries a shortened output,
  // the history the full one.
  emit_tool_end(in.app, {sid, call.call_id, tool_id, call.tool_name, r->output, r->is_error});
  in.session->append(ToolResultMessage{call.call_id, call.tool_name, std::move(r->output), r->is_error,
                                       call.tool_call_id, call.provider_call_id});
  return {};
}

// Prepares the session, then alternates between a model request and its tool calls until a round
// brings no calls, the round limit is reached, or an error ends it. It leaves complete_run to the
// caller.
std::expected<TurnOutcome, AiError> run_turn_loop(const TurnInputs& in, AbandonedCalls& abandoned) {
  auto& s = *in.session;
  // Comes before any change to the session, so a turn refused here leaves mode and history as they
  // were.
  auto source = s.start_run();
  if (!source) return std::unexpected(std::move(source.error()));
  // Passes a shutdown on to this run's own stop source, so the code below has one token to watch.
  // If shutdown was already requested, the callback runs at once.
  std::stop_callback forward(in.shutdown, [src = *source]() mutable { src.request_stop(); });
  const std::stop_token token = source->get_token();

  const ChatMode previous = s.replace_mode(in.mode);
  for (const auto& f : in.editor_context.embedded_files)
    s.remember_path_snapshot(f.path, f.checksum, PathSnapshotKind::File);
  std::string text = content_with_turn_context(previous, in.mode, in.content, in.editor_context);
  // Native tools read the editor context from the session, so it must be set before the first
  // call.
  s.set_editor_context(in.editor_context);
  // Appended before the backend is looked up, so the message stays in the history even if the turn
  // then fails.
  s.append(UserMessage{std::move(text), in.editor_context});

  auto backend = in.state.backend();
  if (!backend) return std::unexpected(std::move(backend.error()));
  // Configuration and offered tools are fixed for the whole turn, but the proxy timeout is read
  // again at each proxy call.
  const AiConfig config = in.state.config();
  const auto offered = tools::descriptor::allowed_tools(in.mode, in.state.tools().descriptors());
  const bool remote = config.provider == ProviderKind::Remote;

  uint32_t round = 0;
  std::optional<TokenUsage> last_usage;
  for (;;) {
    // With a limit of 3, the calls of the third round still run and their results are stored, but
    // no fourth request is made. A limit of 0 ends the turn before the first.
    if (round >= config.round_limit) return TurnOutcome{FinishReason::ToolRoundLimit, last_usage};
    ++round;
    CompletionTurnRequest req;
    req.model = config.model;
    // Compaction is repeated each round because tool results have made the history longer. Its
    // outcome goes into the request alone.
    req.messages = s.with_history([](const auto& h) { return compact_history_for_model(h); });
    req.system_prompt = prompts::build_system_prompt(in.mode, offered);
    req.tools = offered;
    req.stop = token;
    if (remote) {
      auto h = authorization(in.state, false);
      if (!h) return std::unexpected(std::move(h.error()));
      req.authorization = std::move(*h);
    }
    // Allows one authorization refresh per round, and just for a remote provider.
    bool may_retry = remote;
    auto retry = [&]() -> std::expected<std::unique_ptr<provider::CompletionStream>, AiError> {
      // Cleared before anything can fail, so a second refusal in the same round is returned as an
      // error.
      may_retry = false;
      auto h = authorization(in.state, true);
      if (!h) return std::unexpected(std::move(h.error()));
      req.authorization = std::move(*h);
      return (*backend)->stream_turn(req);
    };
    auto stream = (*backend)->stream_turn(req);
    if (!stream && may_retry && stream.error().is(AiError::Kind::AuthorizationExpired)) stream = retry();
    // Checked first, so a request that failed while a stop was pending is reported as cancelled.
    if (!stream && token.stop_requested()) return std::unexpected(AiError::cancelled());
    if (!stream) return std::unexpected(std::move(stream.error()));

    std::string round_text;
    std::vector<ModelToolCall> calls;
    FinishReason reason = FinishReason::Stop;
    std::optional<TokenUsage> usage;
    bool first_item = true;
    for (;;) {
      if (token.stop_requested()) return std::unexpected(AiError::cancelled());
      auto item = (*stream)->next(token);
      // No item means that the stream ended or that the token stopped the wait; the token tells
      // which.
      if (!item) {
        if (token.stop_requested()) return std::unexpected(AiError::cancelled());
        break;
      }
      if (!*item) {
        // A server that reports a refused token in its end-of-stream message: the same single
        // refresh as a refused request, as long as nothing of the round has arrived yet.
        if (first_item && may_retry && item->error().is(AiError::Kind::AuthorizationExpired)) {
          // The refused stream is destroyed before a new one is opened.
          stream->reset();
          stream = retry();
          if (!stream) return std::unexpected(std::move(stream.error()));
          continue;
        }
        return std::unexpected(std::move(item->error()));
      }
      first_item = false;
      if (auto* d = std::get_if<provider::TextDelta>(&**item)) {
        round_text += d->text;
        emit_stream_chunk(in.app, s.id(), d->text);
      } else if (auto* c = std::get_if<provider::ToolCalls>(&**item)) {
        for (auto& call : c->calls) {
          call.arguments = sorted_json(call.arguments);
          calls.push_back(std::move(call));
        }
      } else if (auto* f = std::get_if<provider::Finished>(&**item)) {
        reason = f->reason;
        usage = f->usage;
      }
    }
    // Released before the tools run, since they may wait a long time for an answer or an approval.
    stream->reset();
    // The calls must enter the history ahead of their results. A round with neither text nor calls
    // adds nothing.
    if (!round_text.empty() || !calls.empty()) s.append(AssistantMessage{round_text, calls});
    // Usage is that of the latest round, not a sum, and is empty if that round reported none.
    last_usage = usage;
    // The absence of calls ends the turn, whatever finish reason was given; without a Finished
    // item the reason is Stop.
    if (calls.empty()) return TurnOutcome{reason, last_usage};
    // Calls run one at a time in the model's order. On a cancellation, results already appended
    // stay and the remaining calls are not started.
    for (const auto& call : calls)
      if (auto r = handle_tool_call(in, token, offered, call, abandoned); !r)
        return std::unexpected(std::move(r.error()));
  }
}

}  // namespace

// Returns the outcome without sending "ai:done" or completing the run. Abandoned calls are joined
// on return, so after a stop it can still block until a slow tool ends.
std::expected<TurnOutcome, AiError> run_turn_inner(const TurnInputs& in) {
  AbandonedCalls abandoned;
  return run_turn_loop(in, abandoned);
}

void run_turn(const TurnInputs& in) {
  // Declared first, so a tool call that the turn stopped waiting for is joined only after
  // "ai:done" has been sent.
  AbandonedCalls abandoned;
  auto r = run_turn_loop(in, abandoned);
  const auto& sid = in.session->id();
  DonePayload done{sid, FinishReason::Error, std::nullopt};
  if (r) {
    // complete_run reports whether a cancel was requested, so a stop that arrives after the last
    // round still shows as Cancelled. The usage is kept even then.
    const bool cancel_requested = in.session->complete_run();
    done.finish_reason = cancel_requested ? FinishReason::Cancelled : r->finish_reason;
    done.usage = r->usage;
  } else if (r.error().is(AiError::Kind::AlreadyRunning)) {
    // complete_run is left out on purpose: the active run belongs to another turn, which has to
    // end it itself. The finish reason stays Error.
    emit_error(in.app, sid, r.error());
  } else if (r.error().is(AiError::Kind::Cancelled)) {
    in.session->complete_run();
    emit_error(in.app, sid, r.error());
    done.finish_reason = FinishReason::Cancelled;
  } else {
    const bool cancel_requested = in.session->complete_run();
    emit_error(in.app, sid, r.error());
    done.finish_reason = cancel_requested ? FinishReason::Cancelled : FinishReason::Error;
  }
  // Sent on each path, after "ai:error" if there was one, so a listener can take it as the end of
  // the turn.
  emit(in.app, "ai:done", to_json(done));
}

void emit_stream_chunk(tavo::platform::App& app, const std::string& session_id, const std::string& delta) {
  emit(app, "ai:stream-chunk", to_json(StreamChunkPayload{session_id, delta}));
}
void emit_tool_start(tavo::platform::App& app, const ToolCallStartPayload& p) {
  emit(app, "ai:tool-call-start", to_json(p));
}
void emit_proxy_call(tavo::platform::App& app, const ProxyToolCallPayload& p) {
  emit(app, "ai:proxy-tool-call", to_json(p));
}
void emit_pending_approval(tavo::platform::App& app, const PendingApprovalPayload& p) {
  emit(app, "ai:pending-approval", to_json(p));
}
// Takes its payload by value, so the cut applies to the event's copy and not to the caller's
// output.
void emit_tool_end(tavo::platform::App& app, ToolCallEndPayload p) {
  p.output = cut_tool_output(p.output);
  emit(app, "ai:tool-call-end", to_json(p));
}
void emit_error(tavo::platform::App& app, const std::string& session_id, const AiError& e) {
  emit(app, "ai:error", to_json(ErrorPayload{session_id, e.display()}));
}

}  // namespace tavo_ai::session
