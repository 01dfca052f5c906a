// The sync client against the loopback stand-in: scripted answers mapped to records or exact
// errors, request bodies as the stand-in received them, error mapping by real answers,
// concurrency, stopping, the deadline, and the stand-in's own service rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "sync/client/client.hpp"
#include "sync/client/test_support.hpp"
#include "test_time.hpp"

namespace tavo::sync::client::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Registered while globals are initialised, before the tests start. GoogleTest takes ownership of
// the environment and runs its SetUp before the first test, so nothing here deletes it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

// One scripted answer and what the call makes of it: a summary of the record, or the error.
struct Case {
  // Printed when the comparison fails; it plays no part in the call.
  const char* name;
  // Has to be the service method that `call` really uses, because the scripted answer is
  // registered under this name.
  const char* method;
  std::string answer;
  // Folds the result into text, so operations with different result types fit into one table and a
  // failure shows the whole record at once.
  std::function<std::string(const ConnectSyncClient&)> call;
  std::string expected;
};

// Plays a table of cases on one signed-in client. The comparison is an EXPECT, so one wrong case
// does not hide those after it.
void run_cases(const std::vector<Case>& cases) {
  auto client = signed_in();
  for (const auto& c : cases) {
    // Drops the previous case's script; a rule left unused would otherwise still be there to
    // answer this call.
    standin().clear_rules();
    script(c.method, c.answer);
    EXPECT_EQ(c.call(client), c.expected) << c.name;
  }
}

// Gives `f` the record on success and otherwise returns the full error message, so a case states
// either outcome as one expected string. T comes from the result and need not be named.
template <class T, class F>
std::string summary(const SyncResult<T>& r, F&& f) {
  return r ? f(*r) : r.error().message();
}

// Prints the commit fields in declaration order with bars between them, so an empty field shows as
// two bars in a row. The kind appears as its number and the signature as its byte count: in "[c1
// |0|||d|0|b|h|0||0|7]" the kind is unspecified and the parents are empty.
std::string commits_summary(const ListCommitsOutput& o) {
  std::string s = fmt::format("n={} more={} next={}", o.commits.size(), o.has_more, o.next_after_server_seq);
  for (const auto& c : o.commits)
    s += fmt::format(" [{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}]", c.commit_id, static_cast<int>(c.commit_kind),
                     c.expected_head_commit_id, fmt::join(c.parent_commit_ids, ","), c.author_device_id,
                     c.device_seq, c.body_object_id, c.body_ciphertext_sha256, c.body_size_bytes,
                     fmt::join(c.referenced_object_ids, ","), c.signature.size(), c.server_seq);
  return s;
}

// The values a commit needs besides its id and kind, without braces, so that a case can put its
// own fields around them. The 64-bit numbers are JSON strings, as protobuf JSON writes them, and
// the zeros show that presence counts and not the value.
const std::string kCommit =
    R"("authorDeviceId":"d","deviceSeq":"0","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"0","serverSeq":"7")";

TEST_F(StandinTest, CommitCalls) {
  // `get_head` prints its ids in quotes, so that an id of spaces can be told from an empty one.
  auto head = [](const ConnectSyncClient& c) {
    return summary(c.get_head("ws"), [](const SyncHead& h) {
      return fmt::format("'{}' '{}' {}", h.current_head_commit_id, h.latest_checkpoint_commit_id, h.head_version);
    });
  };
  // Returns the call itself with the cursor captured by value, because the outer lambda has ended
  // by the time the case runs. The cases need different cursors to show that a missing one in the
  // answer falls back to the request's.
  auto list = [](std::int64_t cursor) {
    return [cursor](const ConnectSyncClient& c) { return summary(c.list_commits("ws", cursor, 100), commits_summary); };
  };
  // Sends the id "sent" and leaves the rest at defaults, so the expected 'other ' can come only
  // from the answer.
  auto publish = [](const ConnectSyncClient& c) {
    return summary(c.publish_commit(PublishCommitInput{.commit_id = "sent"}), [](const PublishCommitOutput& o) {
      return fmt::format("'{}' {} {}", o.commit_id, o.head_version, o.idempotent);
    });
  };
  // The cases fix three rules. Kind 0 is accepted while 9 counts as missing. Text is checked for
  // being blank but not trimmed, so "c1 " keeps its space while " \t" fails. Checks run in a set
  // order, so a commit without both author and digest reports the author. A bad commit in the
  // middle of a page fails the page, and a publish answer separates a missing commit from a commit
  // without an id.
  run_cases({
      {"empty head", "GetHead", "{}", head, "'' '' 0"},
      {"blank head kept", "GetHead", R"({"currentHeadCommitId":"  ","headVersion":-3})", head, "'  ' '' -3"},
      {"empty page keeps the cursor", "ListCommits", "{}", list(250), "n=0 more=false next=250"},
      {"minimal commit, unspecified kind", "ListCommits",
       R"({"commits":[{"commitId":"c1 ","commitKind":"SYNC_COMMIT_KIND_UNSPECIFIED",)" + kCommit +
           R"(}],"hasMore":true,"nextAfterServerSeq":"7"})",
       list(0), "n=1 more=true next=7 [c1 |0|||d|0|b|h|0||0|7]"},
      {"all fields", "ListCommits",
       R"({"commits":[{"commit_id":"c","commitKind":2,"expectedHeadCommitId":"p","parentCommitIds":["p","q"],)" +
           kCommit + R"(,"referencedObjectIds":["o1","o1"],"signature":"AAEC","createdAt":"2020-01-01T00:00:00Z"}]})",
       list(3), "n=1 more=false next=3 [c|2|p|p,q|d|0|b|h|0|o1,o1|3|7]"},
      {"kind number past the enumeration", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":9,)" + kCommit + "}]}", list(0),
       "sync transport error: sync response missing commit.commit_kind"},
      {"first missing value decides", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":1,"bodyObjectId":"b"}]})", list(0),
       "sync transport error: sync response missing commit.author_device_id"},
      {"second of three has a blank body id", "ListCommits",
       R"({"commits":[{"commitId":"a","commitKind":1,)" + kCommit + R"(},{"commitId":"b","commitKind":1,)" +
           R"("authorDeviceId":"d","deviceSeq":"1","bodyObjectId":" \t","bodyCiphertextSha256":"h","bodySizeBytes":"1","serverSeq":"8"},)" +
           R"({"commitId":"c","commitKind":1,)" + kCommit + "}]}",
       list(0), "sync transport error: sync response missing commit.body_object_id"},
      {"no server_seq", "ListCommits",
       R"({"commits":[{"commitId":"c","commitKind":1,"authorDeviceId":"d","deviceSeq":"1","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"-5"}]})",
       list(0), "sync transport error: sync response missing commit.server_seq"},
      {"publish without commit", "PublishCommit", R"({"headVersion":"4"})", publish,
       "sync transport error: sync response missing commit"},
      {"publish commit without id", "PublishCommit", R"({"commit":{}})", publish,
       "sync transport error: sync response missing commit.commit_id"},
      {"publish answer's own id", "PublishCommit", R"({"commit":{"commitId":"other "}})", publish, "'other ' 0 false"},
      {"publish with all", "PublishCommit", R"({"commit":{"commitId":"x"},"headVersion":"9","idempotent":true})",
       publish, "'x' 9 true"},
  });
}

// The undecodable answer is a server error whose text comes from the decoder.
TEST_F(StandinTest, UndecodableAnswersAreServerErrors) {
  auto client = signed_in();
  // Each body fails in decoding, before any required value is looked at: an unknown enumeration
  // name, an array where an object belongs, a byte that is not valid UTF-8, and a body labelled
  // application/proto.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"({"commits":[{"commitId":"c","commitKind":"NOPE"}]})", "application/json"},
      {"[1,2]", "application/json"},
      {"{\"commits\":[{\"commitId\":\"\xff\"}]}", "application/json"},
      {"\x0a\x02\x08\x01", "application/proto"},
  };
  for (const auto& [body, type] : bodies) {
    standin().clear_rules();
    standin().rule({{"method", "ListCommits"},
                    {"times", 1},
                    {"action", {{"status", 200}, {"headers", {{"content-type", type}}}, {"bodyBase64", base64(body)}}}});
    auto r = client.list_commits("ws", 0, 1);
    // Must stop the test here: the lines below read the error, which a successful result does not
    // have.
    ASSERT_FALSE(r) << body;
    // The kind separates the two failures of a 200 answer: one that cannot be decoded is a server
    // error, while a decoded one with a missing value is a transport error.
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Server) << body << ": " << r.error().message();
    // Only the start is compared, since the rest is the decoder's own wording.
    EXPECT_TRUE(r.error().message().starts_with("sync server error: ListCommits failed: ")) << r.error().message();
  }
}


// The angle brackets make spaces and the end of a value visible: a value "v " prints as
// "<X-Mixed-Case=v >".
std::string headers_summary(const std::vector<HttpHeader>& hs) {
  std::string s;
  for (const auto& h : hs) s += fmt::format("<{}={}>", h.name, h.value);
  return s;
}

TEST_F(StandinTest, ObjectTransferCalls) {
  // Asks for no objects, yet one case answers with three and expects all three, which shows that
  // the client maps what it gets without comparing it with the request.
  auto reserve = [](const ConnectSyncClient& c) {
    return summary(c.reserve_object_ids("ws", "dev", {}), [](const std::vector<ReservedObject>& v) {
      std::string s = fmt::format("n={}", v.size());
      for (const auto& o : v) s += fmt::format(" [{}|{}|{}]", o.client_object_ref, o.object_id, static_cast<int>(o.kind));
      return s;
    });
  };
  auto upload = [](const ConnectSyncClient& c) {
    return summary(c.create_object_upload_batch("ws", "dev", "att", {}),
                   [](const std::vector<ObjectUploadTargetDescriptor>& v) {
                     std::string s = fmt::format("n={}", v.size());
                     for (const auto& t : v) s += fmt::format(" [{}|{}|{}]", t.object_id, t.put_url, headers_summary(t.headers));
                     return s;
                   });
  };
  // Prints "-" for an absent half. A reason that is present with value 0 prints "0", so the two
  // stay apart in the expected text.
  auto complete = [](const ConnectSyncClient& c) {
    return summary(c.complete_object_upload_batch("ws", "dev", "att", {}),
                   [](const std::vector<ObjectUploadCompletion>& v) {
                     std::string s = fmt::format("n={}", v.size());
                     for (const auto& r : v)
                       s += fmt::format(" [{}|{}]",
                                        r.object ? fmt::format("{},{},{}", r.object->object_id, r.object->ciphertext_sha256,
                                                               r.object->size_bytes)
                                                 : "-",
                                        r.error_reason ? std::to_string(static_cast<int>(*r.error_reason)) : "-");
                     return s;
                   });
  };
  // Asks for the same id twice, and the scripted answer lists it twice with different kinds; both
  // entries must come back, in order.
  auto download = [](const ConnectSyncClient& c) {
    return summary(c.create_object_download_batch("ws", "dev", {"a", "a"}),
                   [](const std::vector<ObjectDownloadTargetDescriptor>& v) {
                     std::string s = fmt::format("n={}", v.size());
                     for (const auto& t : v)
                       s += fmt::format(" [{}|{}|{}|{}|{}|{}]", t.object_id, static_cast<int>(t.kind), t.get_url,
                                        headers_summary(t.headers), t.ciphertext_sha256, t.size_bytes);
                     return s;
                   });
  };
  // The common start of the errors for a missing value, so each case adds just the path.
  const std::string miss = "sync transport error: sync response missing ";
  // Besides the single checks, the cases with two faults fix their order: the client reference
  // before the object id, the URL before the headers, the headers before the digest. Unknown
  // numbers are treated in two ways: a kind of 9 or 7 fails the call, while an error reason of 42
  // becomes absent and the entry survives. Sizes of 0, -1 and -2 pass, since presence is checked
  // and not range.
  run_cases({
      {"empty reservation answer", "ReserveObjectIds", "{}", reserve, "n=0"},
      {"answer order and count kept", "ReserveObjectIds",
       R"({"objects":[{"clientObjectRef":"b","objectId":"o2","kind":"SYNC_OBJECT_KIND_UNSPECIFIED"},{"clientObjectRef":"a","objectId":"o1","kind":2,"storageProvider":9},{"clientObjectRef":"a","objectId":"o1","kind":4}]})",
       reserve, "n=3 [b|o2|0] [a|o1|2] [a|o1|4]"},
      {"kind past the enumeration", "ReserveObjectIds", R"({"objects":[{"clientObjectRef":"a","objectId":"o","kind":9}]})",
       reserve, miss + "kind"},
      {"no kind", "ReserveObjectIds", R"({"objects":[{"clientObjectRef":"a","objectId":"o"}]})", reserve, miss + "kind"},
      {"no ref nor id", "ReserveObjectIds", R"({"objects":[{"kind":1}]})", reserve, miss + "client_object_ref"},
      {"blank object id", "CreateObjectUploadBatch", R"({"objects":[{"objectId":"   ","putUrl":"u"}]})", upload,
       miss + "object_id"},
      {"spaces kept, no headers, expiry dropped", "CreateObjectUploadBatch",
       R"({"objects":[{"objectId":" o ","putUrl":"u","expiresAt":"2030-01-01T00:00:00Z"}]})", upload, "n=1 [ o |u|]"},
      {"header texts unchanged", "CreateObjectUploadBatch",
       R"({"objects":[{"objectId":"o","putUrl":"u","requiredHeaders":[{"name":"X-Mixed-Case","value":"v "}]}]})", upload,
       "n=1 [o|u|<X-Mixed-Case=v >]"},
      {"empty header value", "CreateObjectUploadBatch",
       R"({"objects":[{"objectId":"o","putUrl":"u","requiredHeaders":[{"name":"a","value":""}]}]})", upload,
       miss + "header.value"},
      {"header without name or value", "CreateObjectUploadBatch",
       R"({"objects":[{"objectId":"o","putUrl":"u","requiredHeaders":[{}]}]})", upload, miss + "header.name"},
      {"address before headers", "CreateObjectUploadBatch",
       R"({"objects":[{"objectId":"o","requiredHeaders":[{}]}]})", upload, miss + "put_url"},
      {"completion of nothing", "CompleteObjectUploadBatch", R"({"objects":[{}]})", complete, "n=1 [-|-]"},
      {"completion reasons", "CompleteObjectUploadBatch",
       R"({"objects":[{"errorReason":"SYNC_OBJECT_ERROR_REASON_CHECKSUM_MISMATCH"},{"errorReason":42},{"errorReason":0,"object":{"objectId":"o","ciphertextSha256":"h","sizeBytes":"-1","state":3,"errorReason":2}}]})",
       complete, "n=3 [-|2] [-|-] [o,h,-1|0]"},
      {"object without digest", "CompleteObjectUploadBatch",
       R"({"objects":[{"errorReason":1,"object":{"objectId":"o","sizeBytes":"1"}}]})", complete,
       miss + "object.ciphertext_sha256"},
      {"object without size", "CompleteObjectUploadBatch",
       R"({"objects":[{"object":{"objectId":"o","ciphertextSha256":"h"}}]})", complete, miss + "object.size_bytes"},
      {"download target", "CreateObjectDownloadBatch",
       R"({"objects":[{"objectId":"a","kind":1,"getUrl":"g","ciphertextSha256":"h","sizeBytes":"0","expiresAt":"2030-01-01T00:00:00Z"},{"objectId":"a","kind":3,"getUrl":"g","requiredHeaders":[{"name":"n","value":"v"}],"ciphertextSha256":"h","sizeBytes":"-2"}]})",
       download, "n=2 [a|1|g||h|0] [a|3|g|<n=v>|h|-2]"},
      {"headers before the digest", "CreateObjectDownloadBatch",
       R"({"objects":[{"objectId":"a","kind":1,"getUrl":"g","requiredHeaders":[{"name":"n"}]}]})", download,
       miss + "header.value"},
      {"download without size", "CreateObjectDownloadBatch",
       R"({"objects":[{"objectId":"a","kind":1,"getUrl":"g","ciphertextSha256":"h"}]})", download, miss + "size_bytes"},
      {"second target fails the call", "CreateObjectDownloadBatch",
       R"({"objects":[{"objectId":"a","kind":1,"getUrl":"g","ciphertextSha256":"h","sizeBytes":"1"},{"objectId":"a","kind":7,"getUrl":"g","ciphertextSha256":"h","sizeBytes":"1"}]})",
       download, miss + "kind"},
  });
}

// The encrypted values appear as byte counts: "AQI=" is two bytes and prints 2. Also used for
// create, update and key calls, which return the same record.
std::string workspace_summary(const SyncWorkspaceMetadata& w) {
  return fmt::format("[{}|{}|{}|{}|{}|{}|{}|{}]", w.workspace_id, w.current_head_commit_id, w.head_version,
                     w.crypto_version, w.encrypted_metadata.size(), w.metadata_version,
                     w.encrypted_workspace_key.size(), w.workspace_key_version);
}

TEST_F(StandinTest, WorkspaceCalls) {
  auto list = [](const ConnectSyncClient& c) {
    return summary(c.list_workspaces(), [](const std::vector<SyncWorkspaceMetadata>& v) {
      std::string s = fmt::format("n={}", v.size());
      for (const auto& w : v) s += " " + workspace_summary(w);
      return s;
    });
  };
  // Sends an empty crypto version on purpose: the blank check applies to answers, and requests go
  // out as given.
  auto create = [](const ConnectSyncClient& c) { return summary(c.create_workspace(""), workspace_summary); };
  auto update = [](const ConnectSyncClient& c) {
    return summary(c.update_workspace_metadata({"ws", {}, 1, 0}), workspace_summary);
  };
  // A `SyncResult<void>` has no record to pass on, so the `summary` template cannot be used and
  // the text is built here.
  auto remove = [](const ConnectSyncClient& c) {
    auto r = c.delete_workspace("ws");
    return r ? std::string("deleted") : r.error().message();
  };
  const std::string miss = "sync transport error: sync response missing ";
  // A missing message and an empty one give different errors: `{}` reports "workspace", while a
  // workspace of `{}` reports "workspace.workspace_id". A null list reads as an empty list. Blank
  // means Unicode white space, so an id ending in U+3000 after other blanks still counts as
  // missing, while " a " is kept with its spaces. A blank current head passes, because that field
  // is not required.
  run_cases({
      {"empty list", "ListWorkspaces", "{}", list, "n=0"},
      {"null list", "ListWorkspaces", R"({"workspaces":null})", list, "n=0"},
      {"answer order, defaults, times dropped", "ListWorkspaces",
       R"({"workspaces":[{"workspaceId":"z","cryptoVersion":"v"},{"workspaceId":" a ","cryptoVersion":"v","headVersion":"-4","createdAt":"2020-01-01T00:00:00Z","encryptedMetadata":"AQI=","metadataVersion":"2","encryptedWorkspaceKey":"AQ==","workspaceKeyVersion":"3","currentHeadCommitId":" "}]})",
       list, "n=2 [z||0|v|0|0|0|0] [ a | |-4|v|2|2|1|3]"},
      {"second entry's blank crypto version", "ListWorkspaces",
       R"({"workspaces":[{"workspaceId":"a","cryptoVersion":"v"},{"workspaceId":"b","cryptoVersion":" "}]})", list,
       miss + "workspace.crypto_version"},
      {"id of white space only", "ListWorkspaces", R"({"workspaces":[{"workspaceId":" \t\n\u3000","cryptoVersion":"v"}]})",
       list, miss + "workspace.workspace_id"},
      {"neither id nor version", "ListWorkspaces", R"({"workspaces":[{}]})", list, miss + "workspace.workspace_id"},
      {"create without workspace", "CreateWorkspace", "{}", create, "sync transport error: sync response missing workspace"},
      {"create with empty workspace", "CreateWorkspace", R"({"workspace":{}})", create, miss + "workspace.workspace_id"},
      {"update without workspace", "UpdateWorkspaceMetadata", "{}", update,
       "sync transport error: sync response missing workspace"},
      {"update answer", "UpdateWorkspaceMetadata", R"({"workspace":{"workspaceId":"w","cryptoVersion":"c","metadataVersion":"1"}})",
       update, "[w||0|c|0|1|0|0]"},
      {"delete answer of anything", "DeleteWorkspace", R"({"unknown":[1,2,{}]})", remove, "deleted"},
  });
}

TEST_F(StandinTest, DeviceAndEnvelopeCalls) {
  // Shared by register and update, which both answer with a device. The three byte fields print as
  // sizes, so "[ d |w|0|0|0|0|0]" is a device with nothing but its ids.
  auto device = [](const SyncDeviceMetadata& d) {
    return fmt::format("[{}|{}|{}|{}|{}|{}|{}]", d.device_id, d.workspace_id, d.signing_public_key.size(),
                       d.encryption_public_key.size(), d.encrypted_device_name.size(), d.last_device_seq,
                       d.metadata_version);
  };
  // Captures the formatter by reference, which holds because the cases run inside this test, while
  // `device` is still alive.
  auto reg = [&](const ConnectSyncClient& c) { return summary(c.register_device("ws", {1}, {}, {}), device); };
  auto upd = [&](const ConnectSyncClient& c) { return summary(c.update_device_metadata({"ws", "d", {}, 1, 0}), device); };
  // The key update answers with a whole workspace, so the workspace checks and error paths apply
  // to it as well.
  auto key = [](const ConnectSyncClient& c) {
    return summary(c.update_workspace_key({"ws", {}, 1, 0}), workspace_summary);
  };
  auto envelopes = [](const ConnectSyncClient& c) {
    return summary(c.list_key_envelopes("ws"), [](const std::vector<SyncKeyEnvelopeMetadata>& v) {
      std::string s = fmt::format("n={}", v.size());
      for (const auto& e : v)
        s += fmt::format(" [{}|{}|{}|{}|{}|{}|{}|{}]", e.workspace_id, e.envelope_id, static_cast<int>(e.recipient_type),
                         e.recipient_device_id, e.key_version, e.kdf_params_json, e.encrypted_envelope.size(),
                         e.created_by_device_id);
      return s;
    });
  };
  const std::string miss = "sync transport error: sync response missing ";
  // A complete envelope without braces, so cases can extend it or repeat it around a faulty one.
  const std::string env = R"("workspaceId":"w","envelopeId":"e","recipientType":1,"keyVersion":"2","createdByDeviceId":"d")";
  // A null device is the same as none. The envelope cases leave out one or two required values at
  // a time to fix both path and order: without id and creator, the id is reported. Key version "0"
  // passes while an absent one fails, and the recipient device, the parameters and the encrypted
  // bytes may be missing.
  run_cases({
      {"register without device", "RegisterDevice", "{}", reg, "sync transport error: sync response missing device"},
      {"register with null device", "RegisterDevice", R"({"device":null})", reg,
       "sync transport error: sync response missing device"},
      {"device id of spaces", "RegisterDevice", R"({"device":{"deviceId":"   ","workspaceId":"w"}})", reg,
       miss + "device.device_id"},
      {"device without ids", "RegisterDevice", R"({"device":{}})", reg, miss + "device.device_id"},
      {"device defaults, spaces kept", "RegisterDevice", R"({"device":{"deviceId":" d ","workspaceId":"w"}})", reg,
       "[ d |w|0|0|0|0|0]"},
      {"device without workspace", "UpdateDeviceMetadata", R"({"device":{"deviceId":"d"}})", upd,
       miss + "device.workspace_id"},
      {"key answer without workspace", "UpdateWorkspaceKey", "{}", key,
       "sync transport error: sync response missing workspace"},
      {"key answer's workspace checked", "UpdateWorkspaceKey", R"({"workspace":{"workspaceId":"w"}})", key,
       miss + "workspace.crypto_version"},
      {"no envelopes", "ListKeyEnvelopes", "{}", envelopes, "n=0"},
      {"envelope defaults", "ListKeyEnvelopes",
       R"({"envelopes":[{"workspaceId":"w","envelopeId":"e","recipientType":"SYNC_KEY_RECIPIENT_TYPE_UNSPECIFIED","keyVersion":"0","createdByDeviceId":"d"},{)" +
           env + R"(,"recipientDeviceId":"r","kdfParamsJson":" {} ","encryptedEnvelope":"AAA="}]})",
       envelopes, "n=2 [w|e|0||0||0|d] [w|e|1|r|2| {} |2|d]"},
      {"envelope without id and creator", "ListKeyEnvelopes",
       R"({"envelopes":[{"workspaceId":"w","recipientType":1,"keyVersion":"1"}]})", envelopes, miss + "envelope.envelope_id"},
      {"recipient type 7", "ListKeyEnvelopes",
       R"({"envelopes":[{"workspaceId":"w","envelopeId":"e","recipientType":7,"keyVersion":"1","createdByDeviceId":"d"}]})",
       envelopes, miss + "envelope.recipient_type"},
      {"no key version", "ListKeyEnvelopes",
       R"({"envelopes":[{"workspaceId":"w","envelopeId":"e","recipientType":2,"createdByDeviceId":"d"}]})", envelopes,
       miss + "envelope.key_version"},
      {"no creator", "ListKeyEnvelopes", R"({"envelopes":[{"workspaceId":"w","envelopeId":"e","recipientType":2,"keyVersion":"1"}]})",
       envelopes, miss + "envelope.created_by_device_id"},
      {"second of three lacks its workspace", "ListKeyEnvelopes",
       "{\"envelopes\":[{" + env + "},{\"envelopeId\":\"e\"},{" + env + "}]}", envelopes, miss + "envelope.workspace_id"},
  });
}

TEST_F(StandinTest, AccountKeyCalls) {
  // Prints "none" for a successful call without a key, which the cases must keep apart from an
  // error about a damaged key.
  auto state = [](const ConnectSyncClient& c) {
    return summary(c.get_account_key_state(), [](const std::optional<SyncAccountKeyMetadata>& k) {
      return k ? fmt::format("[{}|{}]", k->account_key_id, k->crypto_version) : std::string("none");
    });
  };
  auto envelope = [](const SyncAccountKeyEnvelopeMetadata& e) {
    return fmt::format("[{}|{}|{}|{}|{}|{}]", e.account_key_id, e.envelope_id, static_cast<int>(e.recipient_type),
                       e.key_version, e.kdf_params_json, e.encrypted_envelope.size());
  };
  // Sends a default record. The client does not check its own input, so the scripted answer alone
  // decides the result.
  auto create = [&](const ConnectSyncClient& c) {
    return summary(c.create_account_key({}), [&](const CreatedAccountKey& k) {
      return fmt::format("[{}|{}] {}", k.account_key.account_key_id, k.account_key.crypto_version, envelope(k.envelope));
    });
  };
  auto list = [&](const ConnectSyncClient& c) {
    return summary(c.list_account_key_envelopes(), [&](const std::vector<SyncAccountKeyEnvelopeMetadata>& v) {
      std::string s = fmt::format("n={}", v.size());
      for (const auto& e : v) s += " " + envelope(e);
      return s;
    });
  };
  const std::string miss = "sync transport error: sync response missing ";
  const std::string key = R"("accountKey":{"accountKeyId":"k","cryptoVersion":"v"})";
  // Key version "0" is there to be accepted: in the expected "[k|e|1|0||0]" the first 0 is that
  // version, the empty field the parameters, and the last 0 the encrypted size.
  const std::string env = R"("accountKeyId":"k","envelopeId":"e","recipientType":1,"keyVersion":"0")";
  // The same gap is judged by operation: an answer without an account key is "none" for the state
  // call and an error for the create call. Creation checks the key completely before it looks for
  // the envelope. Recipient type 0 is kept and 3 is refused, as with the other enumerations.
  run_cases({
      {"no key", "GetAccountKeyState", "{}", state, "none"},
      {"null key", "GetAccountKeyState", R"({"accountKey":null})", state, "none"},
      {"blank key id is not none", "GetAccountKeyState", R"({"accountKey":{"accountKeyId":"  ","cryptoVersion":"v"}})",
       state, miss + "account_key.account_key_id"},
      {"key id spaces kept", "GetAccountKeyState", R"({"accountKey":{"accountKeyId":" k ","cryptoVersion":"v"}})", state,
       "[ k |v]"},
      {"create answer empty", "CreateAccountKey", "{}", create, "sync transport error: sync response missing account key"},
      {"key checked before the envelope", "CreateAccountKey", R"({"accountKey":{"accountKeyId":"k"}})", create,
       miss + "account_key.crypto_version"},
      {"no envelope", "CreateAccountKey", "{" + key + "}", create,
       "sync transport error: sync response missing account key envelope"},
      {"created", "CreateAccountKey", "{" + key + R"(,"envelope":{)" + env + "}}", create, "[k|v] [k|e|1|0||0]"},
      {"unspecified recipient", "ListAccountKeyEnvelopes",
       R"({"envelopes":[{"accountKeyId":"k","envelopeId":"e","recipientType":"SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_UNSPECIFIED","keyVersion":"0","kdfParamsJson":"{\"m\":1}","encryptedEnvelope":"AQID"}]})",
       list, "n=1 [k|e|0|0|{\"m\":1}|3]"},
      {"recipient type 3", "ListAccountKeyEnvelopes",
       R"({"envelopes":[{"accountKeyId":"k","envelopeId":"e","recipientType":3,"keyVersion":"0"}]})", list,
       miss + "account_envelope.recipient_type"},
      {"no key version", "ListAccountKeyEnvelopes",
       R"({"envelopes":[{"accountKeyId":"k","envelopeId":"e","recipientType":2}]})", list, miss + "account_envelope.key_version"},
      {"no key id nor version", "ListAccountKeyEnvelopes", R"({"envelopes":[{"envelopeId":"e","recipientType":2}]})", list,
       miss + "account_envelope.account_key_id"},
      {"second of three lacks its id", "ListAccountKeyEnvelopes",
       "{\"envelopes\":[{" + env + R"(},{"accountKeyId":"k","recipientType":1,"keyVersion":"1"},{)" + env + "}]}", list,
       miss + "account_envelope.envelope_id"},
      {"empty list", "ListAccountKeyEnvelopes", "{}", list, "n=0"},
  });
}

// Request bodies exactly as the stand-in received them.
TEST_F(StandinTest, RequestBodies) {
  auto client = signed_in();
  // Pairs a call with the exact JSON text it must send. The same method may appear twice, as
  // PublishCommit does for empty and for filled lists.
  struct Body {
    const char* method;
    std::function<void()> call;
    std::string body;
  };
  const std::vector<Body> bodies = {
      {"GetHead", [&] { (void)client.get_head(""); }, R"({"workspaceId":""})"},
      {"ListCommits", [&] { (void)client.list_commits("w", 0, 0); }, R"({"workspaceId":"w","afterServerSeq":"0","pageSize":0})"},
      {"PublishCommit",
       [&] {
         (void)client.publish_commit({"w", "c", SyncCommitKind::SYNC_COMMIT_KIND_MERGE, "", {}, "d", -1, "b", "h",
                                      9007199254740993, {}, {}});
       },
       R"({"workspaceId":"w","commitId":"c","commitKind":"SYNC_COMMIT_KIND_MERGE","expectedHeadCommitId":"","authorDeviceId":"d","deviceSeq":"-1","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"9007199254740993","signature":""})"},
      {"PublishCommit",
       [&] {
         (void)client.publish_commit({"w", "c", SyncCommitKind::SYNC_COMMIT_KIND_INCREMENTAL, "p", {"p", ""}, "d", 1, "b",
                                      "h", 2, {"o", "o"}, {0xfb, 0xff}});
       },
       R"({"workspaceId":"w","commitId":"c","commitKind":"SYNC_COMMIT_KIND_INCREMENTAL","expectedHeadCommitId":"p","parentCommitIds":["p",""],"authorDeviceId":"d","deviceSeq":"1","bodyObjectId":"b","bodyCiphertextSha256":"h","bodySizeBytes":"2","referencedObjectIds":["o","o"],"signature":"+/8="})"},
      {"ReserveObjectIds", [&] { (void)client.reserve_object_ids("w", "d", {}); }, R"({"workspaceId":"w","deviceId":"d"})"},
      {"ReserveObjectIds",
       [&] {
         (void)client.reserve_object_ids("w", "d", {{"b", SyncObjectKind::SYNC_OBJECT_KIND_CONTENT_PACK}, {"a", {}}});
       },
       R"({"workspaceId":"w","deviceId":"d","objects":[{"clientObjectRef":"b","kind":"SYNC_OBJECT_KIND_CONTENT_PACK"},{"clientObjectRef":"a","kind":"SYNC_OBJECT_KIND_UNSPECIFIED"}]})"},
      {"CreateObjectUploadBatch",
       [&] { (void)client.create_object_upload_batch("w", "d", " ", {{"o", SyncObjectKind::SYNC_OBJECT_KIND_COMMIT_BODY, "h", 0}}); },
       R"({"workspaceId":"w","deviceId":"d","uploadAttemptId":" ","objects":[{"objectId":"o","kind":"SYNC_OBJECT_KIND_COMMIT_BODY","ciphertextSha256":"h","sizeBytes":"0"}]})"},
      {"CompleteObjectUploadBatch",
       [&] { (void)client.complete_object_upload_batch("w", "d", "a", {{"o", "h", 1, std::nullopt}, {"p", "h", 2, ""}}); },
       R"({"workspaceId":"w","deviceId":"d","uploadAttemptId":"a","objects":[{"objectId":"o","ciphertextSha256":"h","sizeBytes":"1"},{"objectId":"p","ciphertextSha256":"h","sizeBytes":"2","providerEtag":""}]})"},
      {"CreateObjectDownloadBatch", [&] { (void)client.create_object_download_batch("w", "d", {"x", "x"}); },
       R"({"workspaceId":"w","deviceId":"d","objectIds":["x","x"]})"},
      {"ListWorkspaces", [&] { (void)client.list_workspaces(); }, "{}"},
      {"CreateWorkspace", [&] { (void)client.create_workspace(""); }, R"({"cryptoVersion":""})"},
      {"DeleteWorkspace", [&] { (void)client.delete_workspace("w"); }, R"({"workspaceId":"w"})"},
      {"UpdateWorkspaceMetadata", [&] { (void)client.update_workspace_metadata({"w", {1, 2}, 1, 0}); },
       R"({"workspaceId":"w","encryptedMetadata":"AQI=","metadataVersion":"1","expectedMetadataVersion":"0"})"},
      {"RegisterDevice", [&] { (void)client.register_device("w", {1}, {}, {}); },
       R"({"workspaceId":"w","signingPublicKey":"AQ==","encryptionPublicKey":"","encryptedDeviceName":""})"},
      {"UpdateDeviceMetadata", [&] { (void)client.update_device_metadata({"w", "d", {}, 1, 0}); },
       R"({"workspaceId":"w","deviceId":"d","encryptedDeviceName":"","metadataVersion":"1","expectedMetadataVersion":"0"})"},
      {"UpdateWorkspaceKey", [&] { (void)client.update_workspace_key({"w", {}, 1, 0}); },
       R"({"workspaceId":"w","encryptedWorkspaceKey":"","workspaceKeyVersion":"1","expectedWorkspaceKeyVersion":"0"})"},
      {"ListKeyEnvelopes", [&] { (void)client.list_key_envelopes("w"); }, R"({"workspaceId":"w"})"},
      {"CreateAccountKey", [&] { (void)client.create_account_key({}); },
       R"({"accountKeyId":"","cryptoVersion":"","envelopeId":"","recipientType":"SYNC_ACCOUNT_KEY_RECIPIENT_TYPE_UNSPECIFIED","keyVersion":"0","kdfParamsJson":"","encryptedEnvelope":""})"},
      {"GetAccountKeyState", [&] { (void)client.get_account_key_state(); }, "{}"},
      {"ListAccountKeyEnvelopes", [&] { (void)client.list_account_key_envelopes(); }, "{}"},
  };
  for (const auto& b : bodies) {
    // Empties the log so that the entry found below belongs to this call and not to an earlier one
    // of the same method.
    standin().clear_log();
    b.call();
    json entry = last_request(b.method);
    // Null means that no request for this method was logged. Stops here, because the checks below
    // would have nothing to read.
    ASSERT_FALSE(entry.is_null()) << b.method;
    // Compared as text and not as parsed JSON, so field order, number form and left-out fields are
    // part of the check.
    EXPECT_EQ(entry["body"], b.body) << b.method;
    EXPECT_EQ(entry["path"], std::string("/tavo.sync.v1.SyncService/") + b.method);
    EXPECT_EQ(header(entry, "authorization"), "Bearer tok-1") << b.method;
    EXPECT_EQ(header(entry, "content-type"), "application/json");
    EXPECT_EQ(header(entry, "connect-protocol-version"), "1");
    // The client's 30-second deadline in milliseconds, which is also announced to the service.
    EXPECT_EQ(header(entry, "connect-timeout-ms"), "30000");
  }
}

// Without a header, or with one that would inject a line, the call goes without it.
TEST_F(StandinTest, AuthorizationHeader) {
  // The second value holds a line break followed by another header. The whole value has to be left
  // out; sending just its first line would still sign the call in with tok-1.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("Bearer tok-1\r\nX-Evil: 1")}) {
    standin().clear_log();
    auto r = ConnectSyncClient(value).list_workspaces();
    ASSERT_FALSE(r);
    // An unauthenticated answer becomes this fixed text, without the method name or the service's
    // message.
    EXPECT_EQ(r.error().message(), "sync login is required");
    json entry = last_request("ListWorkspaces");
    // nullopt is the header being absent, which is not the same as being sent empty.
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    EXPECT_EQ(header(entry, "x-evil"), std::nullopt);
  }
}

TEST_F(StandinTest, ErrorMappingByRealAnswers) {
  auto client = signed_in();
  struct E {
    const char* code;
    // nullopt scripts an error without a message; the expected text then ends after the code, with
    // no colon and no empty tail.
    std::optional<std::string> message;
    std::string expected;
  };
  // Unavailable and deadline_exceeded become connection errors, unknown and internal server
  // errors, resource_exhausted a quota error; unauthenticated and permission_denied have fixed
  // texts. The other codes are transport errors, with one exception: failed_precondition whose
  // message contains "sync disabled" in any letter case. The near misses fix its limits: "sync
  // disable" is too short, and the same words under aborted do not count.
  const std::vector<E> cases = {
      {"canceled", "c", "sync transport error: GetHead failed: canceled: c"},
      {"unknown", "u", "sync server error: GetHead failed: unknown: u"},
      {"invalid_argument", "bad", "sync transport error: GetHead failed: invalid_argument: bad"},
      {"deadline_exceeded", "slow", "sync connection error: GetHead failed: deadline_exceeded: slow"},
      {"not_found", "gone", "sync transport error: GetHead failed: not_found: gone"},
      {"already_exists", "x", "sync transport error: GetHead failed: already_exists: x"},
      {"permission_denied", "Sync Disabled here", "sync account permission is required"},
      {"resource_exhausted", "full", "sync quota exceeded: GetHead failed: resource_exhausted: full"},
      {"failed_precondition", "The SYNC DISABLED flag is on", "sync is disabled on this server"},
      {"failed_precondition", "SyNc DiSaBlEd", "sync is disabled on this server"},
      {"failed_precondition", "sync disable", "sync transport error: GetHead failed: failed_precondition: sync disable"},
      {"failed_precondition", std::nullopt, "sync transport error: GetHead failed: failed_precondition"},
      {"aborted", "sync disabled", "sync transport error: GetHead failed: aborted: sync disabled"},
      {"out_of_range", "o", "sync transport error: GetHead failed: out_of_range: o"},
      {"unimplemented", "n", "sync transport error: GetHead failed: unimplemented: n"},
      {"internal", "i", "sync server error: GetHead failed: internal: i"},
      {"unavailable", "down", "sync connection error: GetHead failed: unavailable: down"},
      {"data_loss", "d", "sync transport error: GetHead failed: data_loss: d"},
      {"unauthenticated", "expired", "sync login is required"},
  };
  for (const auto& c : cases) {
    // Leaves just this row's scripted error to answer the next call.
    standin().clear_rules();
    script_error("GetHead", c.code, c.message);
    EXPECT_EQ(error_of(client.get_head("w")), c.expected) << c.code;
  }
  script_error("PublishCommit", "aborted", "head conflict");
  auto r = client.publish_commit({});
  ASSERT_FALSE(r);
  // A conflict over the head has no kind of its own. It arrives as a transport error, and a caller
  // can recognise it only by the code inside the text.
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Transport);
  // `text()` is the part without the kind: `message()` would put "sync transport error: " in front
  // of it.
  EXPECT_EQ(r.error().text(), "PublishCommit failed: aborted: head conflict");
  script_error("PublishCommit", "failed_precondition", std::nullopt);
  EXPECT_EQ(error_of(client.publish_commit({})), "sync transport error: PublishCommit failed: failed_precondition");
}

// Answers that are not Connect answers, and broken exchanges.
TEST_F(StandinTest, BrokenAnswers) {
  auto client = signed_in();
  struct B {
    json action;
    // Only the beginning is fixed, because the end can hold details from the transport.
    std::string expected_prefix;
  };
  // Without a Connect error body the HTTP status decides the code: 503 is unavailable, 404
  // unimplemented, 500 unknown. A redirect is not followed and counts as unknown with status 302.
  // Closing before the status is a connection error, while closing inside the body is a server
  // error. The oversized body is 4 MiB plus one byte, 4,194,305 bytes, and is refused as a quota
  // error.
  const std::vector<B> cases = {
      {{{"status", 503}, {"body", "busy"}}, "sync connection error: GetHead failed: unavailable: HTTP error 503"},
      {{{"status", 500}}, "sync server error: GetHead failed: unknown: HTTP error 500"},
      {{{"status", 404}, {"headers", {{"content-type", "text/html"}}}, {"body", "<html>nope</html>"}},
       "sync transport error: GetHead failed: unimplemented: HTTP error 404"},
      {{{"close", "before-status"}}, "sync connection error: GetHead failed: unavailable: request failed: "},
      {{{"close", "mid-body"}}, "sync server error: GetHead failed: internal: failed to read response body"},
      {{{"status", 200}, {"headers", {{"content-type", "application/json"}}}, {"body", std::string(4 * 1024 * 1024 + 1, ' ')}},
       "sync quota exceeded: GetHead failed: resource_exhausted: response body size exceeds limit"},
      {{{"redirect", "http://127.0.0.1:9/elsewhere"}}, "sync server error: GetHead failed: unknown: HTTP error 302"},
  };
  for (const auto& c : cases) {
    standin().clear_rules();
    // No limit on the count: libcurl sends a request once more on a fresh connection when a
    // reused one closes before any byte of the answer.
    standin().rule({{"method", "GetHead"}, {"action", c.action}});
    std::string got = error_of(client.get_head("w"));
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.action.dump().substr(0, 80) << ": " << got;
    // The access token must not appear in an error text, because such texts may be shown or
    // logged.
    EXPECT_EQ(got.find("tok-1"), std::string::npos) << got;
  }
  // An answer with 100,000 headers is refused by the transport's header limit.
  {
    json many = json::object();
    // Every name is different, as equal keys in a JSON object would collapse into one header.
    for (int i = 0; i < 100000; ++i) many[fmt::format("x-h-{}", i)] = "v";
    // With a correct content type and a body of `{}` the answer would be valid, so its number of
    // headers is what makes the call fail.
    many["content-type"] = "application/json";
    standin().clear_rules();
    standin().rule({{"method", "GetHead"}, {"times", 1}, {"action", {{"status", 200}, {"headers", many}, {"body", "{}"}}}});
    auto r = client.get_head("w");
    ASSERT_FALSE(r);
    // Only the kind is checked here, and the text is printed if it is wrong.
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Connection) << error_of(r);
  }
  // The reply of a processed call is dropped: the change happened, the call failed.
  standin().add_token("tok-2", "user-2");
  // The authorization value cannot be changed in place, so switching to the other user means
  // replacing the client.
  client = ConnectSyncClient(std::string("Bearer tok-2"));
  standin().clear_rules();
  standin().rule({{"method", "CreateWorkspace"}, {"action", {{"dropReply", true}}}});
  auto created = client.create_workspace("v");
  ASSERT_FALSE(created);
  // A connection error thus does not prove that nothing happened. A caller should look at the
  // current state before it repeats a change.
  EXPECT_EQ(created.error().kind(), SyncError::Kind::Connection) << created.error().message();
  standin().clear_rules();
  // The workspace exists although its creation was reported as failed. At least one and not
  // exactly one, because the rule has no limit on its count and a request sent again by the
  // transport could create another.
  EXPECT_GE(client.list_workspaces()->size(), 1u);
}

TEST_F(StandinTest, ConcurrentCallsRunTogether) {
  auto client = signed_in();
  // A real workspace is needed: once released, the calls are expected to succeed for this id.
  auto ws = client.create_workspace("tavo-sync-v1");
  ASSERT_TRUE(ws) << error_of(ws);
  // Every call is held at the stand-in until all twelve have arrived there: calls made one after
  // another would never all arrive, and the release would not come.
  standin().clear_log();
  // The returned rule number is the handle for the release below.
  const int held = standin().rule({{"method", "GetHead"}, {"action", {{"stall", "until-release"}}}});
  // Sized in advance, so each thread writes its own element and no lock is needed. The placeholder
  // error makes a slot that was never written fail the final check.
  std::vector<SyncResult<SyncHead>> results(12, std::unexpected(SyncError::server("not run")));
  std::size_t arrived = 0;
  {
    // Joined at the end of this block, before the results are read. The release has to come
    // earlier inside the block, or the join would wait for calls that are still held.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] { results[i] = client.get_head(ws->workspace_id); });
    // Bounds the wait, so calls that ran one after another would fail the test and not hang it.
    // The release below happens either way.
    const auto give_up = Clock::now() + tavo_test::scaled(20s);
    while ((arrived = logged_calls("GetHead")) < results.size() && Clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    standin().release(held);
  }
  // Checked apart from the results, as the calls could succeed after the release even if they had
  // not been open together.
  EXPECT_EQ(arrived, results.size());
  for (const auto& r : results) EXPECT_TRUE(r) << error_of(r);
}

TEST_F(StandinTest, StopAbandonsAStalledCall) {
  auto client = signed_in();
  // Without the stop, the call would last until the client's 30-second deadline and fail with a
  // different code.
  int rule = standin().rule({{"method", "GetHead"}, {"action", {{"stall", "until-release"}}}});
  std::stop_source stop;
  // Written by the worker and read after the join, so it needs no lock. The optional also tells a
  // worker that did not finish from one that stored an error.
  std::optional<SyncResult<SyncHead>> result;
  // The stand-in holds the call until the end of the test, so only the stop can end it.
  std::jthread worker([&] { result = client.get_head("w", stop.get_token()); });
  std::this_thread::sleep_for(150ms);
  stop.request_stop();
  // Returns once the blocked call has given up, which is the effect under test.
  worker.join();
  // Both halves matter: the worker stored a result, and that result is an error. The next line
  // reads the error and relies on it.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "sync transport error: GetHead failed: canceled: request canceled");
  // The stand-in saw the exchange closed before its answer.
  bool aborted = false;
  for (int i = 0; i < 50 && !aborted; ++i) {
    // The flag may not be in the entry yet; a missing one reads as false and is asked for again.
    aborted = last_request("GetHead").value("aborted", false);
    if (!aborted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(aborted);
  standin().release(rule);
}

// Waits out the real deadline, so this test takes about 30 seconds.
TEST_F(StandinTest, DeadlineOfThirtySeconds) {
  // The answer is due after 31,000 ms, one second past the client's 30,000 ms, so the deadline
  // comes first. One use is enough, since a single call is made.
  standin().rule({{"method", "GetHead"}, {"times", 1}, {"action", {{"stallMs", 31000}}}});
  auto r = signed_in().get_head("w");
  // Answered by the client's own deadline, before the stand-in's late answer.
  EXPECT_EQ(error_of(r), "sync connection error: GetHead failed: deadline_exceeded: client-side deadline exceeded");
}

}  // namespace
}  // namespace tavo::sync::client::testing
