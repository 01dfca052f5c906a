#pragma once
// The deep-link plug-in inside the process: every delivery of addresses is the event
// "deep-link://new-url" with the list of addresses; "plugin:deep-link|get_current" answers the
// latest delivery's list, or null before the first.
#include <string>
#include <vector>

namespace tavo::platform {

class App;

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

void register_deep_link_plugin(App& app);

// Emits one delivery (nothing for an empty list).
void deliver_deep_links(App& app, const std::vector<std::string>& urls);

}  // namespace tavo::platform
