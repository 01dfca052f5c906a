/*
 * Passes link addresses from a later launch to the running instance through a D-Bus method call.
 * The sending side asks the bus whether the application id has an owner and, if so, calls Open;
 * the receiving side checks the caller's uid, answers, then gives the addresses to its sink. A
 * receiver either runs its own thread and main loop or borrows a connection and the caller's main
 * context, and one Impl holds the state for both. Sender and receiver derive the object path with
 * app_object_path, so they must start from the same id.
 */
#include "platform/deep_link_bus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

namespace tavo::platform {
namespace {

constexpr const char* kInterface = "zoh.tavo.DeepLinks";
// GDBus checks the argument types of incoming calls against this description, so on_call can
// unpack (as) directly. The interface name must equal kInterface, which the sender uses.
constexpr const char* kIntrospection =
    "<node><interface name='zoh.tavo.DeepLinks'><method name='Open'><arg type='as' name='urls' direction='in'/>"
    "</method></interface></node>";
// Applies to each bus call separately: forward_deep_links may wait this long for NameHasOwner and
// again for Open.
constexpr int kCallTimeoutMs = 10'000;

// Takes ownership of err and frees it, so the caller must not use the pointer afterwards.
std::string take(GError* err, const char* fallback = "unknown error") {
  std::string msg = err ? err->message : fallback;
  if (err) g_error_free(err);
  return msg;
}

// The session bus address, when it is local.
std::expected<std::string, std::string> session_address() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return std::unexpected("no session bus: " + take(err));
  std::string out = address;
  g_free(address);
  if (!local_bus_address(out)) return std::unexpected(std::string("the session bus is not at a local unix: address"));
  return out;
}

std::expected<GDBusConnection*, std::string> connect_session() {
  auto address = session_address();
  if (!address) return std::unexpected(address.error());
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) return std::unexpected("cannot connect to the session bus: " + take(err));
  return c;
}

// The uid the bus daemon knows for a sender, or -1.
int64_t sender_uid(GDBusConnection* c, const char* sender) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return -1;
  }
  guint32 uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return uid;
}

}  // namespace

bool local_bus_address(std::string_view address) {
  if (address.empty()) return false;
  size_t start = 0;
  // For unix:path=/a;tcp:host=b the second entry gives false. At the last entry end is the list's
  // size, so start becomes size + 1 and the loop ends; the empty entry after a trailing semicolon
  // is skipped.
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string_view::npos) end = address.size();
    const std::string_view one = address.substr(start, end - start);
    if (!one.empty() && !one.starts_with("unix:")) return false;
    start = end + 1;
  }
  return true;
}

// D-Bus object path elements may hold only letters, digits and underscores, so a hyphen becomes an
// underscore: zoh.tavo-dev gives /zoh/tavo_dev.
std::string app_object_path(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) {
    if (c == '.') path += '/';
    else if (c == '-') path += '_';
    else path += c;
  }
  return path;
}

// Which members are set tells the mode: claim fills context, loop and thread, while serve_on
// leaves them empty. GDBus holds a raw pointer to this object as user data, so it must keep its
// address while registered.
struct DeepLinkReceiver::Impl {
  DeepLinkSink sink;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  // Headless only: the bus thread and its loop.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* m = static_cast<Impl*>(self);
    if (g_strcmp0(method, "Open") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
      return;
    }
    // A failed lookup gives -1, which no unsigned uid widened to 64 bits can equal, so the call is
    // refused.
    if (!sender || sender_uid(c, sender) != static_cast<int64_t>(getuid())) {
      std::fprintf(stderr, "deep link from another user dropped\n");
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    std::vector<std::string> urls;
    GVariantIter* it = nullptr;
    g_variant_get(params, "(as)", &it);
    const gchar* u = nullptr;
    while (g_variant_iter_loop(it, "&s", &u)) urls.emplace_back(u);
    g_variant_iter_free(it);
    // Answering first means the sender does not wait for the sink. The strings were copied into
    // urls, since &s only borrows them from params.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (!urls.empty()) m->sink(std::move(urls));
  }

  std::expected<void, std::string> export_object(std::string_view app_id) {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!node) return std::unexpected(take(err));
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    const std::string path = app_object_path(app_id);
    registration = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[0], &vtable, this,
                                                     nullptr, &err);
    g_dbus_node_info_unref(node);
    if (registration == 0) return std::unexpected("cannot serve deep links: " + take(err));
    return {};
  }

  // Stops the loop and joins its thread before anything is released, so no on_call is still using
  // this object there. A headless receiver must therefore not be destroyed from inside its own
  // sink, where the thread would join itself.
  ~Impl() {
    if (loop) {
      GMainLoop* l = loop;
      // The bus thread owns the context, so the quit is queued there as a source. It is not lost
      // even when g_main_loop_run has not started yet.
      g_main_context_invoke(context, +[](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(p));
        return G_SOURCE_REMOVE;
      }, l);
      if (thread.joinable()) thread.join();
    }
    if (connection && registration) g_dbus_connection_unregister_object(connection, registration);
    if (connection) g_object_unref(connection);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

DeepLinkReceiver::DeepLinkReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DeepLinkReceiver::~DeepLinkReceiver() = default;

std::expected<std::unique_ptr<DeepLinkReceiver>, std::string> DeepLinkReceiver::claim(std::string_view app_id,
                                                                                    DeepLinkSink sink) {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<std::expected<void, std::string>> ready;
  auto started = ready.get_future();
  Impl* m = impl.get();
  const std::string id(app_id);
  m->thread = std::thread([m, id, &ready] {
    // GDBus delivers method calls to the context that is the thread default at registration, so
    // this must precede export_object.
    g_main_context_push_thread_default(m->context);
    auto outcome = [&]() -> std::expected<void, std::string> {
      auto c = connect_session();
      if (!c) return std::unexpected(c.error());
      m->connection = *c;
      // The object is exported before the name is requested, so a launch that finds the name owned
      // also finds Open served.
      if (auto e = m->export_object(id); !e) return e;
      GError* err = nullptr;
      // DO_NOT_QUEUE: 1 primary owner, 3 exists.
      GVariant* r = g_dbus_connection_call_sync(m->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", id.c_str(), 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
      if (!r) return std::unexpected("cannot claim " + id + ": " + take(err));
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      g_variant_unref(r);
      if (code != 1) return std::unexpected(id + " is already claimed by another instance on this session bus");
      return {};
    }();
    const bool ok = outcome.has_value();
    // claim waits for this result; the loop runs only after success, and otherwise the thread ends
    // by itself.
    ready.set_value(std::move(outcome));
    if (ok) g_main_loop_run(m->loop);
    g_main_context_pop_thread_default(m->context);
  });
  auto r = started.get();
  if (!r) {
    // Clearing loop makes ~Impl skip its quit and join, so the join has to happen here; destroying
    // a joinable thread would terminate the process.
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    impl->loop = nullptr;
    return std::unexpected(r.error());
  }
  return std::unique_ptr<DeepLinkReceiver>(new DeepLinkReceiver(std::move(impl)));
}

std::expected<std::unique_ptr<DeepLinkReceiver>, std::string> DeepLinkReceiver::serve_on(GDBusConnection* connection,
                                                                                       std::string_view app_id,
                                                                                       DeepLinkSink sink) {
  if (!connection) return std::unexpected(std::string("no bus connection"));
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  // This reference is the receiver's own; ~Impl drops it, also when the export below fails.
  impl->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  if (auto e = impl->export_object(app_id); !e) return std::unexpected(e.error());
  return std::unique_ptr<DeepLinkReceiver>(new DeepLinkReceiver(std::move(impl)));
}

std::expected<Handover, std::string> forward_deep_links(std::string_view app_id, const std::vector<std::string>& urls) {
  auto c = connect_session();
  if (!c) return std::unexpected(c.error());
  GDBusConnection* conn = *c;
  const std::string id(app_id);
  GError* err = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", id.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (!owned) {
    g_object_unref(conn);
    return std::unexpected(take(err));
  }
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (!has) {
    g_object_unref(conn);
    return Handover::NoInstance;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // The bus carries UTF-8 only; any other argument is no address.
  for (const auto& u : urls)
    if (g_utf8_validate(u.data(), static_cast<gssize>(u.size()), nullptr)) g_variant_builder_add(&b, "s", u.c_str());
  // Text that is not valid UTF-8 has been left out, so the list may be empty; the receiver then
  // answers but does not call its sink.
  const std::string path = app_object_path(app_id);
  GVariant* r = g_dbus_connection_call_sync(conn, id.c_str(), path.c_str(), kInterface, "Open", g_variant_new("(as)", &b),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!r) return std::unexpected("the running instance did not take the addresses: " + take(err));
  g_variant_unref(r);
  return Handover::Delivered;
}

}  // namespace tavo::platform
