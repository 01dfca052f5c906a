/*
 * Replaces the model back end, the host and the tools in tests, and drives the plugin through its
 * commands. Scripted rounds replay fixed stream items, while the host and tools answer from
 * supplied functions or fixed values. Harness installs the plugin in an app, turns commands into
 * blocking calls and records the emitted events. Requests, counters and events are kept behind
 * mutexes, so a test can read them while the plugin works on other threads.
 */
#include "scripted.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tavo_ai/state.hpp"

namespace tavo_ai::testing {

using namespace provider;

// Gives one item per delta and a closing Finished, so two deltas make three items, the number
// reserved.
Round text_round(std::vector<std::string> deltas, std::optional<types::TokenUsage> usage) {
  Round r;
  r.items.reserve(deltas.size() + 1);
  for (auto& d : deltas) r.items.emplace_back(std::in_place, TextDelta{std::move(d)});
  r.items.emplace_back(std::in_place, Finished{types::FinishReason::Stop, usage});
  return r;
}

// Puts the calls into a single event, so the consumer sees them as one batch before Finished.
Round call_round(std::vector<types::ModelToolCall> calls, std::optional<types::TokenUsage> usage) {
  Round r;
  r.items.push_back(CompletionEvent{ToolCalls{std::move(calls)}});
  r.items.push_back(CompletionEvent{Finished{types::FinishReason::ToolCalls, usage}});
  return r;
}

types::ModelToolCall tool_call(std::string id, std::string name, Json args) {
  types::ModelToolCall c;
  c.call_id = std::move(id);
  c.tool_name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

namespace {

class ScriptStream final : public CompletionStream {
 public:
  explicit ScriptStream(Round r) : r_(std::move(r)) {}
  std::optional<StreamItem> next(std::stop_token st) override {
    // The item is moved out, so a stream can be played only once.
    if (i_ < r_.items.size()) return std::move(r_.items[i_++]);
    if (r_.stall) {
      // Nothing notifies this local condition variable and its predicate is never true, so only a
      // stop request ends the wait.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait(lk, st, [] { return false; });
    }
    return std::nullopt;
  }

 private:
  Round r_;
  size_t i_ = 0;
};

}  // namespace

void ScriptedBackend::push(Round r) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(r));
}

void ScriptedBackend::set_repeat(std::function<Round()> f) {
  std::lock_guard lk(mu_);
  repeat_ = std::move(f);
}

std::expected<std::unique_ptr<CompletionStream>, AiError> ScriptedBackend::stream_turn(
    CompletionTurnRequest request) const {
  // With an empty script and no repeat function this stays a default round, whose stream has no
  // items.
  Round r;
  {
    std::lock_guard lk(mu_);
    // Recorded before a round is picked, so a turn that then fails to open still counts.
    requests_.push_back(std::move(request));
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    } else if (repeat_) {
      // Used only once the queued rounds have run out. The function runs with mu_ held, so it
      // should not call back into this object.
      r = repeat_();
    }
  }
  // Fails the call itself, before any stream exists, unlike an error placed among the items.
  if (r.open_error) return std::unexpected(*r.open_error);
  return std::make_unique<ScriptStream>(std::move(r));
}

std::vector<CompletionTurnRequest> ScriptedBackend::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t ScriptedBackend::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// Nothing here closes the gate again, so later applies pass straight through.
void ScriptedHost::open_gate() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

void ScriptedHost::wait_entered() const {
  std::unique_lock lk(mu_);
  // entered_ is not reset, so after the first apply this returns at once. The limit turns a
  // missing apply into an exception instead of a hang.
  if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_; }))
    throw std::runtime_error("apply was never entered");
}

std::expected<mutation::MutationApplyResult, AiError> ScriptedHost::apply_mutation(mutation::MutationPlan plan) const {
  {
    std::unique_lock lk(mu_);
    ++applies_;
    // Announced before the gate, so wait_entered can return while this call is still held. The
    // gate has no time limit: a gated test must call open_gate.
    entered_ = true;
    cv_.notify_all();
    if (gated) cv_.wait(lk, [&] { return open_; });
  }
  // Runs after the lock is released, so the callback may use applies() or open_gate().
  if (apply) return apply(plan);
  return mutation::MutationApplyResult{mutation::Applied{plan.summary, {}}};
}

std::expected<std::optional<std::string>, AiError> ScriptedHost::authorization_header(const std::string&) const {
  // The flag tells the function whether this is a refresh. Without a function the two methods
  // return different tokens, t0 and t1, so a test can see which one was used.
  if (header) return header(false);
  return std::optional<std::string>("Bearer t0");
}

std::expected<std::optional<std::string>, AiError> ScriptedHost::refresh_authorization_header(
    const std::string&) const {
  {
    std::lock_guard lk(mu_);
    ++refreshes_;
  }
  if (header) return header(true);
  return std::optional<std::string>("Bearer t1");
}

int ScriptedHost::applies() const {
  std::lock_guard lk(mu_);
  return applies_;
}

int ScriptedHost::refreshes() const {
  std::lock_guard lk(mu_);
  return refreshes_;
}

ScriptedTool::ScriptedTool(std::string name, tools::descriptor::ToolAccess access, Fn fn)
    : name_(std::move(name)), access_(access), fn_(std::move(fn)) {}

tools::descriptor::ToolDescriptor ScriptedTool::descriptor() const {
  return {"builtin." + name_, name_, "Scripted " + name_, Json::object(), "file", access_,
          tools::descriptor::ToolSource::Native};
}

std::expected<tools::native::NativeToolResult, tools::native::NativeToolError> ScriptedTool::call(
    const tools::native::NativeToolContext& ctx, Json arguments) const {
  return fn_(ctx, arguments);
}

// ---- Harness ----

Harness::Harness(std::shared_ptr<CompletionBackend> backend, bool gemini)
    : app_(std::make_unique<tavo::platform::App>()) {
  init([backend](const types::AiConfig& c) -> std::expected<std::shared_ptr<CompletionBackend>, AiError> {
    // Gemini without a key gives a null back end and no error; other configs share the one passed
    // in.
    if (c.provider == types::ProviderKind::Gemini && !c.api_key) return std::shared_ptr<CompletionBackend>{};
    return backend;
  }).install(*app_);
  // Subscribed before the config call below, so events raised by that call are recorded too.
  app_->events().subscribe([this](const std::string& name, const Json& payload) {
    std::lock_guard lk(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  });
  if (gemini) {
    auto r = call("ai_set_config", {{"config",
                                     {{"provider", "gemini"},
                                      {"apiKey", "k"},
                                      {"model", "m"},
                                      {"roundLimit", 12},
                                      {"proxyToolTimeoutMs", 15000}}}});
    if (!r) throw std::runtime_error("set_config failed");
  }
}

// The subscriber uses this object's mutex, event list and condition variable, so the app goes
// first, while they still exist.
Harness::~Harness() { app_.reset(); }

tavo::platform::Reply Harness::call(const std::string& name, Json args) {
  std::promise<tavo::platform::Reply> p;
  auto f = p.get_future();
  // The lambda refers to the local promise, which holds because get() keeps this frame waiting
  // until the reply is set.
  app_->invoke("main", "plugin:tavo-ai|" + name, std::move(args), [&](tavo::platform::Reply r) { p.set_value(std::move(r)); });
  return f.get();
}

std::string Harness::new_session(const std::string& mode) {
  auto r = call("ai_new_session", {{"mode", mode}});
  if (!r) throw std::runtime_error("new session failed");
  return (*r)["sessionId"].get<std::string>();
}

Event Harness::wait_for(const std::function<bool(const Event&)>& pred) {
  std::unique_lock lk(mu_);
  Event found;
  // The search covers the whole history, so an event that came before the call also matches, and
  // the earliest match wins. pred runs with mu_ held.
  const bool ok = cv_.wait_for(lk, std::chrono::seconds(30), [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  if (!ok) throw std::runtime_error("event never came");
  return found;
}

Event Harness::wait_for(const std::string& name, const std::string& session_id) {
  return wait_for([&](const Event& e) { return e.name == name && e.payload.value("sessionId", "") == session_id; });
}

void Harness::wait_count(const std::string& name, const std::string& session_id, size_t n) {
  std::unique_lock lk(mu_);
  // Counts from the start of the recording and is content with more than n.
  const bool ok = cv_.wait_for(lk, std::chrono::seconds(30), [&] {
    size_t k = 0;
    for (const auto& e : events_)
      if (e.name == name && e.payload.value("sessionId", "") == session_id) ++k;
    return k >= n;
  });
  if (!ok) throw std::runtime_error("events never came");
}

// Returns the session's first done event. After a second turn in the same session that is still
// the old one; wait_count with 2 waits for the later.
Event Harness::wait_done(const std::string& session_id) { return wait_for("ai:done", session_id); }

std::vector<Event> Harness::events(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.payload.value("sessionId", "") == session_id) out.push_back(e);
  return out;
}

std::vector<std::string> Harness::event_names(const std::string& session_id) const {
  std::vector<std::string> out;
  // Takes no lock itself, because events() locks mu_ and returns a copy.
  for (const auto& e : events(session_id)) out.push_back(e.name);
  return out;
}

}  // namespace tavo_ai::testing
