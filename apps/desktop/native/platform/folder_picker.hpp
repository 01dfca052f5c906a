#pragma once
// The system folder picker, behind an interface: the window build supplies one; headless
// transports have none.
#include <expected>
#include <optional>
#include <string>

namespace tavo::platform {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the picker for one folder (no title, no filters; the implementation picks where it opens) and waits for
  // the user. The chosen folder's path bytes, none when cancelled, or a failure text. Called
  // from a worker thread, never from the UI thread.
  virtual std::expected<std::optional<std::string>, std::string> pick_folder() = 0;
};

}  // namespace tavo::platform
