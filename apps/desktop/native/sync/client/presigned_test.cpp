// The presigned address gate, and the stand-in's own service rules driven through the client
// and the gate: objects from reservation to download, publishing, versions, refusals, state.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "sync/client/presigned.hpp"
#include "sync/client/test_support.hpp"

namespace tavo::sync::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::string body;
  std::optional<std::string> etag;
  std::string error;  // the gate's refusal or curl's failure
};

size_t collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}
size_t etag_of(char* d, size_t s, size_t n, void* u) {
  std::string_view line(d, s * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::optional<std::string>*>(u) = std::string(line);
  }
  return s * n;
}

// One presigned PUT (with a body) or GET, through the gate.
Reply transfer(const std::string& url, const std::vector<HttpHeader>& headers,
               const std::optional<std::string>& put_body = std::nullopt) {
  Reply out;
  CURL* h = curl_easy_init();
  PresignedPin pin;
  if (auto ok = prepare_presigned(h, url, pin); !ok) {
    curl_easy_cleanup(h);
    out.error = ok.error().text;
    return out;
  }
  curl_slist* list = presigned_header_list(headers);
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, etag_of);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.etag);
  if (put_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, put_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(put_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::size_t object_requests() {
  std::size_t n = 0;
  for (const auto& e : standin().log())
    if (e["path"].get<std::string>().starts_with("/__objects/")) ++n;
  return n;
}

TEST(PresignedGate, AllowsHttpsElsewhereAndThisMachineOnlyAtALocalServiceOrigin) {
  const std::string remote = "https://api.example.invalid";
  const std::string local = "http://127.0.0.1:4000";
  // {address, allowed with a remote service, allowed with the local service at 127.0.0.1:4000}
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"https://objects.example.invalid/a?sig=1", true, true},
      {"http://127.0.0.1:4000/a", false, true},
      {"HTTP://127.0.0.1:4000/a", false, true},
      {"http://127.0.0.1:4001/a", false, false},  // another port of this machine
      {"http://127.0.0.1/a", false, false},
      {"http://localhost:4000/a", false, false},  // the same machine by another name
      {"https://127.0.0.1:4000/a", false, false},
      {"https://localhost/a", false, false},
      {"https://admin.localhost/a", false, false},
      {"http://[::1]:4000/a", false, false},
      {"https://127.0.0.2/a", false, false},
      {"https://0.0.0.0/a", false, false},
      // This machine and link-local addresses in their IPv6, mapped and compatible forms.
      {"https://[::ffff:7f00:1]/a", false, false},
      {"https://[::7f00:1]/a", false, false},
      {"https://[::]/a", false, false},
      {"https://[fe80::1]/a", false, false},
      {"https://[fe80::1%25eth0]/a", false, false},
      {"https://169.254.169.254/a", false, false},
      {"https://[::ffff:a9fe:a9fe]/a", false, false},
      {"http://[::ffff:7f00:1]:4000/a", false, false},  // the local service's address, spelled otherwise
      {"https://[2001:db8::1]/a", true, true},
      {"http://example.invalid/a", false, false},
      {"http://10.0.0.1/a", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://127.0.0.1/a", false, false},
      {"https://user:secret@objects.example.invalid/a", false, false},
      {"https://user@objects.example.invalid/a", false, false},
      {"http://u@127.0.0.1:4000/a", false, false},
      {"not an address", false, false},
      {"", false, false},
  };
  for (const auto& [url, with_remote, with_local] : cases) {
    for (const auto& [service, allowed] : {std::pair{remote, with_remote}, std::pair{local, with_local}}) {
      auto r = check_presigned_url(url, service);
      EXPECT_EQ(r.has_value(), allowed) << url << " with service " << service;
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("presigned address refused: ")) << r.error();
        if (!url.empty()) {
          EXPECT_EQ(r.error().find(url), std::string::npos) << r.error();
          EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
        }
      }
    }
  }
  // An IPv6 service origin on this machine admits exactly its own origin.
  EXPECT_TRUE(check_presigned_url("http://[::1]:5/a", "http://[::1]:5"));
  EXPECT_FALSE(check_presigned_url("http://[::1]:6/a", "http://[::1]:5"));
}

TEST(PresignedGate, DropsHostCredentialProxyAndHopByHopHeaders) {
  for (const char* name : {"Authorization", "authorization", "Cookie", "PROXY-AUTHORIZATION", "Proxy-Connection",
                           "Host", "HOST", "Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade",
                           "Content-Length", "Expect"})
    EXPECT_FALSE(presigned_header_allowed(name)) << name;
  for (const char* name : {"Content-Type", "X-Object-Sha256", "x-authorization-hint", "X-Api-Key", "x-host"})
    EXPECT_TRUE(presigned_header_allowed(name)) << name;
  const std::vector<HttpHeader> asked = {{"Host", "internal.admin"}, {"X-Api-Key", "k"}, {"Connection", "close"}};
  curl_slist* list = presigned_header_list(asked);
  std::vector<std::string> sent;
  for (auto* p = list; p; p = p->next) sent.emplace_back(p->data);
  curl_slist_free_all(list);
  EXPECT_EQ(sent, std::vector<std::string>{"X-Api-Key: k"});
}

// A workspace with one uploaded, completed commit body and its bytes.
struct Uploaded {
  std::string workspace;
  std::string device;
  std::string object;
  std::string bytes;
  std::string sha;
};

class StandinService : public StandinTest {
 protected:
  ConnectSyncClient client = signed_in();

  std::string new_workspace() {
    auto ws = client.create_workspace("tavo-sync-v1");
    EXPECT_TRUE(ws) << error_of(ws);
    return ws ? ws->workspace_id : "";
  }

  // Reserves and asks for the upload target of `bytes`, declaring `size` (its length by default).
  ObjectUploadTargetDescriptor target(const std::string& ws, const std::string& bytes,
                                      std::optional<std::int64_t> size = std::nullopt,
                                      std::string* object_id = nullptr) {
    auto reserved = client.reserve_object_ids(ws, "dev", {{"commit-body", SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY}});
    EXPECT_TRUE(reserved && reserved->size() == 1) << error_of(reserved);
    if (!reserved || reserved->empty()) return {};
    const auto& id = (*reserved)[0].object_id;
    if (object_id) *object_id = id;
    auto targets = client.create_object_upload_batch(
        ws, "dev", "attempt-1",
        {{id, SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY, sha256_hex(bytes),
          size.value_or(static_cast<std::int64_t>(bytes.size()))}});
    EXPECT_TRUE(targets && targets->size() == 1) << error_of(targets);
    return targets && !targets->empty() ? (*targets)[0] : ObjectUploadTargetDescriptor{};
  }

  Uploaded upload(const std::string& ws, const std::string& bytes) {
    Uploaded u{ws, "dev", "", bytes, sha256_hex(bytes)};
    auto t = target(ws, bytes, std::nullopt, &u.object);
    auto put = transfer(t.put_url, t.headers, bytes);
    EXPECT_EQ(put.status, 200) << put.body << put.error;
    auto done = client.complete_object_upload_batch(ws, "dev", "attempt-1",
                                                    {{u.object, u.sha, static_cast<std::int64_t>(bytes.size()), put.etag}});
    EXPECT_TRUE(done && done->size() == 1 && (*done)[0].object) << error_of(done);
    return u;
  }

  PublishCommitInput commit(const Uploaded& body, std::string id, std::string expected_head) {
    return {body.workspace, std::move(id), SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, std::move(expected_head), {},
            "dev-1", 1, body.object, body.sha, static_cast<std::int64_t>(body.bytes.size()), {}, {1, 2, 3}};
  }
};

TEST_F(StandinService, ObjectRoundTripThroughTheGate) {
  auto ws = new_workspace();
  std::string bytes = "sealed bytes \x01\x02";
  std::string object;
  auto t = target(ws, bytes, std::nullopt, &object);
  ASSERT_EQ(t.headers, (std::vector<HttpHeader>{{"Content-Type", "application/octet-stream"},
                                                {"X-Object-Sha256", sha256_hex(bytes)}}));
  // A required header that would carry credentials is never sent.
  auto headers = t.headers;
  headers.push_back({"Authorization", "Bearer tok-1"});
  headers.push_back({"Cookie", "session=1"});
  standin().clear_log();
  auto put = transfer(t.put_url, headers, bytes);
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(put.etag);
  EXPECT_EQ(put.etag->size(), 34u);
  EXPECT_EQ(put.etag->front(), '"');
  json entry = standin().log().back();
  EXPECT_EQ(header(entry, "authorization"), std::nullopt);
  EXPECT_EQ(header(entry, "cookie"), std::nullopt);
  EXPECT_EQ(header(entry, "content-type"), "application/octet-stream");

  auto done = client.complete_object_upload_batch(ws, "dev", "attempt-1", {{object, sha256_hex(bytes), 15, put.etag}});
  ASSERT_TRUE(done) << error_of(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].object, (UploadedObjectMetadata{object, sha256_hex(bytes), 15}));
  EXPECT_EQ((*done)[0].error_reason, std::nullopt);

  auto down = client.create_object_download_batch(ws, "dev", {object});
  ASSERT_TRUE(down && down->size() == 1) << error_of(down);
  EXPECT_EQ((*down)[0].kind, SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY);
  EXPECT_EQ((*down)[0].size_bytes, 15);
  EXPECT_EQ(transfer((*down)[0].get_url, (*down)[0].headers).body, bytes);

  // Spoiled downloads: short, and one byte flipped.
  standin().rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"shortGet", 4}}}});
  EXPECT_EQ(transfer((*down)[0].get_url, {}).body, bytes.substr(0, 4));
  standin().rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"flipByte", 0}}}});
  EXPECT_EQ(transfer((*down)[0].get_url, {}).body[0], static_cast<char>(bytes[0] ^ 0xff));

  // A redirect is the answer; it is not followed.
  standin().clear_log();
  standin().rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"redirect", (*down)[0].get_url}}}});
  auto redirected = transfer((*down)[0].get_url, {});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(object_requests(), 1u);

  // A refused address fails before anything is sent.
  standin().clear_log();
  std::string with_user = (*down)[0].get_url;
  with_user.replace(with_user.find("://") + 3, 0, "someone@");
  auto refused = transfer(with_user, {});
  EXPECT_TRUE(refused.error.starts_with("presigned address refused")) << refused.error;
  EXPECT_EQ(object_requests(), 0u);

  // Objects that are not available cannot be downloaded.
  EXPECT_TRUE(error_of(client.create_object_download_batch(ws, "dev", {"obj_missing"})).find("not_found") !=
              std::string::npos);
}

TEST_F(StandinService, UploadRefusals) {
  auto ws = new_workspace();
  const std::string bytes = "abcd";
  auto t = target(ws, bytes);
  auto with_sig = [&](std::string url, const std::string& sig) {
    auto at = url.find("sig=") + 4;
    return url.replace(at, url.find('&', at) - at, sig);
  };
  auto without = [&](const std::string& name) {
    std::vector<HttpHeader> hs;
    for (const auto& h : t.headers)
      if (h.name != name) hs.push_back(h);
    return hs;
  };
  EXPECT_EQ(transfer(with_sig(t.put_url, "00"), t.headers, bytes).status, 403);
  EXPECT_EQ(transfer(t.put_url, without("X-Object-Sha256"), bytes).status, 403);
  EXPECT_EQ(transfer(t.put_url, without("Content-Type"), bytes).status, 403);
  EXPECT_EQ(transfer(t.put_url, t.headers, "abce").status, 400);  // digest
  EXPECT_EQ(transfer(t.put_url, t.headers, bytes).status, 200);
  EXPECT_EQ(transfer(t.put_url, t.headers, bytes).status, 409);  // no longer awaiting

  auto sized = target(ws, bytes, 5);
  EXPECT_EQ(transfer(sized.put_url, sized.headers, bytes).status, 400);  // size

  standin().control({{"op", "sync.presignTtl"}, {"ms", 1}});
  auto expired = target(ws, bytes);
  std::this_thread::sleep_for(5ms);
  standin().control({{"op", "sync.presignTtl"}, {"ms", 900000}});
  EXPECT_EQ(transfer(expired.put_url, expired.headers, bytes).status, 403);
}

TEST_F(StandinService, CompletionReasons) {
  auto ws = new_workspace();
  const std::string bytes = "0123456789";
  const std::string sha = sha256_hex(bytes);
  std::string never, truncated, wrong_sha, expired;
  target(ws, bytes, std::nullopt, &never);
  auto t = target(ws, bytes, std::nullopt, &truncated);
  standin().rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"truncateUpload", 3}}}});
  EXPECT_EQ(transfer(t.put_url, t.headers, bytes).status, 200);
  auto w = target(ws, bytes, std::nullopt, &wrong_sha);
  EXPECT_EQ(transfer(w.put_url, w.headers, bytes).status, 200);
  standin().control({{"op", "sync.presignTtl"}, {"ms", 1}});
  target(ws, bytes, std::nullopt, &expired);
  standin().control({{"op", "sync.presignTtl"}, {"ms", 900000}});
  std::this_thread::sleep_for(5ms);

  auto done = client.complete_object_upload_batch(
      ws, "dev", "attempt-1",
      {{never, sha, 10, {}}, {truncated, sha, 10, {}}, {wrong_sha, sha256_hex("other"), 10, {}}, {expired, sha, 10, {}},
       {"obj_unknown", sha, 10, {}}});
  ASSERT_TRUE(done) << error_of(done);
  std::vector<std::optional<SyncObjectErrorReason>> reasons;
  for (const auto& c : *done) {
    EXPECT_FALSE(c.object);
    reasons.push_back(c.error_reason);
  }
  using R = SyncObjectErrorReason;
  EXPECT_EQ(reasons, (std::vector<std::optional<R>>{R::SYNC_OBJECT_ERROR_REASON_CANCELED,
                                                     R::SYNC_OBJECT_ERROR_REASON_SIZE_MISMATCH,
                                                     R::SYNC_OBJECT_ERROR_REASON_CHECKSUM_MISMATCH,
                                                     R::SYNC_OBJECT_ERROR_REASON_UPLOAD_EXPIRED,
                                                     R::SYNC_OBJECT_ERROR_REASON_CANCELED}));
}

TEST_F(StandinService, PublishingRules) {
  auto ws = new_workspace();
  auto body = upload(ws, "first body");
  auto first = client.publish_commit(commit(body, "c1", ""));
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(*first, (PublishCommitOutput{"c1", 1, false}));

  // Stale head: the service's conflict text, which the sync run recognises.
  auto stale = client.publish_commit(commit(body, "c2", ""));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "sync transport error: PublishCommit failed: aborted: head conflict: expected head none, workspace head is c1");
  EXPECT_TRUE(contains_case_insensitive(stale.error().text(), "head conflict"));

  auto second = client.publish_commit(commit(body, "c2", "c1"));
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(second->head_version, 2);

  // The same commit again, after the head moved: the stored one, idempotent.
  EXPECT_EQ(client.publish_commit(commit(body, "c1", "")).value(), (PublishCommitOutput{"c1", 2, true}));
  auto other = commit(body, "c1", "");
  other.device_seq = 9;
  EXPECT_TRUE(error_of(client.publish_commit(other)).starts_with("sync transport error: PublishCommit failed: already_exists"));

  // Body and referenced objects must be available and match.
  auto bad = commit(body, "c3", "c2");
  bad.body_size_bytes += 1;
  EXPECT_TRUE(error_of(client.publish_commit(bad)).find("failed_precondition") != std::string::npos);
  bad = commit(body, "c3", "c2");
  bad.referenced_object_ids = {"obj_missing"};
  EXPECT_TRUE(error_of(client.publish_commit(bad)).find("failed_precondition") != std::string::npos);

  auto head = client.get_head(ws);
  EXPECT_EQ(head.value(), (SyncHead{"c2", "", 2}));

  // Pages by server sequence; the cursor follows the last entry.
  auto page = client.list_commits(ws, 0, 1);
  ASSERT_TRUE(page) << error_of(page);
  ASSERT_EQ(page->commits.size(), 1u);
  EXPECT_EQ(page->commits[0].commit_id, "c1");
  EXPECT_EQ(page->commits[0].signature, (Bytes{1, 2, 3}));
  EXPECT_TRUE(page->has_more);
  auto rest = client.list_commits(ws, page->next_after_server_seq, 0);
  ASSERT_TRUE(rest) << error_of(rest);
  ASSERT_EQ(rest->commits.size(), 1u);
  EXPECT_EQ(rest->commits[0].commit_id, "c2");
  EXPECT_FALSE(rest->has_more);
  EXPECT_EQ(rest->next_after_server_seq, rest->commits[0].server_seq);
}

TEST_F(StandinService, VersionsKeysAndSwitches) {
  auto ws = new_workspace();
  auto updated = client.update_workspace_metadata({ws, {7}, 1, 0});
  ASSERT_TRUE(updated) << error_of(updated);
  EXPECT_EQ(updated->metadata_version, 1);
  EXPECT_EQ(updated->encrypted_metadata, Bytes{7});
  EXPECT_TRUE(error_of(client.update_workspace_metadata({ws, {}, 3, 0}))
                  .starts_with("sync transport error: UpdateWorkspaceMetadata failed: aborted: version conflict: "));
  EXPECT_TRUE(error_of(client.update_workspace_metadata({ws, {}, 1, 1})).find("invalid_argument") != std::string::npos);
  EXPECT_TRUE(error_of(client.update_workspace_key({ws, {}, 0, 0})).find("invalid_argument") != std::string::npos);
  EXPECT_EQ(client.update_workspace_key({ws, {1}, 1, 0})->workspace_key_version, 1);

  auto device = client.register_device(ws, Bytes(32, 5), {}, {});
  ASSERT_TRUE(device) << error_of(device);
  EXPECT_TRUE(device->device_id.starts_with("dev_"));
  EXPECT_EQ(client.update_device_metadata({ws, device->device_id, {1}, 1, 0})->metadata_version, 1);
  EXPECT_TRUE(error_of(client.update_device_metadata({ws, device->device_id, {1}, 2, 0})).find("version conflict") !=
              std::string::npos);

  standin().control({{"op", "sync.seedEnvelope"},
                     {"workspaceId", ws},
                     {"envelope", {{"envelopeId", "passphrase:v1"}, {"recipientType", 1}, {"keyVersion", 1},
                                   {"kdfParamsJson", "{}"}, {"encryptedEnvelope", "AQI="}, {"createdByDeviceId", "dev_x"}}}});
  auto envelopes = client.list_key_envelopes(ws);
  ASSERT_TRUE(envelopes && envelopes->size() == 1) << error_of(envelopes);
  EXPECT_EQ((*envelopes)[0].recipient_type, SyncKeyRecipientType::SYNC_KEY_RECIPIENT_TYPE_PASSPHRASE);
  EXPECT_EQ((*envelopes)[0].encrypted_envelope, (Bytes{1, 2}));

  // Another account has its own state; its second account key is refused.
  standin().add_token("tok-keys", "user-keys");
  ConnectSyncClient other(std::string("Bearer tok-keys"));
  EXPECT_EQ(other.get_account_key_state().value(), std::nullopt);
  CreateAccountKeyInput key{"ak_1", "tavo-sync-v1", "recovery:v1",
                            SyncAccountKeyRecipientType::SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_RECOVERY_PHRASE, 1, "{}", {9}};
  auto created = other.create_account_key(key);
  ASSERT_TRUE(created) << error_of(created);
  EXPECT_EQ(created->envelope.envelope_id, "recovery:v1");
  EXPECT_EQ(other.get_account_key_state().value(), (SyncAccountKeyMetadata{"ak_1", "tavo-sync-v1"}));
  EXPECT_EQ(other.list_account_key_envelopes()->size(), 1u);
  EXPECT_TRUE(error_of(other.create_account_key(key)).find("already_exists") != std::string::npos);
  EXPECT_TRUE(other.list_workspaces()->empty());
  EXPECT_TRUE(error_of(other.get_head(ws)).find("not_found") != std::string::npos);

  // The switch, then deletion.
  standin().control({{"op", "sync.disable"}, {"user", "user-1"}});
  EXPECT_EQ(error_of(client.get_head(ws)), "sync is disabled on this server");
  standin().control({{"op", "sync.disable"}, {"user", "user-1"}, {"disabled", false}});
  ASSERT_TRUE(client.delete_workspace(ws));
  EXPECT_TRUE(error_of(client.get_head(ws)).starts_with("sync transport error: GetHead failed: not_found"));
}

TEST_F(StandinService, MalformedRequestsAndUnknownMethodsGetConnectErrors) {
  auto unknown = standin().post("tavo.sync.v1.SyncService/NoSuchMethod", "{}", "tok-1");
  EXPECT_EQ(unknown.value("code", ""), "unimplemented") << unknown.dump();
  auto malformed = standin().post("tavo.sync.v1.SyncService/GetHead", "{\"workspaceId\": 5", "tok-1");
  EXPECT_EQ(malformed.value("code", ""), "invalid_argument") << malformed.dump();
  auto unauthenticated = standin().post("tavo.sync.v1.SyncService/ListWorkspaces", "{}", "nobody");
  EXPECT_EQ(unauthenticated.value("code", ""), "unauthenticated") << unauthenticated.dump();
}

TEST(StandinState, SurvivesARestart) {
  fs::path dir = fs::temp_directory_path() / fmt::format("tavo-standin-state-{}", ::getpid());
  fs::remove_all(dir);
  std::string id;
  {
    tavo::testing::Standin s({.tls = false, .state_dir = dir.string()});
    ASSERT_TRUE(s.ok()) << s.error();
    s.add_token("t", "u");
    auto created = s.call("tavo.sync.v1.SyncService/CreateWorkspace", {{"cryptoVersion", "v"}}, "t");
    id = created["workspace"]["workspaceId"];
  }
  tavo::testing::Standin s({.tls = false, .state_dir = dir.string()});
  ASSERT_TRUE(s.ok()) << s.error();
  auto listed = s.call("tavo.sync.v1.SyncService/ListWorkspaces", json::object(), "t");
  ASSERT_EQ(listed["workspaces"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["workspaces"][0]["workspaceId"], id);
  s.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo::sync::client::testing
