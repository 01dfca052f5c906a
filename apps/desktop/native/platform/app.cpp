/*
 * Holds the managed states and the command table, and carries each command call to its reply. A
 * call passes from invoke to invoke_checked, which refuses it or finds its row, and on to run_row,
 * which posts the handler to the UI executor or the worker pool and gives the result to `done`.
 * EventBus delivers events separately, under a lock of its own. The App's lock is released before
 * command handlers, shutdown hooks and reply callbacks run. Registering a state type or command
 * name twice ends the process.
 */
#include "platform/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/core.h>
#include <thread>

#include "common/memory.hpp"
#include "common/thread_pool.hpp"
#include "platform/acl.hpp"
#include "platform/args.hpp"

namespace tavo::platform {

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}
std::string command_not_allowed(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// ---- EventBus ----

EventBus::Id EventBus::subscribe(Listener listener) {
  std::lock_guard lk(mu_);
  const Id id = next_++;
  // The empty event name is the mark for "every event", which emit tests for.
  entries_.push_back({id, {}, std::move(listener)});
  return id;
}

EventBus::Id EventBus::listen(std::string event, std::function<void(const Json&)> listener) {
  std::lock_guard lk(mu_);
  const Id id = next_++;
  // The wrapper drops the event name so that both kinds of listener fit one list. An empty `event`
  // would make this one hear everything.
  entries_.push_back(
      {id, std::move(event), [fn = std::move(listener)](const std::string&, const Json& p) { fn(p); }});
  return id;
}

// An unknown id changes nothing. An emit already under way works from its own copy, so the
// listener may still be called once after this returns.
void EventBus::unsubscribe(Id id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void EventBus::emit(const std::string& event, const Json& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
      if (e.event.empty() || e.event == event) targets.push_back(e.fn);
  }
  // Called from the copy with the lock released, so a listener may subscribe, unsubscribe or emit
  // itself. They run on the emitting thread, in the order they were added.
  for (const auto& fn : targets) fn(event, payload);
}

// ---- UI thread of its own, for transports without a window ----

namespace {

class OwnThreadExecutor final : public UiExecutor {
 public:
  // A single thread keeps tasks from overlapping, as on a window's UI thread.
  OwnThreadExecutor() : pool_(1) {}
  void post(std::function<void()> task) override { pool_.post(std::move(task)); }

 private:
  ThreadPool pool_;
};

size_t worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown. 0 or 2 gives 4 workers, 16 gives
  // 16.
  return std::max<size_t>(4, hw);
}

}  // namespace

// ---- App ----

App::App() : workers_(std::make_unique<ThreadPool>(worker_count())) {}

// The order is hooks, workers, UI executor, states: running commands may use the states, so those
// go last.
App::~App() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and run without it, so a hook may call the App. A hook added from
    // now on is not run.
    hooks.swap(shutdown_hooks_);
  }
  // Last registered, first run, so a later part stops before the earlier ones it may build on.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  // Finish queued work, then drop the states while the event bus they may emit on still exists.
  workers_.reset();
  std::shared_ptr<UiExecutor> ui;
  {
    std::lock_guard lk(mu_);
    // Moved out so that the executor is destroyed without the lock, which a task still finishing
    // there may need.
    ui = std::move(ui_);
  }
  ui.reset();
  std::lock_guard lk(mu_);
  states_.clear();
}

void App::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry alone and reports false, so a second state of one type is
  // caught here.
  if (!states_.emplace(type, std::move(state)).second) {
    std::fprintf(stderr, "state for type %s is already managed\n", type.name());
    std::abort();
  }
}

// The handle is dropped on return; the pointer stays good because states_ keeps its own reference
// until the App is destroyed.
void* App::state_erased(std::type_index type) const { return state_handle_erased(type).get(); }

// Returns null for a type that is not managed, where state_handle_erased aborts.
std::shared_ptr<void> App::find_state_erased(std::type_index type) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

std::shared_ptr<void> App::state_handle_erased(std::type_index type) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(type);
  if (it == states_.end()) {
    std::fprintf(stderr, "state not managed for type %s\n", type.name());
    std::abort();
  }
  return it->second;
}

void App::add_command(std::string name, Exec exec, Handler handler) {
  std::lock_guard lk(mu_);
  // `name` is copied into the table, not moved, because the message below still needs it.
  if (!commands_.emplace(name, Row{exec, std::move(handler)}).second) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
}

void App::add_plugin_command(const std::string& plugin, const std::string& command, Exec exec,
                             Handler handler) {
  // Builds the key form that plugin_command_allowed splits: "window" and "close" give
  // "plugin:window|close".
  add_command("plugin:" + plugin + "|" + command, exec, std::move(handler));
}

bool App::has_command(std::string_view name) const {
  std::lock_guard lk(mu_);
  return commands_.find(name) != commands_.end();
}

std::vector<std::string> App::command_names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : commands_) out.push_back(k);
  return out;
}

ThreadPool& App::workers() { return *workers_; }

void App::on_shutdown(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  shutdown_hooks_.push_back(std::move(hook));
}

// Call this before the first ui(): a later call replaces the executor, and references already
// handed out may dangle.
void App::set_ui_executor(std::shared_ptr<UiExecutor> ui) {
  std::lock_guard lk(mu_);
  ui_ = std::move(ui);
}

UiExecutor& App::ui() {
  std::lock_guard lk(mu_);
  // Made on first use, so an App that is given a window's executor in time starts no extra thread.
  if (!ui_) ui_ = std::make_shared<OwnThreadExecutor>();
  return *ui_;
}

void App::set_exit_handler(std::function<void(int, bool)> handler) {
  std::lock_guard lk(mu_);
  exit_handler_ = std::move(handler);
}

void App::request_exit(int code, bool restart) {
  std::function<void(int, bool)> h;
  {
    std::lock_guard lk(mu_);
    // Copied so that the handler runs without the lock; it may end the process and not return.
    h = exit_handler_;
  }
  if (h) {
    h(code, restart);
  } else {
    std::fflush(stdout);
    // _Exit skips destructors and stream flushing, hence the flush before it.
    std::_Exit(code);
  }
}

// Makes the path relative to one member. Path {"a", "b"} with prefix "a" becomes {"b"} with the
// same key; prefix "b" gives nothing. An empty path means the key repeats at this level, inside no
// member.
std::optional<RepeatedKey> repeated_in_member(const RepeatedKey& repeated, std::string_view prefix) {
  if (repeated.path.empty() || repeated.path.front() != prefix) return std::nullopt;
  RepeatedKey inner;
  inner.path.assign(repeated.path.begin() + 1, repeated.path.end());
  inner.key = repeated.key;
  return inner;
}

void App::invoke(std::string_view window, std::string name, Json args,
                 std::function<void(Reply)> done, bool bytes_payload, Caller caller) {
  invoke_checked(window, std::move(name), std::move(args), bytes_payload, std::nullopt, std::move(done),
                 std::move(caller));
}

void App::invoke(std::string_view window, std::string name, Json args, std::optional<RepeatedKey> repeated,
                 std::function<void(Reply)> done, Caller caller) {
  invoke_checked(window, std::move(name), std::move(args), false, std::move(repeated), std::move(done),
                 std::move(caller));
}

void App::invoke_checked(std::string_view window, std::string name, Json args, bool bytes_payload,
                         std::optional<RepeatedKey> repeated, std::function<void(Reply)> done, Caller caller) {
  // Only plug-in keys go through the permission table. Refusing before the lookup gives the same
  // answer whether or not the command is registered.
  if (name.starts_with("plugin:") && !plugin_command_allowed(window, name)) {
    done(std::unexpected(Json(command_not_allowed(name))));
    return;
  }
  Row row;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = commands_.find(name); it != commands_.end()) {
      // The row is copied so that its handler can be used after the lock is released.
      row = it->second;
      found = true;
    }
  }
  // Answered outside the lock: a reply callback may call back into the App.
  if (!found) {
    done(std::unexpected(Json(command_not_found(name))));
    return;
  }
  // Tested after the lookup, so an unknown command is reported as not found even when its
  // arguments repeat a key.
  if (repeated) {
    // The argument the key sits in, or the key itself when it is an argument's own name.
    const std::string& argument = repeated->path.empty() ? repeated->key : repeated->path.front();
    // Path {"config", "x"} with key "k" blames the argument "config"; an empty path with key
    // "vault" blames "vault" itself.
    done(std::unexpected(Json(invalid_args(argument, name, "duplicate key `" + repeated->key + "`"))));
    return;
  }
  // Handlers get an empty object in place of null when a call carries no arguments.
  if (args.is_null()) args = Json::object();
  run_row(row, std::move(name), std::move(args), bytes_payload, std::move(done), std::move(caller));
}

namespace {

// A reply of a megabyte or more of text, or of as many values: building and writing it left that
// much and more free in the heap.
bool large_reply(const Reply& reply) {
  constexpr size_t kLargeBytes = size_t{1} << 20;
  constexpr size_t kLargeValues = 50'000;
  if (reply.text()) return reply.text()->size() >= kLargeBytes;
  const Json& v = reply ? *reply : reply.error();
  // A lone value can be large only as a long string; numbers, booleans and null are small.
  if (!v.is_structured()) return v.is_string() && v.get_ref<const std::string&>().size() >= kLargeBytes;
  // Counted up to the bound only: a small reply costs a few steps.
  size_t seen = 0;
  // A stack of pointers replaces recursion, so deep nesting does not use up the call stack.
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    // Containers count too: an array of 49,999 numbers reaches 50,000 with itself and is large.
    if (++seen >= kLargeValues) return true;
    if (j->is_structured())
      for (const auto& child : *j) todo.push_back(&child);
  }
  return false;
}

}  // namespace

void App::run_row(const Row& row, std::string name, Json args, bool bytes_payload,
                  std::function<void(Reply)> done, Caller caller) {
  // The task runs after run_row may have returned, so it owns its data. Only the App is borrowed,
  // and its destructor finishes queued work first.
  auto task = [this, handler = row.handler, name = std::move(name), args = std::move(args),
               bytes_payload, done = std::move(done), caller = std::move(caller)]() mutable {
    Reply reply;
    try {
      // `name` is passed without a move because the message in the catch block still needs it.
      reply = handler(Call(*this, name, std::move(args), bytes_payload, std::move(caller)));
    } catch (const std::exception& e) {
      // A handler must not throw; answer rather than leave the page waiting.
      std::fprintf(stderr, "command %s threw: %s\n", name.c_str(), e.what());
      reply = std::unexpected(Json(std::string("background task failed")));
    }
    // Measured first, since the next line moves the reply away.
    const bool large = large_reply(reply);
    done(std::move(reply));
    // The reply's transport has written it by now (or holds its text): the heap it and its
    // building left free goes back, so memory comes back once the work is done.
    if (large) return_freed_memory();
  };
  // Sync handlers take turns on the UI executor, so a slow one holds up the rest; the others may
  // run in parallel. `done` is called on the thread that ran the handler.
  if (row.exec == Exec::Sync) {
    ui().post(std::move(task));
  } else {
    workers_->post(std::move(task));
  }
}

Reply expand_text(Reply reply) {
  // Errors and replies that already hold a JSON value pass through unchanged.
  if (!reply || !reply.text()) return reply;
  const auto& bytes = *reply.text();
  // Parsing throws if the text is not valid JSON, so a handler's text reply has to be a complete
  // document.
  return Json::parse(bytes.begin(), bytes.end());
}

}  // namespace tavo::platform
