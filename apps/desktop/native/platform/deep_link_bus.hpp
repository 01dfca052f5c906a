#pragma once
// Deep links between launches of one build variant, over the user's session bus. The running
// instance owns the application id as a bus name and serves Open(as) on the object path of the
// id; a later launch with addresses hands them over there and exits. Only a bus at a local
// "unix:" address is used (its daemon admits the same user only), and the receiver also drops a
// call whose sender runs as another user.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tavo::platform {

using DeepLinkSink = std::function<void(std::vector<std::string> urls)>;

enum class Handover {
  Delivered,   // the running instance took the addresses
  NoInstance,  // nobody owns the application id
};

// Hands `urls` to the running instance of `app_id`.
std::expected<Handover, std::string> forward_deep_links(std::string_view app_id, const std::vector<std::string>& urls);

// The object path of an application id ("zoh.tavo.app" -> "/zoh/tavo/app").
std::string app_object_path(std::string_view app_id);

class DeepLinkReceiver {
 public:
  ~DeepLinkReceiver();
  DeepLinkReceiver(const DeepLinkReceiver&) = delete;
  DeepLinkReceiver& operator=(const DeepLinkReceiver&) = delete;

  // Headless: a thread of its own connects to the session bus, serves Open and claims `app_id`.
  // Fails when the bus is not local or another process holds the id.
  static std::expected<std::unique_ptr<DeepLinkReceiver>, std::string> claim(std::string_view app_id, DeepLinkSink sink);

  // On a connection that already owns the id (the window's application), dispatched on the
  // calling thread's main context.
  static std::expected<std::unique_ptr<DeepLinkReceiver>, std::string> serve_on(GDBusConnection* connection,
                                                                                std::string_view app_id,
                                                                                DeepLinkSink sink);

  struct Impl;

 private:
  explicit DeepLinkReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether every address of a bus address list is a local "unix:" one.
bool local_bus_address(std::string_view address);

}  // namespace tavo::platform
