#include "sync/engine/transfer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "sync/client/test_support.hpp"
#include "sync/keys/crypto.hpp"

namespace tavo::sync {
namespace {

using client::testing::StandinEnvironment;
using client::testing::standin;
using nlohmann::json;
using Kind = client::SyncObjectKind;
using Ev = TransferProgressEvent;

// Registration has to happen before the tests run, so it is done by a static initializer.
// GoogleTest takes ownership of the environment, and the variable exists only to make the call.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

// The real client, with a hook that may change the targets the service handed out.
class EditedTargets final : public client::SyncTransferApi {
 public:
  explicit EditedTargets(std::shared_ptr<client::ConnectSyncClient> c) : c_(std::move(c)) {}
  // Both hooks are read at call time through the shared object, so a test can set or clear one
  // after the queue was created. Tests clear them after use because a hook left in place would
  // also edit later batches, and some capture locals by reference.
  std::function<void(std::vector<client::ObjectUploadTargetDescriptor>&)> on_upload;
  std::function<void(std::vector<client::ObjectDownloadTargetDescriptor>&)> on_download;

  SyncResult<std::vector<client::ReservedObject>> reserve_object_ids(std::string_view w, std::string_view d,
                                                                     std::vector<client::ObjectReservationInput> o,
                                                                     std::stop_token s) const override {
    return c_->reserve_object_ids(w, d, std::move(o), s);
  }
  SyncResult<std::vector<client::ObjectUploadTargetDescriptor>> create_object_upload_batch(
      std::string_view w, std::string_view d, std::string_view a, std::vector<client::ObjectUploadDescriptor> o,
      std::stop_token s) const override {
    auto r = c_->create_object_upload_batch(w, d, a, std::move(o), s);
    // The hook edits the answer in place, and only on success, since a failed result holds no
    // vector to pass on.
    if (r && on_upload) on_upload(*r);
    return r;
  }
  SyncResult<std::vector<client::ObjectUploadCompletion>> complete_object_upload_batch(
      std::string_view w, std::string_view d, std::string_view a,
      std::vector<client::CompletedObjectUploadDescriptor> o, std::stop_token s) const override {
    return c_->complete_object_upload_batch(w, d, a, std::move(o), s);
  }
  SyncResult<std::vector<client::ObjectDownloadTargetDescriptor>> create_object_download_batch(
      std::string_view w, std::string_view d, std::vector<std::string> ids, std::stop_token s) const override {
    auto r = c_->create_object_download_batch(w, d, std::move(ids), s);
    if (r && on_download) on_download(*r);
    return r;
  }

 private:
  std::shared_ptr<client::ConnectSyncClient> c_;
};

class Recorder final : public TransferProgressSink {
 public:
  // The lock lets events arrive from several threads while a test reads; the recorded order is the
  // order in which the callers got the lock.
  void on_transfer_progress(Ev e) override {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
  }
  // One letter per event: S(tarted) C(ompleted) F(ailed object) R(etrying) D(one) X (failed call).
  std::string shape() const {
    std::lock_guard lock(m_);
    std::string s;
    // The string is indexed by the position of the event's alternative in its variant, so the
    // letters must stay in the same order as the alternatives. Reordering them there would
    // silently mislabel every shape the tests compare.
    for (const auto& e : events_) s += "SCFRDX"[e.value.index()];
    return s;
  }
  std::vector<Ev> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    // The loop works on the copy made by events(), which takes the lock itself. Holding m_ here as
    // well would lock a non-recursive mutex twice.
    for (const auto& e : events())
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<Ev> events_;
};


// A listener on every address of this machine (IPv6 and IPv4 on one socket) that counts the
// connections it is given and closes them.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turning IPV6_V6ONLY off lets the one IPv6 socket take IPv4 connections too, so either family
    // would be counted.
    int off = 0, on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // On failure port_ keeps its 0 and no thread starts, which is why the test asserts a port
    // above 0 before relying on the count.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit makes the loop look at the stop token regularly; without it the thread
        // would sleep until a connection came and the destructor would hang in the join.
        if (::poll(&p, 1, 50) <= 0) continue;
        if (const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~CountingListener() {
    // Assigning an empty jthread requests stop and joins the old thread. This must come before the
    // close, or the loop could poll a descriptor that is closed or already reused.
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the listener thread and read by the test thread, hence atomic.
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// The addresses of this machine's interfaces other than loopback, as URL hosts.
std::vector<std::string> interface_hosts() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before its family is
    // read.
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    // IPv6 addresses get the brackets a URL host needs. Link-local ones are left out because they
    // mean nothing without a zone; the test lists its own link-local spellings.
    if (i->ifa_addr->sa_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text))
      out.emplace_back(text);
    else if (i->ifa_addr->sa_family == AF_INET6 &&
             !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr) &&
             ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text))
      out.push_back(std::string("[") + text + "]");
  }
  ::freeifaddrs(list);
  return out;
}

class TransferTest : public client::testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // Each test works in a workspace of its own, made after the base class has set up.
    auto ws = client->create_workspace("tavo-sync-v1");
    ASSERT_TRUE(ws) << ws.error().message();
    workspace = ws->workspace_id;
  }

  // The queue takes the sink that is current when this is called. A test that wants a fresh
  // recorder must replace sink before calling queue(), not after.
  ObjectTransferQueue queue(ObjectTransferConfig config = {}, ObjectHttpTimeouts timeouts = {}) {
    auto q = ObjectTransferQueue::create(api, std::make_shared<PresignedObjectTransferHttp>(timeouts), config);
    EXPECT_TRUE(q);
    q->set_progress_sink(sink);
    return std::move(*q);
  }

  // Bodies differ in text and length so that mixed-up objects show: object 0 has 14 bytes, object
  // 1 has 1014 and object 2 has 2014. The ids come from the service, in the order of the inputs.
  std::vector<ReservedEncryptedUploadObject> reserve(size_t n) {
    std::vector<client::ObjectReservationInput> in;
    for (size_t i = 0; i < n; ++i) in.push_back({"ref" + std::to_string(i), Kind::SYNC_OBJECT_KIND_CONTENT_PACK});
    auto ids = client->reserve_object_ids(workspace, "dev", in);
    EXPECT_TRUE(ids);
    std::vector<ReservedEncryptedUploadObject> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({(*ids)[i].object_id, "sealed bytes " + std::to_string(i) + std::string(i * 1000, 'x'),
                     Kind::SYNC_OBJECT_KIND_CONTENT_PACK});
    return out;
  }

  // Objects stored and available on the stand-in.
  std::vector<std::string> uploaded(size_t n) {
    auto objects = reserve(n);
    std::vector<std::string> ids;
    for (const auto& o : objects) ids.push_back(o.object_id);
    auto r = queue({.retry_base_delay = {}}).upload_reserved_objects(workspace, "dev", "attempt-0", objects);
    EXPECT_TRUE(r) << r.error().message();
    // The setup upload has filled the recorder and the log, so both start afresh here; otherwise
    // its events and requests would count in the test's own expectations.
    sink = std::make_shared<Recorder>();
    standin().clear_log();
    return ids;
  }

  size_t calls(const std::string& method) const {
    size_t n = 0;
    // Matches the end of the path, with the slash, so that a method whose name merely ends in the
    // same words is not counted. The comparison adds 0 or 1.
    for (const auto& e : standin().log()) n += e["path"].get<std::string>().ends_with("/" + method);
    return n;
  }
  size_t object_requests(const std::string& verb) const {
    size_t n = 0;
    for (const auto& e : standin().log())
      n += e["path"].get<std::string>().starts_with("/__objects/") && e["method"] == verb;
    return n;
  }

  // By default the rule is used up after one request, so a retry gets a normal answer. Passing
  // nullopt for both nth and times leaves it in force for every object request.
  static void object_rule(json action, std::optional<int> nth = std::nullopt, std::optional<int> times = 1) {
    json rule = {{"path", "/__objects/"}, {"action", std::move(action)}};
    if (nth) rule["nth"] = *nth;
    if (times) rule["times"] = *times;
    standin().rule(rule);
  }

  // Must be declared before api, whose initializer uses it.
  std::shared_ptr<client::ConnectSyncClient> client =
      std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-1"));
  // Tests keep this non-const handle to set hooks, while the queue holds the same object through a
  // const pointer.
  std::shared_ptr<EditedTargets> api = std::make_shared<EditedTargets>(client);
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  std::string workspace;
};

TEST_F(TransferTest, UploadAndDownloadAllWell) {
  auto objects = reserve(3);
  auto sent = objects;
  auto before = now_ms();
  auto r = queue().upload_reserved_objects(workspace, "dev", "attempt-1", objects);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sink->shape(), "SCCCD");
  auto started = sink->of<Ev::Started>();
  EXPECT_EQ(started[0].total_objects, 3u);
  EXPECT_EQ(started[0].attempt, 1);
  EXPECT_EQ(started[0].max_attempts, 3);
  ASSERT_EQ(r->size(), 3u);
  json stored = standin().dump()["state"]["sync"]["objects"];
  for (const auto& o : sent) {
    const json& s = stored[o.object_id];
    EXPECT_EQ(s["state"], "available");
    EXPECT_EQ(s["sha"], sha256_hex(o.ciphertext));
    // The ETag reached the completion with its quotes.
    std::string etag = s["etag"];
    EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  }
  EXPECT_GE(before, 0);

  sink = std::make_shared<Recorder>();
  // Asked in another order than uploaded, and without the middle object, so the checks below show
  // that results follow the order of the request.
  std::vector<std::string> ids{sent[2].object_id, sent[0].object_id};
  auto down = queue().download_objects(workspace, "dev", ids);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(sink->shape(), "SCCD");
  ASSERT_EQ(down->size(), 2u);
  EXPECT_EQ((*down)[0].object_id, sent[2].object_id);
  EXPECT_EQ((*down)[0].bytes, sent[2].ciphertext);
  EXPECT_EQ((*down)[1].bytes, sent[0].ciphertext);
  EXPECT_EQ((*down)[1].kind, Kind::SYNC_OBJECT_KIND_CONTENT_PACK);
}

// The second PUT to arrive gets a 503 and the other two succeed. The queue then starts another
// attempt for the whole batch, asking the service for new targets.
TEST_F(TransferTest, TransientFailureIsRetriedOnce) {
  auto objects = reserve(3);
  object_rule({{"status", 503}}, 2);
  auto before = now_ms();
  auto r = queue().upload_reserved_objects(workspace, "dev", "attempt-1", objects);
  ASSERT_TRUE(r) << r.error().message();
  std::string shape = sink->shape();
  // Attempt 1: two completions and one failure in the order they ended; then the retry.
  ASSERT_EQ(shape.size(), 10u) << shape;
  EXPECT_EQ(shape.substr(0, 1), "S");
  // The transfers run concurrently, so the failure can be any of the three events after S; only
  // the counts are fixed.
  EXPECT_EQ(std::count(shape.begin(), shape.begin() + 4, 'C'), 2);
  EXPECT_EQ(std::count(shape.begin(), shape.begin() + 4, 'F'), 1);
  // Three completions after the second S, not one: the two objects that had already gone through
  // are reported again.
  EXPECT_EQ(shape.substr(4), "RSCCCD");
  auto retry = sink->of<Ev::Retrying>().at(0);
  EXPECT_EQ(retry.error, "object transfer returned HTTP 503");
  EXPECT_EQ(retry.attempt, 2);
  EXPECT_EQ(retry.max_attempts, 3);
  // The first delay is 250 ms × 1 plus a jitter of at most a quarter, 62 whole milliseconds, so
  // 250 to 312 ms. The clock readings around the call only bracket the moment of failure, which
  // makes both limits loose but never too tight.
  EXPECT_GE(retry.next_retry_at_ms, before + 250);
  EXPECT_LE(retry.next_retry_at_ms, now_ms() + 312);
  EXPECT_EQ(sink->of<Ev::Started>().at(1).attempt, 2);
  EXPECT_EQ(calls("CreateObjectUploadBatch"), 2u);
}

TEST_F(TransferTest, TransientFailureInEveryAttempt) {
  auto objects = reserve(1);
  // The body is only blanks, and the expected message ends after the status, with no colon or body
  // text; compare the 404 with a real body in FinalFailureEndsTheBatch.
  object_rule({{"status", 503}, {"body", "   "}}, std::nullopt, std::nullopt);
  auto r = queue().upload_reserved_objects(workspace, "dev", "attempt-1", objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::transport("upload transfer failed after retries: object transfer returned HTTP 503"));
  // Three attempts with two retries between them. The last failure leads straight to X, with no
  // further R.
  EXPECT_EQ(sink->shape(), "SFRSFRSFX");
  EXPECT_EQ(sink->of<Ev::Started>().back().attempt, 3);
  // The event carries the bare cause, while the returned error above puts "upload transfer failed
  // after retries" in front of it.
  EXPECT_EQ(sink->of<Ev::Failed>().at(0).error, "object transfer returned HTTP 503");
  EXPECT_EQ(calls("CompleteObjectUploadBatch"), 0u);
}

TEST_F(TransferTest, FinalFailureEndsTheBatch) {
  auto objects = reserve(3);
  object_rule({{"status", 404}, {"body", "no such bucket"}}, 2);
  auto r = queue().upload_reserved_objects(workspace, "dev", "attempt-1", objects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::transport("object transfer returned HTTP 404: no such bucket"));
  std::string shape = sink->shape();
  // S, one event for each of the three objects, then X. No R appears, since a 404 is final even
  // with attempts left.
  EXPECT_EQ(shape.size(), 5u) << shape;
  EXPECT_EQ(shape.back(), 'X');
  EXPECT_EQ(sink->of<Ev::ObjectFailed>().at(0).error,
            "sync transport error: object transfer returned HTTP 404: no such bucket");
  EXPECT_EQ(object_requests("PUT"), 3u);  // the other transfers still ran
  EXPECT_EQ(calls("CompleteObjectUploadBatch"), 0u);
}

TEST_F(TransferTest, RetryTable) {
  struct Case {
    // The rule acts on one request only, so with two attempts a retried failure ends in success
    // and a final one in an error. One flag therefore predicts both the result and the presence of
    // R.
    json action;
    bool retried;
  } cases[] = {
      {{{"status", 401}}, true},  {{{"status", 403}}, true},  {{{"status", 408}}, true},
      {{{"status", 429}}, true},  {{{"status", 500}}, true},  {{{"status", 599}}, true},
      {{{"status", 400}}, false}, {{{"status", 404}}, false}, {{{"status", 409}}, false},
      {{{"status", 412}}, false}, {{{"close", "before-status"}}, true},
  };
  for (const auto& c : cases) {
    standin().clear_rules();
    sink = std::make_shared<Recorder>();
    auto objects = reserve(1);
    object_rule(c.action);
    auto r = queue({.max_attempts = 2, .retry_base_delay = {}}).upload_reserved_objects(workspace, "dev", "a", objects);
    EXPECT_EQ(bool(r), c.retried) << c.action.dump() << ": " << (r ? "" : r.error().message());
    EXPECT_EQ(sink->shape().find('R') != std::string::npos, c.retried) << c.action.dump() << sink->shape();
  }
  // A target header that HTTP does not allow: nothing is sent, no retry.
  sink = std::make_shared<Recorder>();
  standin().clear_log();
  // The newline makes the value invalid, so the transfer fails while its headers are being
  // prepared. That counts as final: one F, then X, and no PUT in the log.
  api->on_upload = [](auto& targets) { targets[0].headers.push_back({"X-Bad", "a\nb"}); };
  auto r = queue().upload_reserved_objects(workspace, "dev", "a", reserve(1));
  api->on_upload = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::transport("invalid transfer header value: failed to parse header value"));
  EXPECT_EQ(sink->shape(), "SFX");
  EXPECT_EQ(object_requests("PUT"), 0u);
}

TEST_F(TransferTest, DecidingFailureIsTheFirstInStartOrder) {
  // One transfer at a time, so the stand-in sees them in start order.
  ObjectTransferConfig one{.max_upload_concurrency = 1, .retry_base_delay = {}};
  // A rule counts only the requests that reach it: both rules take the first one they see.
  object_rule({{"close", "before-status"}}, 1);
  object_rule({{"status", 404}}, 1);
  // The first PUT is cut off and the second, the first to get past the used-up rule, receives 404.
  // The transient failure started first and decides, so the batch is retried and succeeds although
  // the other failure was final.
  auto retried = queue(one).upload_reserved_objects(workspace, "dev", "a", reserve(2));
  EXPECT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(sink->of<Ev::Retrying>().size(), 1u);

  standin().clear_rules();
  sink = std::make_shared<Recorder>();
  object_rule({{"status", 404}}, 1);
  object_rule({{"close", "before-status"}}, 1);
  // The same two failures swapped: the 404 now belongs to the first transfer, so the call fails at
  // once and the later dropped connection earns no retry.
  auto failed = queue(one).upload_reserved_objects(workspace, "dev", "a", reserve(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncError::transport("object transfer returned HTTP 404"));
  EXPECT_TRUE(sink->of<Ev::Retrying>().empty());
}

TEST_F(TransferTest, HeadersAsSent) {
  // Upper-case names go out in lower case; of two with one name only the second is sent.
  api->on_upload = [](auto& targets) {
    for (auto& t : targets) {
      // The wrong hash goes in front of the target's own x-object-sha256, so the later, correct
      // value has to replace it. The extra header shows that a leading tab and bytes above 0x7f
      // are acceptable in a value.
      std::vector<HttpHeader> h{{"X-OBJECT-SHA256", "wrong"}};
      for (auto& x : t.headers) h.push_back(x);
      h.push_back({"X-Extra", "\tv\xc3\xa9"});
      t.headers = h;
    }
  };
  auto r = queue().upload_reserved_objects(workspace, "dev", "a", reserve(1));
  api->on_upload = nullptr;
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& e : standin().log()) {
    if (e["method"] != "PUT") continue;
    size_t sha = 0;
    for (const auto& pair : e["headers"]) {
      std::string name = pair[0];
      if (name == "x-object-sha256") ++sha;
      EXPECT_NE(name, "X-OBJECT-SHA256");
    }
    // Exactly one header of that name may arrive; two would mean that names differing only in case
    // were not merged.
    EXPECT_EQ(sha, 1u);
  }

  auto table = header_map({{"Content-Type", "a"}, {"content-type", "b"}, {"X-T", "tab\there"}});
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (std::vector<HttpHeader>{{"content-type", "b"}, {"x-t", "tab\there"}}));
  // Names must be non-empty and free of blanks and colons; values may not hold newline, carriage
  // return, NUL or DEL, although a tab passed above. The NUL case gives its length explicitly
  // because a plain literal would end at the NUL.
  struct Bad {
    HttpHeader h;
    std::string text;
  } bad[] = {
      {{"", "v"}, "invalid transfer header name: invalid HTTP header name"},
      {{"a b", "v"}, "invalid transfer header name: invalid HTTP header name"},
      {{"x:y", "v"}, "invalid transfer header name: invalid HTTP header name"},
      {{"x", "a\nb"}, "invalid transfer header value: failed to parse header value"},
      {{"x", "a\rb"}, "invalid transfer header value: failed to parse header value"},
      {{"x", std::string("a\0b", 3)}, "invalid transfer header value: failed to parse header value"},
      {{"x", "a\x7f"}, "invalid transfer header value: failed to parse header value"},
  };
  for (const auto& c : bad) EXPECT_EQ(header_map({c.h}).error(), ObjectHttpError::invalid_request(c.text)) << c.h.name;
}

TEST_F(TransferTest, EtagRules) {
  PresignedObjectTransferHttp http;
  auto ids = reserve(1);
  // Gets a target straight from the client so that put() can be tested without the queue's retries
  // and events. The one target serves every case.
  auto targets = client->create_object_upload_batch(
      workspace, "dev", "a", {{ids[0].object_id, Kind::SYNC_OBJECT_KIND_CONTENT_PACK, sha256_hex(ids[0].ciphertext),
                               static_cast<int64_t>(ids[0].ciphertext.size())}});
  ASSERT_TRUE(targets);
  const auto& t = (*targets)[0];
  // A weak ETag is kept exactly as sent, prefix and quotes included. A missing one, or one with
  // non-ASCII bytes, gives an empty optional while the upload itself still counts as a success.
  struct Case {
    json action;
    std::optional<std::string> etag;
  } cases[] = {
      {{{"status", 200}, {"headers", {{"ETag", "W/\"abc\""}}}}, "W/\"abc\""},
      {{{"status", 204}}, std::nullopt},
      {{{"status", 200}, {"headers", {{"etag", "\"caf\xc3\xa9\""}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    object_rule(c.action);
    auto r = http.put({t.put_url, t.headers, ids[0].ciphertext});
    ASSERT_TRUE(r) << c.action.dump();
    EXPECT_EQ(*r, c.etag) << c.action.dump();
  }
  object_rule({{"status", 500}, {"body", "busy"}});
  EXPECT_EQ(http.put({t.put_url, t.headers, "x"}).error(), ObjectHttpError::http_status(500, "busy"));
  // The gate refuses an address before anything is sent.
  auto refused = http.get({"http://192.0.2.1/x", {}, {}});
  ASSERT_FALSE(refused);
  // InvalidRequest, not Network, tells a refusal from a failed connection; the queue treats it as
  // final.
  EXPECT_EQ(refused.error().kind, ObjectHttpError::Kind::InvalidRequest);
}

TEST_F(TransferTest, DownloadChecks) {
  auto ids = uploaded(2);
  struct Case {
    json rule;  // spoils the second object's GET
    // Changes what the service declares while the stored bytes stay intact, whereas rule changes
    // the bytes or their delivery.
    std::function<void(std::vector<client::ObjectDownloadTargetDescriptor>&)> edit;
    std::string starts;
    // Counts the GETs of both objects. It is 1 only for the target declaring 300 MiB, which is
    // over the 256 MiB limit and is refused before its request goes out.
    size_t gets;
  } cases[] = {
      {{{"flipByte", 0}}, nullptr, "sync integrity error: downloaded object " + ids[1] + " hash mismatch: expected ", 2},
      // Shorter and different: the hash text wins.
      {{{"shortGet", 3}}, nullptr, "sync integrity error: downloaded object " + ids[1] + " hash mismatch", 2},
      {nullptr, [](auto& t) { t[1].size_bytes += 1; },
       "sync integrity error: downloaded object " + ids[1] + " size mismatch: expected ", 2},
      {nullptr, [](auto& t) { t[1].size_bytes -= 1; },
       "sync integrity error: downloaded object " + ids[1] + " size mismatch: expected ", 2},
      {nullptr, [](auto& t) { t[1].size_bytes = int64_t{300} << 20; },
       "sync integrity error: downloaded object " + ids[1] + " declares", 1},
      {nullptr, [](auto& t) { t[1].ciphertext_sha256[0] ^= 0x20; }, "sync integrity error: downloaded object", 2},
  };
  // Every case spoils only the second object, of 1014 bytes: a declared size of 1015 or 1013 must
  // both fail. The last case flips one bit in the first character of the declared hash, which
  // turns a letter into upper case, so the hash must match exactly, case included.
  for (const auto& c : cases) {
    standin().clear_rules();
    standin().clear_log();
    sink = std::make_shared<Recorder>();
    // Downloads run one at a time here, so the second GET is the second object's; this also fixes
    // the shape at SCFX.
    if (!c.rule.is_null()) object_rule(c.rule, 2);
    api->on_download = c.edit;
    auto r = queue({.max_download_concurrency = 1}).download_objects(workspace, "dev", ids);
    api->on_download = nullptr;
    ASSERT_FALSE(r) << c.starts;
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << r.error().message();
    EXPECT_EQ(sink->shape(), "SCFX") << c.starts;
    EXPECT_EQ(sink->of<Ev::Failed>().at(0).error, r.error().message());
    EXPECT_EQ(object_requests("GET"), c.gets) << c.starts;
  }
}

// However the service spells this machine (mapped, compatible and numeric forms, names that
// resolve here, the addresses of its own interfaces, link-local), a download never connects to
// it: the address is refused before anything is sent, once and for all.
TEST_F(TransferTest, DownloadsNeverReachThisMachineByAnotherSpelling) {
  auto ids = uploaded(1);
  // Its port goes into every spelling below, so a request that did get out to this machine would
  // raise the count.
  CountingListener listener;
  ASSERT_GT(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  char name[256] = {0};
  // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it is
  // cut short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::vector<std::string> hosts = {
      "[::ffff:7f00:1]", "[::ffff:127.0.0.1]", "[0:0:0:0:0:ffff:7f00:1]", "[::7f00:1]", "[::127.0.0.1]",
      "[::1]", "[::]", "0.0.0.0", "[::ffff:0.0.0.0]", "127.0.0.1", "127.1", "2130706433", "0x7f000001",
      "127.0.1.1", "localhost", "LocalHost", name,
      "169.254.169.254", "[::ffff:169.254.169.254]", "[fe80::1]", "[fe80::1%25lo]",
  };
  for (const auto& h : interface_hosts()) hosts.push_back(h);
  // Both schemes are tried, so the refusal cannot rest on plain http alone.
  for (const std::string scheme : {"https", "http"}) {
    for (const auto& host : hosts) {
      const std::string url = scheme + "://" + host + ":" + port + "/__objects/x?sig=1";
      SCOPED_TRACE(url);
      standin().clear_log();
      sink = std::make_shared<Recorder>();
      const int before = listener.accepted();
      api->on_download = [&](auto& targets) { targets[0].get_url = url; };
      auto r = queue({.retry_base_delay = {}}).download_objects(workspace, "dev", ids);
      api->on_download = nullptr;
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("sync transport error: presigned address refused: "))
          << r.error().message();
      // The message must not repeat the address, whose query string carries the signature.
      EXPECT_EQ(r.error().message().find(url), std::string::npos);
      EXPECT_EQ(sink->shape(), "SFX");  // final at the first attempt: no retry
      EXPECT_EQ(listener.accepted(), before);
    }
  }
  // The service's own origin on this machine still serves its objects.
  auto own = queue().download_objects(workspace, "dev", ids);
  ASSERT_TRUE(own) << own.error().message();
}

TEST_F(TransferTest, StalledServerCannotHangARun) {
  auto ids = uploaded(1);
  // The server stalls for 4 s but the transfer may be idle for only 1 s, so the first attempt is
  // abandoned as a network failure. The rule is then used up and the second attempt succeeds.
  object_rule({{"stallMs", 4000}});
  auto r = queue({.max_attempts = 2, .retry_base_delay = {}}, {.connect = std::chrono::milliseconds(2000),
                                                               .low_speed = std::chrono::milliseconds(1000)})
               .download_objects(workspace, "dev", ids);
  ASSERT_TRUE(r) << r.error().message();
  // The stalled attempt was given up for a second one, not waited out.
  auto retry = sink->of<Ev::Retrying>();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_FALSE(retry[0].error.empty());
}

TEST_F(TransferTest, MissingTargetAndArguments) {
  auto objects = reserve(2);
  // The service answers successfully but with one target too few; the error must name the object
  // left without one.
  api->on_upload = [](auto& targets) { targets.pop_back(); };
  auto r = queue().upload_reserved_objects(workspace, "dev", "a", objects);
  api->on_upload = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::transport("upload batch response missing target for " + objects[1].object_id));
  EXPECT_EQ(sink->shape().back(), 'X');

  sink = std::make_shared<Recorder>();
  standin().clear_log();
  auto q = queue();
  // Empty lists succeed with an empty result, without an event or a call to the service. The
  // arguments are still checked first, as the blank workspace with an empty list shows.
  EXPECT_TRUE(q.upload_reserved_objects(workspace, "dev", "a", {})->empty());
  EXPECT_TRUE(q.download_objects(workspace, "dev", {})->empty());
  EXPECT_EQ(q.upload_reserved_objects(" \t", "dev", "a", {}).error(), SyncError::invalid_argument("workspace_id is required"));
  EXPECT_EQ(q.upload_reserved_objects("w", "", "a", {}).error(), SyncError::invalid_argument("device_id is required"));
  EXPECT_EQ(q.upload_reserved_objects("w", "d", " ", {}).error(), SyncError::invalid_argument("upload_attempt_id is required"));
  EXPECT_EQ(q.download_objects("w", "\n", {"x"}).error(), SyncError::invalid_argument("device_id is required"));
  EXPECT_EQ(q.upload_reserved_objects("w", "d", "a", {{" ", "x", Kind::SYNC_OBJECT_KIND_COMMIT_BODY}}).error(),
            SyncError::invalid_argument("object_id is required"));
  // Argument errors come before the first event, so not even S or X is recorded.
  EXPECT_EQ(sink->shape(), "");
  EXPECT_EQ(calls("CreateObjectUploadBatch") + calls("CreateObjectDownloadBatch"), 0u);

  auto http = std::make_shared<PresignedObjectTransferHttp>();
  EXPECT_EQ(ObjectTransferQueue::create(api, http, {.max_upload_concurrency = 0}).error().text(),
            "max_upload_concurrency must be at least 1");
  // With two bad values the download limit is the one reported, so it is checked before the
  // attempts.
  EXPECT_EQ(ObjectTransferQueue::create(api, http, {.max_download_concurrency = 0, .max_attempts = 0}).error().text(),
            "max_download_concurrency must be at least 1");
  EXPECT_EQ(ObjectTransferQueue::create(api, http, {.max_attempts = 0}).error().text(), "max_attempts must be at least 1");
}

TEST(TransferRules, CompletionChecks) {
  using client::ObjectUploadCompletion;
  using client::UploadedObjectMetadata;
  std::vector<client::ObjectUploadDescriptor> up{{"o1", Kind::SYNC_OBJECT_KIND_CONTENT_PACK, "h1", 10},
                                                 {"o2", Kind::SYNC_OBJECT_KIND_COMMIT_BODY, "h2", 20}};
  UploadedObjectMetadata m1{"o1", "h1", 10}, m2{"o2", "h2", 20};
  auto reason = client::SyncObjectErrorReason::SYNC_OBJECT_ERROR_REASON_CHECKSUM_MISMATCH;
  struct Case {
    std::vector<ObjectUploadCompletion> answer;
    // Empty means the answer must be accepted.
    std::optional<SyncError> error;
  } cases[] = {
      {{{m2, {}}, {m1, {}}}, std::nullopt},
      {{{m1, {}}}, SyncError::transport("complete upload response count mismatch: expected 2, got 1")},
      {{{m1, reason}, {m2, {}}}, SyncError::transport("object upload completion failed: checksum_mismatch")},
      {{{std::nullopt, {}}, {m2, {}}}, SyncError::transport("complete upload response missing object metadata")},
      {{{UploadedObjectMetadata{"o9", "h1", 10}, {}}, {m2, {}}},
       SyncError::transport("complete upload response included unknown object o9")},
      {{{UploadedObjectMetadata{"o1", "H1", 11}, {}}, {m2, {}}},
       SyncError::integrity("completed object o1 hash mismatch: expected h1, got H1")},
      {{{UploadedObjectMetadata{"o1", "h1", 11}, {}}, {m2, {}}},
       SyncError::integrity("completed object o1 size mismatch: expected 10, got 11")},
  };
  // The entry with both a wrong hash and a wrong size must report the hash, so that is compared
  // first, and H1 against h1 shows that case matters.
  for (const auto& c : cases) {
    auto r = validate_upload_completions(c.answer, up);
    if (!c.error) {
      ASSERT_TRUE(r);
      // The result keeps the order of the service's answer, m2 before m1, not the order of the
      // uploads.
      EXPECT_EQ(*r, (std::vector<UploadedObjectMetadata>{m2, m1}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(TransferRules, RetryDelays) {
  auto ms = [](uint64_t v) { return RetryDuration::from_millis(v); };
  // The expected values fit a jitter of the clock modulo (quarter + 1) ms, with the quarter in
  // whole milliseconds. For 250 ms the quarter is 62, so a clock of 62 adds 62 and 63 wraps to 0;
  // for 3 ms it is 0 and nothing is added. At index 1 the doubled delay of 500 ms gives a quarter
  // of 125. For 10 s the quarter is capped at 1000 ms, giving 11 s.
  EXPECT_EQ(retry_delay_with_clock({}, 0, 123), RetryDuration{});
  EXPECT_EQ(retry_delay_with_clock(ms(3), 0, 999), ms(3));
  EXPECT_EQ(retry_delay_with_clock(ms(4), 0, 0), ms(4));
  EXPECT_EQ(retry_delay_with_clock(ms(4), 0, 1), ms(5));
  EXPECT_EQ(retry_delay_with_clock(ms(250), 0, 62), ms(312));
  EXPECT_EQ(retry_delay_with_clock(ms(250), 0, 63), ms(250));
  EXPECT_EQ(retry_delay_with_clock(ms(250), 1, 125), ms(625));
  EXPECT_EQ(retry_delay_with_clock({10, 0}, 0, 1000), (RetryDuration{11, 0}));
  // The largest duration that can be held. Half the maximum times 6 overflows, and must stop here
  // instead of wrapping round to a short delay.
  RetryDuration max{UINT64_MAX, 999'999'999};
  EXPECT_EQ(retry_delay_with_clock({UINT64_MAX / 2, 0}, 5, 0), max);
  EXPECT_EQ(retry_delay_with_clock(max, UINT64_MAX, 0), max);
  // This one reads the real clock, so only the range can be checked: 250 ms plus 0 to 62.
  auto d = retry_delay(ms(250), 0);
  EXPECT_GE(d.whole_millis(), 250u);
  EXPECT_LE(d.whole_millis(), 312u);
}

}  // namespace
}  // namespace tavo::sync
