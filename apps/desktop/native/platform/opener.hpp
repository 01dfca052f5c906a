#pragma once
// The opener plug-in: "plugin:opener|open_url" opens an http, https, mailto or tel address with
// the system's handler; "plugin:opener|reveal_item_in_dir" shows a file or folder in the file
// manager, only below one of the roots the shell allows (the open vault, the data root).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavo::platform {

class App;

// What actually talks to the desktop; tests use a recording one.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens an address with its default handler (an argv spawn through GIO, never a shell).
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
  // Shows an existing item in the file manager.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
};

std::shared_ptr<Launcher> gio_launcher();

// Roots below which items may be revealed, asked at every call.
using RevealRoots = std::function<std::vector<std::filesystem::path>()>;

// Whether an address may be opened: scheme http, https, mailto or tel, no control characters.
bool openable_url(std::string_view url);

void register_opener(App& app, std::shared_ptr<Launcher> launcher, RevealRoots roots);

}  // namespace tavo::platform
