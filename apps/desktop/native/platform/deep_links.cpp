/*
 * Remembers the latest list of deep links from the event bus and answers it to the get_current
 * command.
 */
#include "platform/deep_links.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/app.hpp"

namespace tavo::platform {

void register_deep_link_plugin(App& app) {
  struct Latest {
    std::mutex mu;
    Json urls = nullptr;
  };
  // Both callbacks share ownership, so the list outlives this function.
  auto latest = std::make_shared<Latest>();
  app.events().listen(kDeepLinkEvent, [latest](const Json& payload) {
    // A payload that is no list leaves the last one in place.
    if (!payload.is_array()) return;
    std::lock_guard lk(latest->mu);
    latest->urls = payload;
  });
  app.add_plugin_command("deep-link", "get_current", Exec::Sync, [latest](const Call&) -> Reply {
    std::lock_guard lk(latest->mu);
    return latest->urls;
  });
}

void deliver_deep_links(App& app, const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  Json list = Json::array();
  for (const auto& u : urls) list.push_back(u);
  app.emit(kDeepLinkEvent, list);
}

}  // namespace tavo::platform
