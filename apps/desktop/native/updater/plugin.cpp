/*
 * Connects the updater functions to commands the page can call and keeps what must survive between
 * those calls. check stores the offered manifest, download fetches the archive of that manifest,
 * and install consumes the archive, so they have to run in this order; download_and_install joins
 * the last two. The handlers share one State through a shared_ptr and take its mutex whenever they
 * read or change it. Errors reach the page as plain message strings.
 */
#include "updater/plugin.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/app.hpp"
#include "platform/context.hpp"
#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

bool loopback(const std::string& url) {
  // User information ("127.0.0.1:80@host") would name another host.
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - scheme - 3);
  if (authority.find('@') != std::string::npos) return false;
  for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "https://127.0.0.1:", "http://localhost:",
                        "https://localhost:", "http://[::1]:"})
    if (url.starts_with(p)) return true;
  return false;
}

// The directory holding bin/tavo, from the running executable.
std::string install_dir() {
  // /opt/tavo/bin/tavo gives /opt/tavo. An empty result means the link could not be read or the
  // executable is not in a directory named bin; callers treat that as not installed.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return {};
  return exe.parent_path().parent_path().string();
}

// The endpoint, key, version and loopback flag are set before the commands are registered and stay
// fixed. pending and downloaded change later, under mu.
struct State {
  std::mutex mu;
  std::string endpoint, pubkey, version;
  bool allow_loopback = false;
  std::optional<Manifest> pending;
  std::optional<ArchiveFile> downloaded;  // removed from disk when reset
};

platform::Reply fail(const std::string& message) { return std::unexpected(Json(message)); }

// The callbacks hold app by reference, so the returned Progress must not outlive it. contentLength
// is left out when the server gave no length.
Progress progress_events(platform::App& app) {
  return Progress{
      [&app](std::optional<std::uint64_t> len) {
        Json data = Json::object();
        if (len) data["contentLength"] = *len;
        app.emit(kProgressEvent, Json{{"event", "Started"}, {"data", data}});
      },
      [&app](std::uint64_t n) {
        app.emit(kProgressEvent, Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
      },
      [&app] { app.emit(kProgressEvent, Json{{"event", "Finished"}, {"data", Json::object()}}); }};
}

}  // namespace

void register_plugin(platform::App& app, const platform::AppContext& ctx) {
  auto st = std::make_shared<State>();
  st->endpoint = ctx.updater_endpoint;
  st->pubkey = ctx.updater_pubkey;
  st->version = ctx.version;
  const char* env_endpoint = std::getenv("TAVO_UPDATER_ENDPOINT");
  if (env_endpoint && loopback(env_endpoint)) {
    st->endpoint = env_endpoint;
    st->allow_loopback = true;
    if (const char* k = std::getenv("TAVO_UPDATER_PUBKEY")) st->pubkey = k;
  }
  // Skipped when the program does not run from a bin directory, as there is then no installation
  // to tidy up.
  if (auto dir = install_dir(); !dir.empty()) remove_previous(dir);

  using platform::Call;
  using platform::Exec;
  using platform::Reply;
  app.add_plugin_command("updater", "check", Exec::Async, [st](const Call&) -> Reply {
    std::string endpoint, version;
    bool loop;
    {
      // Values are copied out under the lock so that the network request below runs without it and
      // does not block the other commands.
      std::lock_guard lk(st->mu);
      endpoint = st->endpoint, version = st->version, loop = st->allow_loopback;
    }
    if (endpoint.empty()) return Json(nullptr);  // a build without an endpoint offers nothing
    auto found = check(endpoint, version, loop);
    if (!found) return fail(found.error().message);
    std::lock_guard lk(st->mu);
    // An empty result also replaces pending, so download cannot fetch an offer that has been
    // withdrawn. The old archive goes with it, because install pairs the archive with pending's
    // signature and version.
    st->pending = *found;
    st->downloaded.reset();
    if (!*found) return Json(nullptr);
    return Json{{"version", (*found)->version}, {"currentVersion", version}};
  });

  auto download = [st](platform::App& app) -> UResult<void> {
    std::optional<Manifest> m;
    bool loop;
    {
      std::lock_guard lk(st->mu);
      m = st->pending, loop = st->allow_loopback;
    }
    if (!m) return std::unexpected(UpdaterError{"No update available"});
    auto p = progress_events(app);
    // A failed download returns here, before downloaded is assigned, so an archive fetched earlier
    // is still there to install.
    TAVO_TRY(ArchiveFile file, updater::download(*m, loop, p));
    std::lock_guard lk(st->mu);
    st->downloaded = std::move(file);
    return {};
  };
  auto install = [st]() -> UResult<void> {
    // Held until install_file returns, so a concurrent check cannot replace pending while its
    // signature and version are in use.
    std::lock_guard lk(st->mu);
    if (!st->pending || !st->downloaded) return std::unexpected(UpdaterError{"No update available"});
    // The download is used once, whatever the outcome.
    std::optional<ArchiveFile> file = std::exchange(st->downloaded, std::nullopt);
    auto key = parse_public_key(st->pubkey);
    if (!key) return std::unexpected(UpdaterError{"Update failed: no valid update key is configured"});
    const std::string dir = install_dir();
    if (dir.empty()) return std::unexpected(UpdaterError{"Update failed: not an installed application"});
    return install_file(*key, st->pending->signature, *file, dir, st->pending->version);
  };
  app.add_plugin_command("updater", "download", Exec::Async, [download](const Call& c) -> Reply {
    if (auto r = download(c.app()); !r) return fail(r.error().message);
    return Json(nullptr);
  });
  app.add_plugin_command("updater", "install", Exec::Async, [install](const Call&) -> Reply {
    if (auto r = install(); !r) return fail(r.error().message);
    return Json(nullptr);
  });
  app.add_plugin_command("updater", "download_and_install", Exec::Async,
                         [download, install](const Call& c) -> Reply {
                           // The lock is released between the two steps; install takes it again
                           // and rechecks that both a manifest and an archive are present.
                           if (auto r = download(c.app()); !r) return fail(r.error().message);
                           if (auto r = install(); !r) return fail(r.error().message);
                           return Json(nullptr);
                         });
}

}  // namespace tavo::updater
