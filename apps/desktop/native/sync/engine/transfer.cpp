/*
 * Moves encrypted objects between memory and presigned URLs, with libcurl doing the HTTP and a
 * queue running batches of transfers in parallel. An upload asks the service for targets, PUTs
 * each object, then has the service complete the batch and checks its answer. A download asks for
 * targets, GETs each object and checks its size and hash. HTTP errors are sorted into retryable
 * and fatal ones, and a retryable one repeats the whole batch with new targets after a growing
 * delay. Tasks share a semaphore that bounds how many run at once, and own or share what else they
 * use, so they can outlive the call that began them.
 */
#include "sync/engine/transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sync/client/presigned.hpp"
#include "tavo_contract/connect.hpp"
#include "sync/keys/crypto.hpp"

namespace tavo::sync {

// ---------------------------------------------------------------- headers

namespace {

// Tells whether HTTP allows the character in a header name. A space, a colon, a control character
// or a byte above 127 is refused.
bool tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Changes only A to Z, whatever the locale, so header names compare the same on every machine;
// other bytes pass unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Checks and merges headers: names become lower case, and a repeated name keeps its first position
// but takes the last value. For example X-A: 1, Host: h, x-a: 2 becomes x-a: 2, host: h. One bad
// header fails the whole list, so nothing is sent with a part of it.
ObjectHttpResult<std::vector<HttpHeader>> header_map(const std::vector<HttpHeader>& headers) {
  std::vector<HttpHeader> out;
  std::unordered_map<std::string, size_t> at;
  for (const auto& h : headers) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); }))
      return std::unexpected(ObjectHttpError::invalid_request("invalid transfer header name: invalid HTTP header name"));
    // Tab (9) and bytes from 128 up are allowed. CR and LF are refused because they would end the
    // header line and let the value begin another one. The loop variable is unsigned so that high
    // bytes do not turn negative and match c <= 8.
    for (unsigned char c : h.value)
      if (c <= 8 || (c >= 10 && c <= 31) || c == 127)
        return std::unexpected(
            ObjectHttpError::invalid_request("invalid transfer header value: failed to parse header value"));
    std::string name = lower_ascii(h.name);
    if (auto it = at.find(name); it != at.end()) {
      out[it->second].value = h.value;
    } else {
      // The map keeps an index, not a pointer, since out may move its elements as it grows. The
      // name is copied here before the next line moves it away.
      at.emplace(name, out.size());
      out.push_back({std::move(name), h.value});
    }
  }
  return out;
}

// ---------------------------------------------------------------- HTTP over libcurl

struct PresignedObjectTransferHttp::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum value, so a DNS lookup does
  // not wait for the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Each request has its own easy handle, so host lookups, TLS sessions and open connections are
  // kept here, where later handles can reuse them. The callbacks receive this as a raw pointer, so
  // the object must stay at one address while curl uses it; the owner holds it by unique_ptr.
  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Every handle using the share must be gone by now. The handles are locals of put and get, so
  // this holds once no call is running; queue tasks keep the HTTP object alive through a
  // shared_ptr.
  ~Shared() { curl_share_cleanup(share); }
  // The access mode is ignored: readers take the same exclusive mutex as writers, which lets
  // unlock work without knowing the mode.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

PresignedObjectTransferHttp::PresignedObjectTransferHttp(ObjectHttpTimeouts timeouts)
    : shared_(std::make_unique<Shared>()), timeouts_(timeouts) {}
PresignedObjectTransferHttp::~PresignedObjectTransferHttp() = default;

namespace {

// State of one request, handed to the curl callbacks as their user pointer. It lives on the stack
// of put or get and must stay there until curl_easy_perform returns.
struct Exchange {
  std::string body;
  // Without a value the body is unlimited, as for the answer to a PUT.
  std::optional<uint64_t> max_bytes;
  bool over_limit = false;
  std::optional<std::string> etag;
  // Not owned: points at the payload of the request that put holds.
  const std::string* upload = nullptr;
  size_t sent = 0;
};

// Collects the answer body up to max_bytes. With a limit of 10, 8 bytes held and a chunk of 5,
// room is 2: two bytes are added, then the marker byte, leaving 11 bytes and over_limit set. The
// body never exceeds the limit before a call, so the subtraction cannot wrap, and room is less
// than len, so data[room] lies inside the chunk.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->max_bytes && x->body.size() + len > *x->max_bytes) {
    size_t room = static_cast<size_t>(*x->max_bytes - x->body.size());
    x->body.append(data, room);
    x->body.push_back(data[room]);  // one byte past the limit marks the overflow
    x->over_limit = true;
    // Any count other than len makes curl end with CURLE_WRITE_ERROR, which perform tells apart
    // from a real write error by over_limit.
    return 0;  // stops the transfer
  }
  x->body.append(data, len);
  return len;
}

// curl calls this once for each header line. Only the ETag is kept, the last one winning, with
// line end and surrounding blanks removed but any quotes left in place.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && lower_ascii(line.substr(0, colon)) == "etag") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // A value with control or non-ASCII bytes counts as no ETag and also drops one seen earlier in
    // the same answer.
    bool visible = std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    if (visible) x->etag = std::string(v);
    else x->etag.reset();
  } else if (line.starts_with("HTTP/")) {
    x->etag.reset();  // a new answer head (after 100 Continue)
  }
  // Reports the line as fully taken in every case, since a smaller count would abort the transfer.
  return size * n;
}

// Hands curl the next piece of the payload. With 100 bytes to send and a buffer of 64 it gives 64,
// then 36, then 0 if asked again, which curl takes as the end of the data.
size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t left = x->upload->size() - x->sent;
  size_t len = std::min(left, size * n);
  std::memcpy(out, x->upload->data() + x->sent, len);
  x->sent += len;
  return len;
}

// A refused address fails for good; a host name that did not resolve is a network failure.
ObjectHttpError refused(client::PresignedRefusal r) {
  return r.retryable ? ObjectHttpError::network(std::move(r.text)) : ObjectHttpError::invalid_request(std::move(r.text));
}

// Owns the curl handle and header list of one request. Both clean-up calls accept null, so put and
// get can return at any step. The destructor body runs before the members are destroyed, which is
// why the pin outlasts the handle.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  client::PresignedPin pin;  // freed after the handle
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

}  // namespace

namespace {
// Runs the prepared request and sorts the outcome. The returned T carries nothing; callers read
// the status and the Exchange. A stop caused by the body limit counts as success, leaving the
// extra byte for the caller to notice. No status at all, a timeout or a broken 2xx answer is a
// network failure, and any other broken answer keeps its status so that from_http can judge it.
template <class T>
ObjectHttpResult<T> perform(CURL* h, Exchange& x, long& status) {
  // Starts empty because curl does not fill the buffer for every error; the generic text for the
  // code is then used instead.
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.over_limit)) {
    std::string text = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    if (status >= 200 && status <= 299 && rc != CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(ObjectHttpError::network(text));
    if (status == 0 || rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(ObjectHttpError::network(text));
    // An answer whose body broke off: the status with what arrived of the body.
    return std::unexpected(ObjectHttpError::http_status(static_cast<uint16_t>(status), std::string()));
  }
  return T{};
}
}  // namespace

// Uploads the payload and answers the ETag, or none if the 2xx answer had no usable one. Headers
// and address are checked before anything is sent.
ObjectHttpResult<std::optional<std::string>> PresignedObjectTransferHttp::put(ObjectPutRequest request) {
  auto headers = header_map(request.headers);
  if (!headers) return std::unexpected(headers.error());
  Easy e;
  if (!e.h) return std::unexpected(ObjectHttpError::network("failed to create an HTTP handle"));
  if (auto gate = client::prepare_presigned(e.h, request.url, e.pin); !gate)
    return std::unexpected(refused(std::move(gate.error())));
  Exchange x;
  // The request is a by-value parameter, so the payload stays in place until the function returns.
  x.upload = &request.payload();
  e.headers = client::presigned_header_list(*headers);
  // An empty Expect header stops curl from adding "Expect: 100-continue" and waiting for an
  // interim answer before it sends the body.
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  // With the size known curl sends a Content-Length; over HTTP/1.1 it would otherwise fall back to
  // chunked encoding.
  curl_easy_setopt(e.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.upload->size()));
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &x);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &x);
  // Transfers run on several threads, and the signals curl may otherwise use for timeouts act on
  // the whole process.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, tavo_contract::no_proxy_hosts().c_str());
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  // Gives up when less than one byte a second arrives or leaves over the window below. No total
  // time is set here, so a large transfer that keeps moving is not cut off by its length.
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts this window in whole seconds and 0 would switch the check off, hence the minimum:
  // 2500 ms becomes 2 s and 400 ms becomes 1 s.
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeouts_.low_speed.count() / 1000)));
  long status = 0;
  auto r = perform<int>(e.h, x, status);
  if (!r) return std::unexpected(r.error());
  if (status >= 200 && status <= 299) return x.etag;
  return std::unexpected(ObjectHttpError::http_status(static_cast<uint16_t>(status), std::move(x.body)));
}

// Downloads a body into memory. When max_bytes is set, a successful result may be one byte longer
// than it, which means the server sent too much; the caller must compare the size. A body that is
// too short is not noticed here either.
ObjectHttpResult<std::string> PresignedObjectTransferHttp::get(ObjectGetRequest request) {
  auto headers = header_map(request.headers);
  if (!headers) return std::unexpected(headers.error());
  Easy e;
  if (!e.h) return std::unexpected(ObjectHttpError::network("failed to create an HTTP handle"));
  if (auto gate = client::prepare_presigned(e.h, request.url, e.pin); !gate)
    return std::unexpected(refused(std::move(gate.error())));
  Exchange x;
  x.max_bytes = request.max_bytes;
  // The body is read into room of its announced size (and the byte that tells an overflow), not
  // grown and copied as it arrives; pages are taken only as bytes land in them.
  if (request.max_bytes) x.body.reserve(static_cast<size_t>(*request.max_bytes) + 1);
  e.headers = client::presigned_header_list(*headers);
  curl_easy_setopt(e.h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, tavo_contract::no_proxy_hosts().c_str());
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeouts_.low_speed.count() / 1000)));
  long status = 0;
  auto r = perform<int>(e.h, x, status);
  if (!r) return std::unexpected(r.error());
  if (status >= 200 && status <= 299) return std::move(x.body);
  // The limit also applies to error bodies: for an object of 10 bytes at most 11 bytes of an error
  // page are kept, still with its real status.
  return std::unexpected(ObjectHttpError::http_status(static_cast<uint16_t>(status), std::move(x.body)));
}

// ---------------------------------------------------------------- failures and delays

namespace {
// Statuses worth another attempt. 401 and 403 are among them because an expired presigned URL is
// refused that way, and the batch methods get new URLs for each attempt. Others, such as 404, end
// the transfer.
bool transient(uint16_t s) { return s == 401 || s == 403 || s == 408 || s == 429 || (s >= 500 && s <= 599); }
// True for an empty string too. The range from tab to CR also covers line feed, vertical tab and
// form feed.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}
}  // namespace

// Decides whether an HTTP failure may be tried again: a malformed request never, a network failure
// always, a status by transient. At most an excerpt of the error body goes into the message, and a
// blank one is left out.
AttemptFailure AttemptFailure::from_http(const ObjectHttpError& e) {
  switch (e.kind) {
    case ObjectHttpError::Kind::InvalidRequest: return fatal(SyncError::transport(e.text));
    case ObjectHttpError::Kind::Network: return retryable(e.text);
    case ObjectHttpError::Kind::Status: {
      std::string m = blank(e.body) ? fmt::format("object transfer returned HTTP {}", e.status)
                                    : fmt::format("object transfer returned HTTP {}: {}", e.status, quoted_excerpt(e.body, 200));
      return transient(e.status) ? retryable(std::move(m)) : fatal(SyncError::transport(std::move(m)));
    }
  }
  return retryable(e.text);
}

std::string AttemptFailure::message() const {
  if (const auto* r = std::get_if<Retryable>(&value)) return r->message;
  return std::get<SyncError>(value).message();
}

// Drops the fraction below a millisecond, so 1 s and 1,500,000 ns give 1001. The sum is made in
// 128 bits because seconds times 1000 can exceed 64, and a result that does is held at the largest
// value.
uint64_t RetryDuration::whole_millis() const {
  unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000 + nanos / 1'000'000;
  return ms > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
}

namespace {
constexpr RetryDuration kMaxDuration{std::numeric_limits<uint64_t>::max(), 999'999'999};
using u128 = unsigned __int128;
// Even the longest duration needs only about 94 bits as nanoseconds, so 128 bits cannot overflow
// here.
u128 total_nanos(RetryDuration d) { return static_cast<u128>(d.seconds) * 1'000'000'000u + d.nanos; }
RetryDuration from_nanos(u128 n) {
  u128 secs = n / 1'000'000'000u;
  if (secs > std::numeric_limits<uint64_t>::max()) return kMaxDuration;
  return {static_cast<uint64_t>(secs), static_cast<uint32_t>(n % 1'000'000'000u)};
}
}  // namespace

// The delay grows linearly: base times (attempt_index + 1), plus a jitter of up to a quarter of
// that and at most one second. With a base of 2 s, index 1 and clock 123,456,789, the delay is
// 4000 ms, the bound 1000 and the jitter 123,456,789 % 1001 = 456 ms, giving 4.456 s. The clock is
// a parameter, so the same input gives the same delay.
RetryDuration retry_delay_with_clock(RetryDuration base, uint64_t attempt_index, uint64_t clock_nanos) {
  // A zero base means retrying at once, without jitter.
  if (base.seconds == 0 && base.nanos == 0) return {};
  // The cap keeps the multiplier within 32 bits and also stops attempt_index + 1 from wrapping to
  // 0 at the largest index.
  uint64_t mult = attempt_index >= 4'294'967'294ull ? 4'294'967'295ull : attempt_index + 1;
  // Seconds times the multiplier must fit in 64 bits for the product to be representable.
  u128 secs = static_cast<u128>(base.seconds) * mult;
  // Whole seconds in the multiplied fraction carry over: 0.75 s times 3 is 2,250,000,000 ns, so 2
  // goes to the seconds and 250,000,000 stays.
  u128 nanos = static_cast<u128>(base.nanos) * mult;
  secs += nanos / 1'000'000'000u;
  if (secs > std::numeric_limits<uint64_t>::max()) return kMaxDuration;
  RetryDuration delay{static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos % 1'000'000'000u)};
  uint64_t d = delay.whole_millis();
  // A quarter of less than 4 ms rounds down to 0, so there is no room for jitter.
  if (d < 4) return delay;
  uint64_t bound = std::min<uint64_t>(d / 4, 1000);
  // The + 1 makes the bound itself a possible jitter and keeps the divisor above zero.
  uint64_t jitter_ms = clock_nanos % (bound + 1);
  u128 total = total_nanos(delay) + static_cast<u128>(jitter_ms) * 1'000'000u;
  if (total > total_nanos(kMaxDuration)) return kMaxDuration;
  return from_nanos(total);
}

// Takes the jitter from the nanoseconds within the current second, so clients that failed together
// tend to spread out. A clock set before 1970 gives 0, since a negative count would not convert to
// a sensible unsigned value.
RetryDuration retry_delay(RetryDuration base, uint64_t attempt_index) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t nanos = now.count() < 0
                       ? 0
                       : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                                               1'000'000'000);
  return retry_delay_with_clock(base, attempt_index, nanos);
}

// Blocks the calling thread for the whole delay; nothing here can end the sleep early.
void wait_for_retry_delay(RetryDuration delay) {
  if (delay.seconds == 0 && delay.nanos == 0) return;
  // A sleep longer than a day is no different from one of a day for a sync run.
  uint64_t secs = std::min<uint64_t>(delay.seconds, 86'400);
  std::this_thread::sleep_for(std::chrono::seconds(secs) + std::chrono::nanoseconds(delay.nanos));
}

// ---------------------------------------------------------------- queue

namespace {

// Counts the transfers that may still start. The batch loop acquires and the task releases,
// usually on another thread, which a plain mutex would not allow.
class Semaphore {
 public:
  explicit Semaphore(uint64_t n) : n_(n) {}
  void acquire() {
    std::unique_lock lock(m_);
    // The condition is tested again after each wake-up, as a wait may end without a notice or
    // another thread may have taken the permit.
    cv_.wait(lock, [&] { return n_ > 0; });
    --n_;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      ++n_;
    }
    // Notifies after the lock is gone, so the woken thread does not run straight into a held
    // mutex.
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t n_;
};

// A value made only of white space counts as missing.
SyncResult<void> require(std::string_view value, std::string_view name) {
  if (blank(value)) return std::unexpected(SyncError::invalid_argument(fmt::format("{} is required", name)));
  return {};
}

// Needs a to be zero or more, as max - a would overflow otherwise. With a at 5 below the maximum
// and b = 10 the answer is the maximum.
int64_t saturating_add(int64_t a, uint64_t b) {
  if (b > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - a)) return std::numeric_limits<int64_t>::max();
  return a + static_cast<int64_t>(b);
}

// One task's outcome: a value, an attempt failure, or an abnormal end with its text.
template <class T>
struct TaskOutcome {
  // start_task creates an outcome before it has a value, and the variant then holds a default T,
  // so T must be default constructible.
  std::variant<T, AttemptFailure, std::string> value;
};

// The thread is empty when the work ran on the calling thread. Otherwise it must be joined or
// detached before the Task is destroyed, or std::thread ends the program.
template <class T>
struct Task {
  std::future<TaskOutcome<T>> result;
  std::thread thread;
};

// Runs `body` on a thread of its own, or on the calling thread when `last` (the batch's last
// object, which would otherwise leave the caller only waiting): no thread is made for it, and
// its answer is not handed across threads.
template <class T, class F>
Task<T> start_task(std::shared_ptr<Semaphore> permits, F body, bool last) {
  // The caller must already hold a permit, which the task gives back. The promise moves into the
  // closure below, so its future has to be taken first.
  std::promise<TaskOutcome<T>> promise;
  Task<T> task;
  task.result = promise.get_future();
  // The closure owns its share of the semaphore, so a detached task can still release its permit
  // after the batch call has returned.
  auto run = [permits, body = std::move(body), promise = std::move(promise)]() mutable {
    TaskOutcome<T> out;
    // An exception leaving a thread function would end the process, so it is turned into text for
    // await_all to report.
    try {
      out = body();
    } catch (const std::exception& e) {
      out.value = std::string("object transfer task failed: ") + e.what();
    } catch (...) {
      out.value = std::string("object transfer task failed");
    }
    // Released on every path, exceptions included; a lost permit would leave the batch loop
    // waiting in acquire.
    permits->release();
    promise.set_value(std::move(out));
  };
  if (last)
    run();
  else
    task.thread = std::thread(std::move(run));
  return task;
}

// Switches on the number rather than the enum names, so a value this build does not know still
// gets a text.
const char* reason_name(client::SyncObjectErrorReason r) {
  switch (static_cast<int>(r)) {
    case 0: return "unspecified";
    case 1: return "upload_expired";
    case 2: return "checksum_mismatch";
    case 3: return "size_mismatch";
    case 4: return "storage_provider_error";
    case 5: return "quota_exceeded";
    case 6: return "canceled";
    default: return "unspecified";
  }
}

}  // namespace

// Refuses settings the loops cannot work with: with no permits the first acquire would wait
// forever, and with no attempts nothing would be tried.
SyncResult<ObjectTransferQueue> ObjectTransferQueue::create(std::shared_ptr<const client::SyncTransferApi> api,
                                                            std::shared_ptr<ObjectTransferHttp> http,
                                                            ObjectTransferConfig config) {
  if (config.max_upload_concurrency == 0)
    return std::unexpected(SyncError::invalid_argument("max_upload_concurrency must be at least 1"));
  if (config.max_download_concurrency == 0)
    return std::unexpected(SyncError::invalid_argument("max_download_concurrency must be at least 1"));
  if (config.max_attempts == 0) return std::unexpected(SyncError::invalid_argument("max_attempts must be at least 1"));
  ObjectTransferQueue q;
  q.api_ = std::move(api);
  q.http_ = std::move(http);
  q.config_ = config;
  return q;
}

void ObjectTransferQueue::emit(TransferProgressEvent event) const {
  if (sink_) sink_->on_transfer_progress(std::move(event));
}

// Turns a reserved object into what each attempt needs. A given hash is taken as it is, and only
// an empty one is computed from the bytes.
SyncResult<PlannedUpload> local_reserved_upload_from(ReservedEncryptedUploadObject object) {
  if (auto r = require(object.object_id, "object_id"); !r) return std::unexpected(r.error());
  PlannedUpload p;
  p.object_id = std::move(object.object_id);
  p.kind = object.kind;
  p.ciphertext_sha256 = object.ciphertext_sha256.empty() ? sha256_hex(object.ciphertext)
                                                         : std::move(object.ciphertext_sha256);
  // Size and hash must be read before the next line moves the ciphertext away. The shared_ptr then
  // lets all attempts and tasks use one copy of the bytes.
  p.size_bytes = static_cast<int64_t>(object.ciphertext.size());
  p.ciphertext = std::make_shared<const std::string>(std::move(object.ciphertext));
  return p;
}

// Compares the service's answer with what was uploaded, matching by object id, so the order may
// differ; the result follows the answer's order. A malformed or refused completion is a transport
// error, while a differing hash or size is an integrity error.
SyncResult<std::vector<client::UploadedObjectMetadata>> validate_upload_completions(
    const std::vector<client::ObjectUploadCompletion>& completions,
    const std::vector<client::ObjectUploadDescriptor>& uploaded) {
  if (completions.size() != uploaded.size())
    return std::unexpected(SyncError::transport(fmt::format("complete upload response count mismatch: expected {}, got {}",
                                                            uploaded.size(), completions.size())));
  // The keys are views into the descriptors' ids, so uploaded must not change while the map is in
  // use.
  std::unordered_map<std::string_view, const client::ObjectUploadDescriptor*> by_id;
  for (const auto& d : uploaded) by_id.emplace(d.object_id, &d);
  std::vector<client::UploadedObjectMetadata> out;
  for (const auto& c : completions) {
    if (c.error_reason)
      return std::unexpected(
          SyncError::transport(fmt::format("object upload completion failed: {}", reason_name(*c.error_reason))));
    if (!c.object) return std::unexpected(SyncError::transport("complete upload response missing object metadata"));
    auto it = by_id.find(c.object->object_id);
    if (it == by_id.end())
      return std::unexpected(
          SyncError::transport(fmt::format("complete upload response included unknown object {}", c.object->object_id)));
    const auto& d = *it->second;
    if (c.object->ciphertext_sha256 != d.ciphertext_sha256)
      return std::unexpected(SyncError::integrity(fmt::format("completed object {} hash mismatch: expected {}, got {}",
                                                              d.object_id, d.ciphertext_sha256,
                                                              c.object->ciphertext_sha256)));
    if (c.object->size_bytes != d.size_bytes)
      return std::unexpected(SyncError::integrity(fmt::format("completed object {} size mismatch: expected {}, got {}",
                                                              d.object_id, d.size_bytes, c.object->size_bytes)));
    out.push_back(*c.object);
  }
  return out;
}

namespace {

using Ev = TransferProgressEvent;

// Awaits the tasks in start order; the first failure in that order decides.
template <class T>
std::optional<AttemptFailure> await_all(std::vector<Task<T>>& tasks, std::vector<T>& done, TransferDirection dir,
                                        const std::function<void(Ev)>& emit) {
  // Keeps waiting after a failure, so no task of this attempt is still running when the next
  // begins. If the first failed task is retryable and a later one fatal, the attempt counts as
  // retryable. The done list is complete only when no failure is answered.
  std::optional<AttemptFailure> failure;
  for (auto& t : tasks) {
    TaskOutcome<T> out = t.result.get();
    // The task that ran on the calling thread has nothing to join.
    if (t.thread.joinable()) t.thread.join();
    if (auto* v = std::get_if<T>(&out.value)) {
      done.push_back(std::move(*v));
    } else if (auto* f = std::get_if<AttemptFailure>(&out.value)) {
      if (!failure) failure = std::move(*f);
    } else {
      const std::string& text = std::get<std::string>(out.value);
      // A task that ended by an exception gave no outcome of its own, so it is reported here. It
      // counts as fatal and is not retried.
      emit(Ev{Ev::ObjectFailed{dir, text}});
      if (!failure) failure = AttemptFailure::fatal(SyncError::transport(text));
    }
  }
  return failure;
}

// After a failed attempt: waits and answers none when another attempt follows, else reports the
// failure and answers the error that ends the transfer. `what` is "upload" or "download".
std::optional<SyncError> settle_failed_attempt(const AttemptFailure& failure, TransferDirection dir, uint64_t attempt,
                                               uint64_t max_attempts, RetryDuration base, const char* what,
                                               const std::function<void(Ev)>& emit) {
  // A fatal failure ends the transfer on any attempt, with its own error and not the "after
  // retries" text.
  if (!failure.is_retryable()) {
    emit(Ev{Ev::Failed{dir, failure.message()}});
    return std::get<SyncError>(failure.value);
  }
  std::string message = failure.message();
  // attempt counts from 0. With max_attempts 3, attempt 0 waits and announces number 2 (attempt +
  // 2), while attempt 2 is the last and ends the transfer.
  if (attempt + 1 < max_attempts) {
    RetryDuration delay = retry_delay(base, attempt);
    // Sent before the sleep and with the time of the next attempt, so a listener can show the wait
    // while it lasts.
    emit(Ev{Ev::Retrying{dir, message, static_cast<int64_t>(attempt + 2), static_cast<int64_t>(max_attempts),
                         saturating_add(now_ms(), delay.whole_millis())}});
    wait_for_retry_delay(delay);
    std::fprintf(stderr, "sync %s retry after presigned transfer failure: %s\n", what, message.c_str());
    return std::nullopt;
  }
  emit(Ev{Ev::Failed{dir, message}});
  return SyncError::transport(fmt::format("{} transfer failed after retries: {}", what, message));
}

}  // namespace

// Only failed PUTs are retried, and a retry sends all objects again, including those that got
// through. An error from the service's own calls, or an answer that does not match, ends the
// upload at once.
SyncResult<std::vector<client::UploadedObjectMetadata>> ObjectTransferQueue::upload_reserved_objects(
    std::string_view workspace_id, std::string_view device_id, std::string_view upload_attempt_id,
    std::vector<ReservedEncryptedUploadObject> objects) const {
  if (auto r = require(workspace_id, "workspace_id"); !r) return std::unexpected(r.error());
  if (auto r = require(device_id, "device_id"); !r) return std::unexpected(r.error());
  if (auto r = require(upload_attempt_id, "upload_attempt_id"); !r) return std::unexpected(r.error());
  // Nothing to send: no service call is made and no event is emitted.
  if (objects.empty()) return std::vector<client::UploadedObjectMetadata>{};
  std::vector<PlannedUpload> planned;
  for (auto& o : objects) {
    auto p = local_reserved_upload_from(std::move(o));
    if (!p) return std::unexpected(p.error());
    planned.push_back(std::move(*p));
  }
  std::vector<client::ObjectUploadDescriptor> descriptors;
  for (const auto& p : planned) descriptors.push_back({p.object_id, p.kind, p.ciphertext_sha256, p.size_bytes});
  const auto dir = TransferDirection::Upload;
  auto sink = sink_;
  // Captures the sink and not this, as a detached task may outlive the queue. Tasks call it from
  // their own threads, so the sink must accept calls at the same time.
  std::function<void(Ev)> emit_fn = [sink](Ev e) {
    if (sink) sink->on_transfer_progress(std::move(e));
  };
  const auto max = static_cast<int64_t>(config_.max_attempts);
  for (uint64_t i = 0; i < config_.max_attempts; ++i) {
    emit(Ev{Ev::Started{dir, planned.size(), static_cast<int64_t>(i + 1), max}});
    // Asked anew in each attempt, so a retry does not reuse URLs that may have expired.
    auto targets = api_->create_object_upload_batch(workspace_id, device_id, upload_attempt_id, descriptors);
    if (!targets) {
      emit(Ev{Ev::Failed{dir, targets.error().message()}});
      return std::unexpected(targets.error());
    }
    std::unordered_map<std::string, client::ObjectUploadTargetDescriptor> by_id;
    // Keyed by id, so the order of the answer does not matter; if an id comes twice the last
    // target counts.
    for (auto& t : *targets) by_id[t.object_id] = std::move(t);
    auto permits = std::make_shared<Semaphore>(config_.max_upload_concurrency);
    std::vector<Task<client::CompletedObjectUploadDescriptor>> tasks;
    std::optional<AttemptFailure> failure;
    for (const auto& p : planned) {
      auto it = by_id.find(p.object_id);
      if (it == by_id.end()) {
        failure = AttemptFailure::fatal(
            SyncError::transport(fmt::format("upload batch response missing target for {}", p.object_id)));
        break;
      }
      // Waits here, before a thread is made. With 10 objects and a limit of 4, the fifth starts
      // only when one of the first four has released its permit.
      permits->acquire();
      // The closure copies all it uses; copying p shares the ciphertext instead of duplicating it.
      // This keeps a detached task valid after planned and by_id are gone.
      tasks.push_back(start_task<client::CompletedObjectUploadDescriptor>(
          permits, [target = it->second, p, http = http_, emit_fn]() {
            TaskOutcome<client::CompletedObjectUploadDescriptor> out;
            auto etag = http->put({target.put_url, target.headers, {}, p.ciphertext});
            if (etag) {
              out.value = client::CompletedObjectUploadDescriptor{p.object_id, p.ciphertext_sha256, p.size_bytes, *etag};
              emit_fn(Ev{Ev::ObjectCompleted{TransferDirection::Upload}});
            } else {
              auto f = AttemptFailure::from_http(etag.error());
              emit_fn(Ev{Ev::ObjectFailed{TransferDirection::Upload, f.message()}});
              out.value = std::move(f);
            }
            return out;
          },
          &p == &planned.back()));
    }
    if (failure) {
      // The transfers already started finish on their own; nothing waits for them.
      for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.detach();
      emit(Ev{Ev::Failed{dir, failure->message()}});
      // Only the missing target sets failure before this point, and it is fatal, so the variant
      // surely holds a SyncError.
      return std::unexpected(std::get<SyncError>(failure->value));
    }
    std::vector<client::CompletedObjectUploadDescriptor> completed;
    failure = await_all(tasks, completed, dir, emit_fn);
    if (!failure) {
      // Reached only when every PUT succeeded, so the service is never asked to complete a part of
      // the batch.
      auto answer = api_->complete_object_upload_batch(workspace_id, device_id, upload_attempt_id, completed);
      if (!answer) {
        emit(Ev{Ev::Failed{dir, answer.error().message()}});
        return std::unexpected(answer.error());
      }
      auto confirmed = validate_upload_completions(*answer, descriptors);
      if (!confirmed) {
        emit(Ev{Ev::Failed{dir, confirmed.error().message()}});
        return std::unexpected(confirmed.error());
      }
      emit(Ev{Ev::Finished{dir}});
      return confirmed;
    }
    if (auto end = settle_failed_attempt(*failure, dir, i, config_.max_attempts, config_.retry_base_delay, "upload",
                                         emit_fn))
      return std::unexpected(std::move(*end));
  }
  // settle_failed_attempt answers an error on the last attempt and create demands at least one, so
  // the loop returns before this line.
  return std::unexpected(SyncError::transport("upload transfer failed after retries"));
}

namespace {

// One GET of a download target and the checks of what came back.
std::expected<DownloadedObject, AttemptFailure> fetch_checked(ObjectTransferHttp& http,
                                                              const client::ObjectDownloadTargetDescriptor& target) {
  auto fail = [](AttemptFailure f) { return std::unexpected(std::move(f)); };
  // Checked before the request because get reserves memory for the declared size. The negative
  // case must be caught before the cast below, which would turn -1 into a huge limit.
  if (target.size_bytes < 0 || target.size_bytes > kMaxDownloadBytes)
    return fail(AttemptFailure::fatal(SyncError::integrity(
        fmt::format("downloaded object {} declares {} bytes, more than the limit of {}", target.object_id,
                    target.size_bytes, kMaxDownloadBytes))));
  auto body = http.get({target.get_url, target.headers, static_cast<uint64_t>(target.size_bytes)});
  if (!body) return fail(AttemptFailure::from_http(body.error()));
  // Tested before hashing, as this body was cut off: an object declared as 100 bytes and sent as
  // 5000 arrives here as 101.
  if (body->size() > static_cast<uint64_t>(target.size_bytes))
    return fail(AttemptFailure::fatal(SyncError::integrity(
        fmt::format("downloaded object {} size mismatch: expected {}, got more than {}", target.object_id,
                    target.size_bytes, target.size_bytes))));
  std::string sha = sha256_hex(*body);
  // Hash and size failures are fatal, so a wrong body is not fetched again. A body that is too
  // short normally fails here already; the size test below catches a target whose hash fits the
  // bytes but whose size does not.
  if (sha != target.ciphertext_sha256)
    return fail(AttemptFailure::fatal(SyncError::integrity(fmt::format(
        "downloaded object {} hash mismatch: expected {}, got {}", target.object_id, target.ciphertext_sha256, sha))));
  if (body->size() != static_cast<uint64_t>(target.size_bytes))
    return fail(AttemptFailure::fatal(SyncError::integrity(fmt::format(
        "downloaded object {} size mismatch: expected {}, got {}", target.object_id, target.size_bytes, body->size()))));
  return DownloadedObject{target.object_id, target.kind, std::move(sha), std::move(*body)};
}

}  // namespace

// The first half of a download for callers that fetch objects one by one with fetch_target. It
// sends no progress events and does not retry.
SyncResult<std::vector<client::ObjectDownloadTargetDescriptor>> ObjectTransferQueue::download_targets(
    std::string_view workspace_id, std::string_view device_id, const std::vector<std::string>& object_ids) const {
  if (auto r = require(workspace_id, "workspace_id"); !r) return std::unexpected(r.error());
  if (auto r = require(device_id, "device_id"); !r) return std::unexpected(r.error());
  if (object_ids.empty()) return std::vector<client::ObjectDownloadTargetDescriptor>{};
  return api_->create_object_download_batch(workspace_id, device_id, object_ids);
}

// A single attempt without events, delay or permit: the caller decides on a retry and limits how
// many run at once.
std::expected<DownloadedObject, AttemptFailure> ObjectTransferQueue::fetch_target(
    const client::ObjectDownloadTargetDescriptor& target) const {
  return fetch_checked(*http_, target);
}

// Works like the upload without a completion step. Results follow the order of the targets in the
// service's answer, so callers should match them by object id.
SyncResult<std::vector<DownloadedObject>> ObjectTransferQueue::download_objects(
    std::string_view workspace_id, std::string_view device_id, std::vector<std::string> object_ids) const {
  if (auto r = require(workspace_id, "workspace_id"); !r) return std::unexpected(r.error());
  if (auto r = require(device_id, "device_id"); !r) return std::unexpected(r.error());
  if (object_ids.empty()) return std::vector<DownloadedObject>{};
  const auto dir = TransferDirection::Download;
  auto sink = sink_;
  std::function<void(Ev)> emit_fn = [sink](Ev e) {
    if (sink) sink->on_transfer_progress(std::move(e));
  };
  const auto max = static_cast<int64_t>(config_.max_attempts);
  for (uint64_t i = 0; i < config_.max_attempts; ++i) {
    emit(Ev{Ev::Started{dir, object_ids.size(), static_cast<int64_t>(i + 1), max}});
    auto targets = api_->create_object_download_batch(workspace_id, device_id, object_ids);
    if (!targets) {
      emit(Ev{Ev::Failed{dir, targets.error().message()}});
      return std::unexpected(targets.error());
    }
    auto permits = std::make_shared<Semaphore>(config_.max_download_concurrency);
    std::vector<Task<DownloadedObject>> tasks;
    for (const auto& target : *targets) {
      permits->acquire();
      // The target is copied because the thread may still be reading it while the loop moves on.
      tasks.push_back(start_task<DownloadedObject>(permits, [target, http = http_, emit_fn]() {
        TaskOutcome<DownloadedObject> out;
        auto got = fetch_checked(*http, target);
        if (!got) {
          emit_fn(Ev{Ev::ObjectFailed{TransferDirection::Download, got.error().message()}});
          out.value = std::move(got.error());
          return out;
        }
        out.value = std::move(*got);
        // Sent only after size and hash were checked, so a completed object is one whose bytes
        // matched its target.
        emit_fn(Ev{Ev::ObjectCompleted{TransferDirection::Download}});
        return out;
      }, &target == &targets->back()));
    }
    // Belongs to this attempt alone: if one object fails, those already fetched are dropped and
    // the next attempt downloads them again.
    std::vector<DownloadedObject> done;
    auto failure = await_all(tasks, done, dir, emit_fn);
    if (!failure) {
      emit(Ev{Ev::Finished{dir}});
      return done;
    }
    if (auto end = settle_failed_attempt(*failure, dir, i, config_.max_attempts, config_.retry_base_delay, "download",
                                         emit_fn))
      return std::unexpected(std::move(*end));
  }
  return std::unexpected(SyncError::transport("download transfer failed after retries"));
}

}  // namespace tavo::sync
