/*
 * Turns the TAVO_CTX_ build settings into an AppContext and rejects malformed ones before the
 * application uses them. build_context_on_thread runs generate_context on a separate thread, waits
 * for it, and either hands over the result or ends the process with status 101. Failures travel as
 * exceptions inside generate_context and as text in a shared job record between the threads.
 * register_app_plugin then publishes three of the finished values as constant replies.
 */
#include "platform/context.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <stdexcept>

#include "platform/app.hpp"
#include "platform/context_config.hpp"

namespace tavo::platform {
namespace {

// Splits at semicolons and drops empty parts, so "a;;b;" gives a and b, and an empty text gives an
// empty list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last part sets end to text.size(), so start becomes size + 1 and the loop ends. A start
  // equal to the size is still allowed and yields only an empty part.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// scheme "://" host [":" port] [path]; enough to reject a mistyped setting.
void check_url(std::string_view url, std::string_view what) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    throw std::runtime_error(std::string(what) + " is not a URL: " + std::string(url));
  for (char c : url.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      throw std::runtime_error(std::string(what) + " has an invalid scheme: " + std::string(url));
  const auto rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':')
    throw std::runtime_error(std::string(what) + " has no host: " + std::string(url));
}

// Looks at the characters only: an empty text passes and '=' is accepted at any position. The
// length is the caller's concern.
bool is_base64(std::string_view s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  return true;
}

}  // namespace

AppContext generate_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = TAVO_CTX_PRODUCT_NAME;
  c.version = TAVO_CTX_VERSION;
  c.identifier = TAVO_CTX_IDENTIFIER;
  c.package_name = "tavo-app";
  c.main_window = WindowConfig{
      .label = "main",
      .title = c.product_name,
      .page = "index.html",
      .width = 1100,
      .height = 720,
      .min_width = 900,
      .min_height = 700,
      .centered = true,
      .resizable = true,
      .hidden_title = true,
      .buttons_x = 16,
      .buttons_y = 18,
  };
  c.dev_url = TAVO_CTX_DEV_URL;
  // Checked unconditionally, so an empty development address throws, unlike an empty update
  // endpoint or public key.
  check_url(c.dev_url, "development address");
  c.deep_link_schemes = split_list(TAVO_CTX_DEEP_LINK_SCHEMES);
  c.updater_endpoint = TAVO_CTX_UPDATER_ENDPOINT;
  if (!c.updater_endpoint.empty()) {
    check_url(c.updater_endpoint, "update endpoint");
    // The comparison is case-sensitive, so the scheme has to be written in lower case.
    if (!c.updater_endpoint.starts_with("https://"))
      throw std::runtime_error("update endpoint must be an HTTPS address");
  }
  c.updater_pubkey = TAVO_CTX_UPDATER_PUBKEY;
  if (!c.updater_pubkey.empty() && (c.updater_pubkey.size() != 152 || !is_base64(c.updater_pubkey)))
    throw std::runtime_error("updater public key must be a base64 text of 152 characters");
  if (c.identifier.empty()) throw std::runtime_error("empty identifier");
  // Only the address is kept, so the table has to outlive the context and its copies.
  c.assets = &assets;
  return c;
}

AppContext build_context_on_thread(const AssetTable& assets) {
  // Lives on this function's stack and is shared with the thread by pointer. That works without a
  // lock because the join comes before any read of it here.
  struct Job {
    const AssetTable* assets;
    AppContext result;
    std::string error;
    bool ok = false;
  } job{&assets, {}, {}, false};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // Linux allows thread names of at most 15 characters; this one has 14.
        pthread_setname_np(pthread_self(), "context-create");
        // An exception that left the thread function would terminate the process without the
        // messages below, so it is carried back as text.
        try {
          j->result = generate_context(*j->assets);
          j->ok = true;
        } catch (const std::exception& e) {
          j->error = e.what();
        } catch (...) {
          j->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "generated application context failed: %s\n", job.error.c_str());
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::exit(101);
  }
  // job.result is a member, not a local variable of its own, so a plain return would copy it.
  return std::move(job.result);
}

void register_app_plugin(App& app, const AppContext& ctx) {
  // Each handler owns its copy of the string, so the commands stay valid after ctx is gone.
  auto constant = [](std::string v) {
    return [v = std::move(v)](const Call&) -> Reply { return Json(v); };
  };
  app.add_plugin_command("app", "version", Exec::Async, constant(ctx.version));
  app.add_plugin_command("app", "name", Exec::Async, constant(ctx.product_name));
  app.add_plugin_command("app", "identifier", Exec::Async, constant(ctx.identifier));
}

}  // namespace tavo::platform
