/*
 * Downloads update manifests and archives with libcurl and hands a finished archive to the
 * installer. Both kinds of transfer go through perform, which feeds each chunk to on_data; a Sink
 * carries the limit, the progress callbacks and the first failure between them. fetch collects the
 * body in a string, while download writes it to an ArchiveFile, a private temporary file that is
 * deleted with its object. The archive is then mapped for reading and passed to install_archive,
 * so its signature is checked after the transfer, not during it.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

UpdaterError err(std::string m) { return UpdaterError{std::move(m)}; }

// A sentence for a transfer that failed before the server answered.
std::string network_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the update server could not be found; check the network connection";
    case CURLE_COULDNT_CONNECT:
      return "the update server could not be reached; check the network connection";
    case CURLE_OPERATION_TIMEDOUT:
      return "the update server did not answer in time; try again later";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "no secure connection to the update server could be made";
    case CURLE_TOO_MANY_REDIRECTS:
      return "the update server redirected too many times";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "the connection to the update server was lost; try again later";
    default:
      return "the update could not be downloaded because of a network error";
  }
}

// Where the body goes: returns an error message to stop the transfer.
using Write = std::function<std::optional<std::string>(const char* data, std::size_t len)>;

// State of one transfer, reached from on_data through curl's user pointer. It borrows everything
// it points to, so it must not outlive the call to perform that made it.
struct Sink {
  CURL* curl;
  std::uint64_t max;
  const Progress* progress;
  const Write* write;
  std::uint64_t received = 0;
  bool started = false;
  std::optional<std::string> failure;
  // Reports the start once, however many chunks follow. It waits for the first chunk because the
  // content length is known only after the headers; curl gives -1 for an unknown length, which is
  // passed on as nullopt.
  void start() {
    if (started) return;
    started = true;
    curl_off_t len = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (progress && progress->started)
      progress->started(len >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(len)) : std::nullopt);
  }
};

// Returning less than len makes curl abort with a general write error, so the real reason is left
// in failure for perform to report.
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  s->start();
  // Checked before writing, so no byte beyond the limit is stored: with max 10 and 8 received, a
  // chunk of 2 passes and one of 3 stops the transfer.
  if (s->received + len > s->max) {
    s->failure = "update download is larger than announced";
    return 0;
  }
  if (auto f = (*s->write)(p, len)) {
    s->failure = std::move(f);
    return 0;
  }
  s->received += len;
  if (s->progress && s->progress->chunk) s->progress->chunk(len);
  return len;
}

// GET url into write, with the https-only rules of fetch.
UResult<void> perform(const std::string& url, bool allow_loopback_http, std::uint64_t max_bytes,
                      const Progress* progress, const Write& write) {
  TAVO_TRY_VOID(check_url(url, allow_loopback_http));
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(err("network unavailable"));
  Sink sink{curl, max_bytes, progress, &write};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allow_loopback_http ? "https,http" : "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // A redirect may lead only to https, even when the first address was allowed to be loopback
  // http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Turns a status of 400 or above into an error, so a server's error page is not written out as
  // if it were the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 60 seconds below 1 byte per second. There is no limit on the total time, so a
  // slow but moving download can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // An empty body may bring no call to on_data, so the start is reported here; otherwise this does
  // nothing.
  if (rc == CURLE_OK) sink.start();
  curl_easy_cleanup(curl);
  // Must come before the checks of rc, which would hide this message behind a general network
  // error.
  if (sink.failure) return std::unexpected(err(*sink.failure));
  if (rc == CURLE_HTTP_RETURNED_ERROR)
    return std::unexpected(err("update server answered HTTP " + std::to_string(status)));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(err("update address must use https"));
  if (rc != CURLE_OK) return std::unexpected(err(network_failure(rc)));
  if (progress && progress->finished) progress->finished();
  return {};
}

}  // namespace

UResult<ArchiveFile> ArchiveFile::create() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "tavo-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))  // mode 0700
    return std::unexpected(err(std::string("cannot store the download: ") + std::strerror(errno)));
  // From here the object owns the directory, so a failing open below still removes it through the
  // destructor.
  ArchiveFile f;
  f.dir_ = tmpl;
  f.path_ = tmpl + "/archive";
  f.fd_ = ::open(f.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd_ < 0) return std::unexpected(err(std::string("cannot store the download: ") + std::strerror(errno)));
  return f;
}

ArchiveFile::ArchiveFile(ArchiveFile&& o) noexcept { *this = std::move(o); }

// Leaves the source with no descriptor, map or paths, so its destructor cannot close or delete
// what now belongs here.
ArchiveFile& ArchiveFile::operator=(ArchiveFile&& o) noexcept {
  if (this == &o) return *this;
  release();
  dir_ = std::exchange(o.dir_, {});
  path_ = std::exchange(o.path_, {});
  fd_ = std::exchange(o.fd_, -1);
  size_ = std::exchange(o.size_, 0);
  map_ = std::exchange(o.map_, nullptr);
  map_len_ = std::exchange(o.map_len_, 0);
  return *this;
}

ArchiveFile::~ArchiveFile() { release(); }

// The file has to go before the directory, because rmdir removes only an empty one. Cleared
// members make a second call harmless.
void ArchiveFile::release() {
  if (map_) ::munmap(map_, map_len_);
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  map_ = nullptr;
  fd_ = -1;
  path_.clear();
  dir_.clear();
}

// Drops the map first, since it covers only the old length; spans from an earlier bytes() are
// invalid after this.
UResult<void> ArchiveFile::append(const char* data, std::size_t len) {
  if (map_) {
    ::munmap(map_, map_len_);
    map_ = nullptr;
  }
  while (len > 0) {
    // A short write is continued: if 4 of 10 bytes are stored, size_ grows by 4 and the next call
    // writes the other 6 from there.
    const ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(err(std::string("cannot store the download: ") + std::strerror(errno)));
    data += n;
    len -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Maps the file on the first call and reuses the map until append drops it. The span lasts no
// longer than the map.
UResult<std::span<const std::uint8_t>> ArchiveFile::bytes() {
  // mmap refuses a length of zero, so an empty file gets an empty span.
  if (size_ == 0) return std::span<const std::uint8_t>();
  if (!map_) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return std::unexpected(err(std::string("cannot read the download: ") + std::strerror(errno)));
    map_ = p;
    map_len_ = size_;
  }
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map_), map_len_);
}

UResult<std::string> fetch(const std::string& url, bool allow_loopback_http, std::uint64_t max_bytes,
                           const Progress* progress) {
  std::string body;
  const Write write = [&body](const char* p, std::size_t n) -> std::optional<std::string> {
    body.append(p, n);
    return std::nullopt;
  };
  TAVO_TRY_VOID(perform(url, allow_loopback_http, max_bytes, progress, write));
  return body;
}

// Has three outcomes: an error, an empty optional when no newer version is offered, or the
// manifest to install. The manifest may take up at most 1 MiB.
UResult<std::optional<Manifest>> check(const std::string& endpoint, std::string_view running_version,
                                       bool allow_loopback_http) {
  TAVO_TRY(std::string body, fetch(endpoint, allow_loopback_http, 1 << 20));
  TAVO_TRY(Manifest m, parse_manifest(body, allow_loopback_http));
  TAVO_TRY(bool newer, offers_update(m, running_version));
  if (!newer) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m));
}

// The announced size is the transfer limit, so a longer body already fails in on_data and the
// comparison at the end catches a shorter one. On each error path the temporary file is removed
// with its object.
UResult<ArchiveFile> download(const Manifest& m, bool allow_loopback_http, const Progress& progress) {
  TAVO_TRY(ArchiveFile file, ArchiveFile::create());
  const Write write = [&file](const char* p, std::size_t n) -> std::optional<std::string> {
    if (auto r = file.append(p, n); !r) return r.error().message;
    return std::nullopt;
  };
  TAVO_TRY_VOID(perform(m.url, allow_loopback_http, m.size, &progress, write));
  if (file.size() != m.size) return std::unexpected(err("update download is incomplete"));
  return file;
}

UResult<void> install_file(const PublicKey& key, std::string_view signature, ArchiveFile& archive,
                           const std::string& install_dir, std::string_view version) {
  auto data = archive.bytes();
  // Adds the prefix that install_archive puts on its own errors, so both read alike.
  if (!data) return std::unexpected(UpdaterError{"Update failed: " + data.error().message});
  return install_archive(key, signature, *data, install_dir, version);
}

// The archive object lives until the installation returns, which keeps the mapped bytes valid
// throughout; then its temporary file is deleted.
UResult<void> download_and_install(const Manifest& m, const PublicKey& key, const std::string& install_dir,
                                   bool allow_loopback_http, const Progress& progress) {
  TAVO_TRY(ArchiveFile archive, download(m, allow_loopback_http, progress));
  return install_file(key, m.signature, archive, install_dir, m.version);
}

}  // namespace tavo::updater
