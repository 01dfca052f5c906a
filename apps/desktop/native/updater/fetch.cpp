#include <curl/curl.h>

#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

UpdaterError err(std::string m) { return UpdaterError{std::move(m)}; }

struct Sink {
  CURL* curl;
  std::string body;
  std::uint64_t max;
  const Progress* progress;
  bool started = false;
  bool too_large = false;
  void start() {
    if (started) return;
    started = true;
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (progress && progress->started)
      progress->started(len >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(len)) : std::nullopt);
  }
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  s->start();
  if (s->body.size() + len > s->max) {
    s->too_large = true;
    return 0;
  }
  s->body.append(p, len);
  if (s->progress && s->progress->chunk) s->progress->chunk(len);
  return len;
}

}  // namespace

UResult<std::string> fetch(const std::string& url, bool allow_loopback_http, std::uint64_t max_bytes,
                           const Progress* progress) {
  TAVO_TRY_VOID(check_url(url, allow_loopback_http));
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(err("network unavailable"));
  Sink sink{curl, {}, max_bytes, progress};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "https,http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) sink.start();
  curl_easy_cleanup(curl);
  if (sink.too_large) return std::unexpected(err("update download is larger than announced"));
  if (rc == CURLE_HTTP_RETURNED_ERROR)
    return std::unexpected(err("update server answered HTTP " + std::to_string(status)));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(err("update address must use https"));
  if (rc != CURLE_OK) return std::unexpected(err(curl_easy_strerror(rc)));
  if (progress && progress->finished) progress->finished();
  return std::move(sink.body);
}

UResult<std::optional<Manifest>> check(const std::string& endpoint, std::string_view running_version,
                                       bool allow_loopback_http) {
  TAVO_TRY(std::string body, fetch(endpoint, allow_loopback_http, 1 << 20));
  TAVO_TRY(Manifest m, parse_manifest(body, allow_loopback_http));
  TAVO_TRY(bool newer, offers_update(m, running_version));
  if (!newer) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m));
}

UResult<void> download_and_install(const Manifest& m, const PublicKey& key, const std::string& install_dir,
                                   bool allow_loopback_http, const Progress& progress) {
  TAVO_TRY(std::string archive, fetch(m.url, allow_loopback_http, m.size, &progress));
  if (archive.size() != m.size) return std::unexpected(err("update download is incomplete"));
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
  return install_archive(key, m.signature, data, install_dir);
}

}  // namespace tavo::updater
