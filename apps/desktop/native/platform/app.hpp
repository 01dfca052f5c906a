#pragma once
// The application object: managed states, the command table (application commands and
// plug-in commands under "plugin:NAME|command"), the permission check for plug-in commands,
// the event bus, the UI-thread executor and the worker pool. Every transport (web view,
// loopback bridge, JSON-lines driver) calls commands through App::invoke and forwards events
// from App::events().
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.hpp"

namespace tavo {
class ThreadPool;
}

namespace tavo::platform {

class App;

// Compact JSON text of one value, written once and never changed, shared by whoever holds it.
using SharedText = std::shared_ptr<const std::vector<std::uint8_t>>;

// One JSON result or one JSON error value. A result may instead come as its compact JSON text,
// shared with whoever keeps it (a cache): the value is then null and the transports write the
// text's bytes as they are, so a large result reaches them without a tree or a copy. Copies of a
// reply share the text; a reply assigned or made anew holds none.
class Reply : public std::expected<Json, Json> {
 public:
  using std::expected<Json, Json>::expected;
  Reply(std::expected<Json, Json> r) : std::expected<Json, Json>(std::move(r)) {}
  // A result given as its text (null: the value null).
  static Reply of_text(SharedText text) {
    Reply r(Json(nullptr));
    r.text_ = std::move(text);
    return r;
  }
  // The text of a result given as text; null for every other reply.
  const SharedText& text() const { return text_; }
  // Equal values, and texts of the same bytes or none.
  friend bool operator==(const Reply& a, const Reply& b) {
    const bool same_text = a.text_ == b.text_ || (a.text_ && b.text_ && *a.text_ == *b.text_);
    return same_text &&
           static_cast<const std::expected<Json, Json>&>(a) == static_cast<const std::expected<Json, Json>&>(b);
  }

 private:
  SharedText text_;
};

// The reply with a text result parsed into its value, for callers inside the process that read a
// result as a tree; any other reply as it is.
Reply expand_text(Reply reply);

// Who sent a call: a page (the window or the loopback bridge) or a native driver. Nothing a call
// says of itself names a plug-in: a plug-in's rights come from the process's own records.
struct Caller {
  bool page = false;
};

// One call as a handler sees it.
class Call {
 public:
  Call(App& app, std::string name, Json args, bool bytes_payload, Caller caller = {})
      : app_(app), name_(std::move(name)), args_(std::move(args)), bytes_payload_(bytes_payload),
        caller_(std::move(caller)) {}
  App& app() const { return app_; }
  const std::string& name() const { return name_; }
  // The argument object; empty object when the page sent none.
  const Json& args() const { return args_; }
  // The page sent raw bytes instead of a JSON object.
  bool bytes_payload() const { return bytes_payload_; }
  const Caller& caller() const { return caller_; }

 private:
  App& app_;
  std::string name_;
  Json args_;
  bool bytes_payload_;
  Caller caller_;
};

enum class Exec {
  Sync,   // runs on the UI thread, inside the dispatch
  Async,  // runs on a worker thread
};

using Handler = std::function<Reply(const Call&)>;

// Runs tasks on the thread that owns the window's event loop (or the transport's own
// dispatch thread when there is no window).
class UiExecutor {
 public:
  virtual ~UiExecutor() = default;
  virtual void post(std::function<void()> task) = 0;
};

// Named events with a JSON payload, broadcast to every listener.
class EventBus {
 public:
  using Listener = std::function<void(const std::string& event, const Json& payload)>;
  using Id = uint64_t;

  // Every event.
  Id subscribe(Listener listener);
  // One event name.
  Id listen(std::string event, std::function<void(const Json& payload)> listener);
  void unsubscribe(Id id);
  void emit(const std::string& event, const Json& payload);

 private:
  struct Entry {
    Id id;
    std::string event;  // empty: every event
    Listener fn;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  Id next_ = 1;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed states: one instance per type, registered before the first command.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_erased(std::type_index(typeid(T))));
  }
  template <class T>
  std::shared_ptr<T> state_handle() const {
    return std::static_pointer_cast<T>(state_handle_erased(std::type_index(typeid(T))));
  }
  // The state when one of that type is managed, else null.
  template <class T>
  std::shared_ptr<T> find_state() const {
    return std::static_pointer_cast<T>(find_state_erased(std::type_index(typeid(T))));
  }

  // Application command (no "plugin:" prefix). Registering a name twice aborts.
  void add_command(std::string name, Exec exec, Handler handler);
  // Plug-in command, reached as "plugin:" + plugin + "|" + command.
  void add_plugin_command(const std::string& plugin, const std::string& command, Exec exec,
                          Handler handler);
  bool has_command(std::string_view name) const;
  std::vector<std::string> command_names() const;

  // Dispatches one call from the window labelled `window`. `done` receives exactly one reply,
  // on the UI thread for synchronous commands and on a worker thread otherwise (the
  // not-found and permission refusals answer on the calling thread).
  void invoke(std::string_view window, std::string name, Json args,
              std::function<void(Reply)> done, bool bytes_payload = false, Caller caller = {});
  // The same for an argument object read from text: a key repeated anywhere in it refuses the
  // call with the argument-decoding text naming the key (its path is relative to `args`).
  void invoke(std::string_view window, std::string name, Json args, std::optional<RepeatedKey> repeated,
              std::function<void(Reply)> done, Caller caller = {});

  EventBus& events() { return events_; }
  void emit(const std::string& event, const Json& payload) { events_.emit(event, payload); }

  // Worker pool for asynchronous commands and background work.
  ThreadPool& workers();
  // Runs a blocking step on a worker and waits for it; used where a command hands file work
  // to a blocking worker.
  void set_ui_executor(std::shared_ptr<UiExecutor> ui);
  UiExecutor& ui();

  // Runs when the application is destroyed, before its workers and states go (latest first):
  // where a subsystem stops and joins threads of its own that use the App.
  void on_shutdown(std::function<void()> hook);

  // Process control: the transport installs what exit and restart mean.
  void set_exit_handler(std::function<void(int code, bool restart)> handler);
  void request_exit(int code, bool restart = false);

 private:
  struct Row {
    Exec exec;
    Handler handler;
  };
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  void* state_erased(std::type_index type) const;
  std::shared_ptr<void> state_handle_erased(std::type_index type) const;
  std::shared_ptr<void> find_state_erased(std::type_index type) const;
  void invoke_checked(std::string_view window, std::string name, Json args, bool bytes_payload,
                      std::optional<RepeatedKey> repeated, std::function<void(Reply)> done, Caller caller);
  void run_row(const Row& row, std::string name, Json args, bool bytes_payload,
               std::function<void(Reply)> done, Caller caller);

  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::map<std::string, Row, std::less<>> commands_;
  EventBus events_;
  std::unique_ptr<ThreadPool> workers_;
  std::shared_ptr<UiExecutor> ui_;
  std::function<void(int, bool)> exit_handler_;
  std::vector<std::function<void()>> shutdown_hooks_;
};

// "Command {} not found"
std::string command_not_found(std::string_view name);
// "Command {} not allowed by ACL"
std::string command_not_allowed(std::string_view name);

// The path of a repeated key inside an argument object held at `prefix` of a parsed text: none
// when the key lies outside it (the caller reports that as its own malformed request).
std::optional<RepeatedKey> repeated_in_member(const RepeatedKey& repeated, std::string_view prefix);

}  // namespace tavo::platform
