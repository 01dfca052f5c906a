/*
 * Registers two commands that ask the desktop to open an address or show an item, and implements
 * the launcher behind them with GIO. Each handler decodes its argument, checks it, and only then
 * calls the shared launcher. Failures come back as text the handler prefixes for the caller.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/acl.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"

namespace fs = std::filesystem;

namespace tavo::platform {
namespace {

// Takes ownership of `err`: the message is copied before the free, and null gives "unknown error".
std::string take_error(GError* err) {
  std::string msg = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return msg;
}

class GioLauncher final : public Launcher {
 public:
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
      return std::unexpected(take_error(err));
    return {};
  }

  std::expected<void, std::string> reveal(const fs::path& item) override {
    GFile* file = g_file_new_for_path(item.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string item_uri = uri;
    g_free(uri);

    // The file manager's own "show items" call selects the item in its folder.
    GError* err = nullptr;
    // No bus is not an error here; control falls through to opening the folder.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      const char* uris[] = {item_uri.c_str(), nullptr};
      // The call waits at most 3000 ms for the file manager before the fallback runs.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
      g_object_unref(bus);
      if (r) {
        g_variant_unref(r);
        return {};
      }
      // `err` must be null again, since GLib expects that when the launch below reuses it.
      g_clear_error(&err);
    }
    // Otherwise open the folder that holds it.
    const fs::path dir = fs::is_directory(item) ? item : item.parent_path();
    GFile* d = g_file_new_for_path(dir.c_str());
    char* dir_uri = g_file_get_uri(d);
    g_object_unref(d);
    const bool ok = g_app_info_launch_default_for_uri(dir_uri, nullptr, &err);
    g_free(dir_uri);
    if (!ok) return std::unexpected(take_error(err));
    return {};
  }
};

// Whether `p` is `root` or lies below it (both canonical).
bool within(const fs::path& p, const fs::path& root) {
  // Compares whole components, not text: with root /d/vault, /d/vault/a.md matches, while
  // /d/vault2 fails at "vault2". The root itself counts as within.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Launcher> gio_launcher() { return std::make_shared<GioLauncher>(); }

bool openable_url(std::string_view url) {
  if (!opener_url_in_scope(url)) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not fall below 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void register_opener(App& app, std::shared_ptr<Launcher> launcher, RevealRoots roots) {
  app.add_plugin_command("opener", "open_url", Exec::Async, [launcher](const Call& c) -> Reply {
    TAVO_TRY(auto url, path_arg(c, "url"));
    if (!openable_url(url)) return fail("Not allowed to open url " + url);
    if (auto r = launcher->open_uri(url); !r) return fail("Failed to open url: " + r.error());
    return Json(nullptr);
  });

  app.add_plugin_command("opener", "reveal_item_in_dir", Exec::Async, [launcher, roots](const Call& c) -> Reply {
    TAVO_TRY(auto path, path_arg(c, "path"));
    std::error_code ec;
    // Resolves links and "..", so the root check sees the real target; a missing item sets `ec`.
    const fs::path item = fs::canonical(fs::path(path), ec);
    if (ec || path.empty() || !fs::path(path).is_absolute())
      return fail("Not allowed to reveal path " + path);
    bool allowed = false;
    for (const fs::path& root : roots()) {
      // A root that cannot be resolved is skipped, and the next one is tried.
      const fs::path r = fs::canonical(root, ec);
      if (!ec && within(item, r)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return fail("Not allowed to reveal path " + path);
    if (auto r = launcher->reveal(item); !r) return fail("Failed to reveal path: " + r.error());
    return Json(nullptr);
  });
}

}  // namespace tavo::platform
