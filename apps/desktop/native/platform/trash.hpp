#pragma once
// The desktop's trash (the freedesktop.org trash through GIO).
#include <expected>
#include <string>

namespace tavo::platform {

// Moves the file or directory into the user's trash, where the file manager and `gio trash`
// list it. Failure: GIO's message.
std::expected<void, std::string> move_to_trash(const std::string& path);

}  // namespace tavo::platform
