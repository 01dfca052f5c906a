#pragma once
// The system save dialog, behind an interface: the window build supplies one; headless
// transports have none.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavo::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogOptions {
  std::vector<FileFilter> filters;
  std::string file_name;  // proposed name
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Shows the dialog and waits for the user: the chosen path (or a file URL), none when
  // cancelled, or a failure text. Called from a worker thread, never from the UI thread.
  virtual std::expected<std::optional<std::string>, std::string> save_file(const SaveDialogOptions& options) = 0;
};

}  // namespace tavo::platform
