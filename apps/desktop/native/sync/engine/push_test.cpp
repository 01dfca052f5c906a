#include "sync/engine/push.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "sync/client/test_support.hpp"
#include "sync/format/packer.hpp"
#include "sync/scan/scanner.hpp"
#include "sync/base/test_tools.hpp"
#include "sync/base/types.hpp"
#include "test_time.hpp"

namespace tavo::sync {
namespace {

using client::testing::StandinEnvironment;
using client::testing::standin;
using nlohmann::json;
using testing::TempDir;

// Registered during static initialization, so it is in place before the tests are run. GoogleTest
// owns the environment from here on, which is why nothing deletes it; the variable just gives the
// call a place at namespace scope.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new StandinEnvironment());

// Decodes the padded standard base64 in which the dumped state holds keys and signatures. Text
// that does not decode gives an empty string, which the size checks in expect_signatures_verify
// then report.
std::string unbase64(const std::string& in) {
  // Three bytes come out of four characters at most, so the input's own length is room enough: a
  // 32-byte key arrives as 44 characters.
  std::string out(in.size(), '\0');
  size_t len = 0;
  // With no set of ignored characters and no end pointer, a stray character or trailing text makes
  // the whole decode fail instead of giving a shorter result.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  // Cut to what was decoded, or the spare zero bytes would count as part of the key or signature.
  out.resize(len);
  return out;
}

// Cached trees of every commit; a push that did not publish leaves none behind.
int64_t cached_trees(SyncDb& db) {
  // Stays null when the statement cannot be prepared; stepping a null statement is an error, so
  // the failure comes back as -1, which no count of rows can equal.
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM sync_commit_trees", -1, &s, nullptr);
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

// The id is made from the normalized path alone, so two devices give the same file the same id and
// a test can name a row without querying for it. The path has to be one that normalizes.
std::string file_id_of(const std::string& path) { return file_id_for_normalized_path(*normalize_vault_relative_path(path)); }

// One bound vault: its folder, its sync database (outside the vault) and its device.
struct Device {
  // Has to stay first: root's initializer reads it, and since members are destroyed in reverse
  // order the database is closed before the folder holding its file goes.
  TempDir dir;
  std::filesystem::path root = dir.path() / "vault";
  SyncDb db;
  // The same on every device. That causes no clash, as each has its own database and the service
  // tells them apart by device_id.
  std::string vault_id = "vault-1";
  std::string device_id;
  SigningKey key = SigningKey::generate();

  // Puts a file into the vault, replacing one of that name and making the folders on its path. The
  // text goes out in binary mode, so the bytes hashed by a scan are exactly those given.
  void write(const std::string& rel, std::string_view text) const {
    auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk when the next push scans it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so a test that has to tell a missing
  // file from an empty one asks the file system first.
  std::string read(const std::string& rel) const {
    std::ifstream f(root / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // Unwraps the query's result and then the optional row in it, so it may be called only once a
  // push or adopt() has made the vault's row.
  SyncVaultRecord row() { return **get_vault(db, vault_id); }
};

class PushTest : public client::testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    auto ws = client->create_workspace("tavo-sync-v1");
    // A fatal failure in SetUp keeps the test's body from running, so the tests can take the
    // workspace id as valid.
    ASSERT_TRUE(ws) << ws.error().message();
    workspace = ws->workspace_id;
    // One key for the fixture, handed to every device: what one device seals, another device or
    // body_of can open.
    key = *Key32::from(random_bytes(32));
  }

  // Makes a vault folder, a database beside it and a device registered in the current workspace.
  // It is held on the heap because input() hands out references to its database and key, which
  // must not move while a push runs.
  std::unique_ptr<Device> device() {
    auto d = std::make_unique<Device>();
    std::filesystem::create_directories(d->root);
    d->db = std::move(*open_sync_db(d->dir.path() / "sync.sqlite"));
    const auto& pk = d->key.public_key();
    // The service keeps this public key, and expect_signatures_verify later reads it back from
    // there. The 32 bytes of 7 beside it are filler that no assertion looks at.
    auto reg = client->register_device(workspace, client::Bytes(pk.begin(), pk.end()), client::Bytes(32, 7), {});
    EXPECT_TRUE(reg) << client::testing::error_of(reg);
    d->device_id = reg->device_id;
    return d;
  }

  // Made anew for each push, so no transfer state is carried from one to the next. Passing another
  // client runs the push under another bearer token; without a rebuild, a head whose tree is not
  // cached is refused.
  SyncPushPipeline pipeline(TreeRebuild rebuild = {}, std::shared_ptr<client::ConnectSyncClient> c = nullptr) {
    if (!c) c = client;
    // The zero base delay lets the queue's retries follow at once, which keeps the tests with
    // scripted faults short.
    auto q = ObjectTransferQueue::create(c, std::make_shared<PresignedObjectTransferHttp>(), {.retry_base_delay = {}});
    // One client stands behind both interfaces; PackingTest replaces them one by one with its
    // hooks.
    return SyncPushPipeline{c, c, kMaxPackPlaintextBytes, std::move(*q), std::move(rebuild)};
  }

  // The result refers to the device's database and key and to the fixture's key, so it must not
  // outlive them. The members left at their defaults make the push ask for the head itself and
  // scan the vault.
  PushLocalChangesInput input(Device& d) {
    return {d.db, d.vault_id, d.root, workspace, d.device_id, key, d.key, ++now};
  }

  SyncResult<PushLocalChangesResult> push(Device& d, TreeRebuild rebuild = {}) {
    return push_local_changes(pipeline(std::move(rebuild)), input(d));
  }

  // The commits of the current workspace in the order they were published, so back() is the
  // newest. A workspace without any may give null instead of an empty array, hence the tests'
  // double check. It follows `workspace` when a test assigns a new one.
  json commits() { return standin().dump()["state"]["sync"]["commits"][workspace]; }

  // The published commit body, downloaded and opened.
  CommitBody body_of(const json& c) {
    auto q = ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
    auto got = q->download_objects(workspace, "reader", {c["bodyObjectId"].get<std::string>()});
    EXPECT_TRUE(got) << client::testing::error_of(got);
    // Indexed by the commit kind's number in the service's state: 1 incremental, 2 merge, 3
    // checkpoint. The associated data takes the name, not the number.
    static const char* kinds[] = {"", "incremental", "merge", "checkpoint"};
    // Built from what the service stored, not from what the push returned. Opening the body
    // therefore also proves that the kind, the parents in their order, the device, its sequence
    // and the object id are those the body was sealed under.
    auto aad = CommitBodyAad::make(workspace, c["commitId"].get<std::string>(), kinds[c["commitKind"].get<int>()],
                                   c["parentCommitIds"].get<std::vector<std::string>>(),
                                   c["authorDeviceId"].get<std::string>(), c["deviceSeq"].get<int64_t>(),
                                   c["bodyObjectId"].get<std::string>());
    // The body has a subkey of its own, derived from the workspace key by label and workspace id,
    // so the workspace key itself would not open it.
    auto plain = decrypt_commit_body(derive_subkey(key, kCommitBodyLabel, workspace), aad, (*got)[0].bytes);
    EXPECT_TRUE(plain) << client::testing::error_of(plain);
    // After a failed decrypt an empty text is parsed and an empty body returned: the failures are
    // recorded and the caller's assertions still run instead of reading through an error.
    auto body = read_commit_body(plain.value_or(""));
    EXPECT_TRUE(body) << client::testing::error_of(body);
    return body.value_or(CommitBody{});
  }

  // Every published signature verifies against its author's registered key.
  void expect_signatures_verify() {
    // One dump serves the whole loop, so the commits and the device keys they are checked against
    // come from the same moment.
    json state = standin().dump()["state"]["sync"];
    static const char* kinds[] = {"", "incremental", "merge", "checkpoint"};
    for (const auto& c : state["commits"][workspace]) {
      std::string pk = unbase64(state["devices"][c["authorDeviceId"].get<std::string>()]["signingPublicKey"]);
      std::string sig = unbase64(c["signature"]);
      // The signed text is rebuilt from the stored fields. Had one of them, say the expected head
      // or the body's digest, changed between signing and publishing, the text would differ and
      // the signature would not match.
      auto payload = CommitSignaturePayload::make(
          workspace, c["commitId"].get<std::string>(), kinds[c["commitKind"].get<int>()],
          c["expectedHeadCommitId"].get<std::string>(), c["parentCommitIds"].get<std::vector<std::string>>(),
          c["authorDeviceId"].get<std::string>(), c["deviceSeq"].get<int64_t>(), c["bodyObjectId"].get<std::string>(),
          c["bodyCiphertextSha256"].get<std::string>(), c["bodySizeBytes"].get<int64_t>(),
          c["referencedObjectIds"].get<std::vector<std::string>>());
      std::string msg = *payload.to_json();
      // The verify call takes raw pointers and reads 32 and 64 bytes whatever the strings hold, so
      // the sizes must be settled before it.
      ASSERT_EQ(pk.size(), 32u);
      ASSERT_EQ(sig.size(), 64u);
      EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                            reinterpret_cast<const unsigned char*>(pk.data())),
                0)
          << c["commitId"];
    }
  }

  // The bodies of the logged calls to one method, oldest first, since the log was last cleared.
  // Tests count them to see how often a push asked, or that it did not ask at all.
  std::vector<json> requests(const std::string& method) {
    std::vector<json> out;
    // The slash in front of the name keeps a longer method with the same ending from matching. A
    // body that is not JSON becomes a discarded value instead of an exception.
    for (const auto& e : standin().log())
      if (e["path"].get<std::string>().ends_with("/" + method))
        out.push_back(json::parse(e["body"].get<std::string>(), nullptr, false));
    return out;
  }

  std::shared_ptr<client::ConnectSyncClient> client =
      std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-1"));
  // Tests that run a table of cases assign a new workspace per case, so each case starts without
  // commits. Devices made before that belong to the old one.
  std::string workspace;
  Key32 key;
  // Milliseconds, moved on by one with each input(). Times recorded by pushes therefore differ and
  // rise without depending on the machine's clock.
  int64_t now = 1'700'000'000'000;
};

// ---------------------------------------------------------------- identities

TEST(PushIdentity, TreeJsonIsCanonicalWithNulls) {
  // Even a vault without files has a tree id: the hash of the empty list's text.
  EXPECT_EQ(tree_id_for_entries({}), "tree_" + blake3_hex("[]").substr(0, 32));
  // The first entry has a quote to escape and every optional field set, the second has them all
  // null. Their commit ids appear nowhere in `want`: a tree's id does not depend on which commits
  // its entries came from.
  std::vector<SyncTreeEntryRecord> entries = {{"commit_x", "f1", "a\"b.md", "h1", "o1", "e1", "markdown"},
                                              {"", "f2", "c.md", std::nullopt, std::nullopt, std::nullopt, "markdown"}};
  const std::string want =
      R"([{"fileId":"f1","normalizedPath":"a\"b.md","plaintextHash":"h1","contentObjectId":"o1","packEntryId":"e1","kind":"markdown"},)"
      R"({"fileId":"f2","normalizedPath":"c.md","plaintextHash":null,"contentObjectId":null,"packEntryId":null,"kind":"markdown"}])";
  // The exact text is pinned, key order included, because the id is a hash of it: a moved key or
  // an omitted null would give the same tree another id.
  EXPECT_EQ(tree_entries_json(entries), want);
  EXPECT_EQ(tree_id_for_entries(entries), "tree_" + blake3_hex(want).substr(0, 32));
}

TEST(PushIdentity, EveryIdentityFieldChangesTheCommitId) {
  // A merge with two parents, two objects and both kinds of change, so that each edit below has
  // something to alter, the parents' order included.
  CommitIdentity base{"ws", "dev", 3, "merge", "commit_h", {"commit_h", "commit_l"}, "obj_b", {"obj_1", "obj_2"},
                      "tree_t",
                      {CommitBodyUpsert{"f", "A.md", "a.md", "hash", 5, {"obj_1", "entry_e"}},
                       CommitBodyDelete{"g", "B.md", "b.md"}}};
  const std::string json = commit_identity_json(base);
  // The changes are written by the same function as in a commit body, so the text hashed for the
  // id and the text in the body cannot drift apart.
  EXPECT_EQ(json,
            R"({"workspaceId":"ws","authorDeviceId":"dev","deviceSeq":3,"commitKind":"merge","expectedHeadCommitId":"commit_h",)"
            R"("parentCommitIds":["commit_h","commit_l"],"bodyObjectId":"obj_b","referencedObjectIds":["obj_1","obj_2"],)"
            R"("treeId":"tree_t","changes":[)" +
                write_commit_body_file_op(base.changes[0]) + "," + write_commit_body_file_op(base.changes[1]) + "]}");
  const std::string id = commit_id_for(base);
  EXPECT_EQ(id, "commit_" + blake3_hex(json).substr(0, 32));
  // With the change list already written, the id is hashed over the same text.
  auto id_of_written = [](CommitIdentity c) {
    // The list is written first and then removed from the identity. The ids can match only if this
    // overload takes the changes from the text and not from the identity.
    const std::string changes = commit_body_changes_json(c.changes);
    c.changes.clear();
    return commit_id_for(c, changes);
  };
  EXPECT_EQ(id_of_written(base), id);
  // Each edit touches one field. Swapping the parents shows that their order counts, and the last
  // two reach inside a change, where a path's letter case or a size off by one must already give
  // another id.
  std::vector<std::function<void(CommitIdentity&)>> edits = {
      [](auto& c) { c.workspace_id = "ws2"; },
      [](auto& c) { c.author_device_id = "dev2"; },
      [](auto& c) { c.device_seq = 4; },
      [](auto& c) { c.commit_kind = "incremental"; },
      [](auto& c) { c.expected_head_commit_id = ""; },
      [](auto& c) { std::swap(c.parent_commit_ids[0], c.parent_commit_ids[1]); },
      [](auto& c) { c.body_object_id = "obj_c"; },
      [](auto& c) { c.referenced_object_ids.pop_back(); },
      [](auto& c) { c.tree_id = "tree_u"; },
      [](auto& c) { std::get<CommitBodyUpsert>(c.changes[0]).path = "a.md"; },
      [](auto& c) { std::get<CommitBodyUpsert>(c.changes[0]).size_bytes = 6; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    CommitIdentity c = base;
    edits[i](c);
    EXPECT_NE(commit_id_for(c), id) << "edit " << i;
    // Both ways of computing the id have to agree on the edited identity too, not just on the
    // base.
    EXPECT_EQ(id_of_written(c), commit_id_for(c)) << "edit " << i;
  }
}

// A checkpoint's tree and change list made from its shards, part by part, are those its plan
// gives, ends of the entries' texts included; shards out of path order or without an object make
// none.
TEST(PushIdentity, CheckpointTreeFromShardsIsThePlansTree) {
  // Every third file goes into folder b and the others into a, so the list handed to the planner
  // is not in path order, though the shards that come out of it must be.
  std::vector<ScannedFile> files;
  for (int i = 0; i < 41; ++i) {
    ScannedFile f;
    f.path = fmt::format("{}/N\"{:02}.md", i % 3 ? "a" : "b", i);  // a quote to escape in every text
    f.normalized_path = *normalize_vault_relative_path(f.path);
    f.file_id = file_id_for_normalized_path(f.normalized_path);
    f.size_bytes = 100 + i;
    f.plaintext_hash = blake3_hex(std::to_string(i));
    files.push_back(std::move(f));
  }
  auto plan = plan_checkpoint(files, 300);  // two or three files a pack
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_GT(plan->pack_shards.size(), 8u);
  ReservedCommitObjects reserved{"obj_body", {}};
  // Each shard needs a granted object, as the tree and the change list name objects and not pack
  // references.
  for (const auto& s : plan->pack_shards) reserved.pack_objects[s.id] = "obj_" + s.id;
  TempDir dir;
  auto db = open_sync_db(dir.path() / "sync.sqlite");
  ASSERT_TRUE(db);
  // The empty base id stands for no base commit: the tree is made from the plan's upserts alone,
  // as for a checkpoint.
  auto want = materialize_tree(*db, "", *plan, reserved);
  ASSERT_TRUE(want);
  auto changes = commit_changes(*plan, reserved);
  ASSERT_TRUE(changes);

  auto made = checkpoint_tree(plan->pack_shards, reserved);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->tree.entries, want->entries);
  EXPECT_EQ(made->tree.json, want->json);
  // The ends are compared as well, since they mark where each entry's text stops in the JSON; a
  // tree with the right text but shifted ends would still be wrong to splice from.
  EXPECT_EQ(made->tree.ends, want->ends);
  EXPECT_EQ(made->changes_json, commit_body_changes_json(*changes));

  auto unordered = plan->pack_shards;
  // With two shards exchanged the entries no longer ascend strictly by path, so no tree is made
  // here and the push would take the plan's way.
  std::swap(unordered[2], unordered[5]);
  EXPECT_FALSE(checkpoint_tree(unordered, reserved));
  // The missing object belongs to the last shard, so a failure met at the very end still withholds
  // the whole result.
  reserved.pack_objects.erase(plan->pack_shards.back().id);
  EXPECT_FALSE(checkpoint_tree(plan->pack_shards, reserved));
}

TEST(PushIdentity, ReservationsAndPackKinds) {
  // The body is found by its reference "commit-body" wherever it stands in the list. A pack
  // reference granted twice keeps the later object, here o2.
  auto r = reserved_commit_objects({{"content_pack-0", "o1", {}}, {"commit-body", "b", {}}, {"content_pack-0", "o2", {}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_object_id, "b");
  EXPECT_EQ(r->pack_objects.at("content_pack-0"), "o2");
  // A grant without the body's object is refused at once, as no commit can be made without it.
  EXPECT_EQ(reserved_commit_objects({{"content_pack-0", "o1", {}}}).error().message(),
            SyncError::transport("missing reserved commit body object").message());
  EXPECT_EQ(pack_object_kind("large").error(), SyncError::invalid_argument("unsupported sync pack kind: large"));
  // No head gives no parents, rather than one empty parent id.
  EXPECT_EQ(parent_ids(""), std::vector<std::string>{});
  EXPECT_EQ(parent_ids("commit_h"), std::vector<std::string>{"commit_h"});
}

// The new tree: the base's entries, less the deletions, with the upserts replacing or adding, by path.
TEST(PushIdentity, MaterializedTreeAppliesThePlanToTheBase) {
  TempDir dir;
  auto db = open_sync_db(dir.path() / "sync.sqlite");
  ASSERT_TRUE(db);
  // The file ids fall while the paths rise, so a tree sorted by file id would not pass.
  std::vector<SyncTreeEntryRecord> base = {{"c0", "file_z", "a.md", "ha", "o0", "e_a", "markdown"},
                                           {"c0", "file_y", "b.md", "hb", "o0", "e_b", "markdown"},
                                           {"c0", "file_x", "c.md", "hc", "o0", "e_c", "markdown"}};
  ASSERT_TRUE(persist_tree_cache(*db, "c0", "tree_0", tree_entries_json(base), "local", 1, base));
  SyncPlan plan;
  // Replaces a.md, removes b.md, adds 0.md ahead of the first entry, and deletes v.md, which the
  // base does not hold and which changes nothing. c.md is deleted and then written again: the
  // later operation wins and it stays with hash hc2.
  plan.file_ops = {PlanUpsert{"file_z", "A.md", "a.md", "ha2", "p0", "e_a2", 3}, PlanDelete{"file_y", "b.md", "b.md"},
                   PlanUpsert{"file_w", "0.md", "0.md", "h0", "p0", "e_0", 1}, PlanDelete{"file_v", "v.md", "v.md"},
                   PlanDelete{"file_x", "c.md", "c.md"}, PlanUpsert{"file_x", "c.md", "c.md", "hc2", "p0", "e_c2", 2}};
  ReservedCommitObjects reserved{"obj_body", {{"p0", "obj_p0"}}};
  auto tree = materialize_tree_entries(*db, "c0", plan, reserved);
  ASSERT_TRUE(tree) << tree.error().message();
  // The entries that come from the plan have no commit id yet: the commit's id is computed over
  // the tree's, so it can be filled in only once the tree is finished.
  const std::vector<SyncTreeEntryRecord> want = {{"", "file_w", "0.md", "h0", "obj_p0", "e_0", "markdown"},
                                                 {"", "file_z", "a.md", "ha2", "obj_p0", "e_a2", "markdown"},
                                                 {"", "file_x", "c.md", "hc2", "obj_p0", "e_c2", "markdown"}};
  EXPECT_EQ(*tree, want);
  // This upsert names pack p9, for which no object was reserved. The whole tree is refused rather
  // than made with an entry whose content nobody could find.
  plan.file_ops.push_back(PlanUpsert{"file_u", "u.md", "u.md", "hu", "p9", "e_u", 1});
  EXPECT_FALSE(materialize_tree_entries(*db, "c0", plan, reserved));
}

// Packs seal on several threads; each object still holds its own shard, in plan order, with the
// digest the transfer sends.
TEST(PushIdentity, PacksSealedInParallelKeepTheirShards) {
  std::vector<ScannedFile> files;
  for (int i = 0; i < 40; ++i) {
    ScannedFile f;
    f.path = fmt::format("n{:02}.md", i);
    f.normalized_path = f.path;
    f.file_id = file_id_for_normalized_path(f.path);
    // The letters repeat after 26 files but the lengths do not: n00 is 100 times a, n26 is 126
    // times a. No two files hold the same bytes, so a mixed-up shard shows.
    f.content = std::string(100 + i, static_cast<char>('a' + i % 26));
    f.plaintext_hash = blake3_hex(f.content);
    f.size_bytes = static_cast<int64_t>(f.content.size());
    files.push_back(std::move(f));
  }
  // The smallest two, 100 and 101 bytes, make 201 and fit; a third of 102 would make 303. The
  // largest pair, 138 and 139, makes 277 and fits too, so 40 files give 20 packs.
  auto plan = plan_checkpoint(files, 300);  // two files a pack
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->pack_shards.size(), 20u);
  ReservedCommitObjects reserved{"obj_body", {}};
  for (const auto& s : plan->pack_shards) reserved.pack_objects[s.id] = "obj_" + s.id;
  Key32 key{};
  key.data()[0] = 7;
  // Gives 21 objects: the 20 packs in plan order and the body after them, whichever pack a thread
  // finishes first.
  auto out = encrypted_uploads(key, "ws", "commit_c", "checkpoint", {}, "dev", 1, reserved, *plan, CommitBody{});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 21u);
  for (size_t i = 0; i < plan->pack_shards.size(); ++i) {
    const auto& shard = plan->pack_shards[i];
    const auto& o = (*out)[i];
    EXPECT_EQ(o.object_id, "obj_" + shard.id);
    // The digest is computed again from the ciphertext. Paired with another thread's pack it would
    // not match, and the transfer would announce a digest the uploaded bytes do not have.
    EXPECT_EQ(o.ciphertext_sha256, sha256_hex(o.ciphertext));
    // The object id is passed in when opening, so a pack placed under another shard's object would
    // not open as this one.
    auto opened = decrypt_pack(key, "ws", o.object_id, "checkpoint_pack", "commit_c", o.ciphertext);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->entries.size(), shard.entries.size());
    for (const auto& e : shard.entries) EXPECT_EQ(opened->entries.at(e.entry_id).bytes, e.bytes);
  }
  EXPECT_EQ(out->back().object_id, "obj_body");
}

// ---------------------------------------------------------------- push against the stand-in

TEST_F(PushTest, ValidatesInputBeforeAnyCall) {
  auto d = device();
  // The pairs are field number and message; just one field is blanked per round, so the message
  // shows which check answered.
  for (auto [field, message] : {std::pair{0, "vault_id is required"}, {1, "workspace_id is required"},
                                {2, "device_id is required"}}) {
    // Two spaces rather than nothing: a value of blanks alone counts as missing too.
    auto in = input(*d);
    (field == 0 ? in.vault_id : field == 1 ? in.workspace_id : in.device_id) = "  ";
    auto r = push_local_changes(pipeline(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SyncError::invalid_argument(message));
  }
  // Not even the head was asked for, so the checks come before the first request.
  EXPECT_TRUE(requests("GetHead").empty());
}

TEST_F(PushTest, CheckpointIncrementalAndDeletionOnTheService) {
  auto d = device();
  // An empty vault without a head: nothing is published, the row exists.
  auto r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->published);
  EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
  EXPECT_EQ(d->row().remote_head_commit_id, std::nullopt);
  // A push that publishes nothing does not use up a sequence number.
  EXPECT_EQ(d->row().next_device_seq, 1);
  EXPECT_TRUE(commits().is_null() || commits().empty());

  // Two files: a checkpoint without parents.
  d->write("A.md", "alpha\n");
  d->write("dir/b.md", "beta\n");
  r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  EXPECT_EQ(r->commit_kind, CommitKind::Checkpoint);
  EXPECT_EQ(r->change_count, 2u);
  // From here on the service's own record is compared with the result the push returned and with
  // the rows it left in the database.
  json c0 = commits().back();
  EXPECT_EQ(c0["commitId"], *r->commit_id);
  EXPECT_EQ(c0["commitKind"], 3);
  EXPECT_EQ(c0["parentCommitIds"], json::array());
  EXPECT_EQ(c0["expectedHeadCommitId"], "");
  EXPECT_EQ(c0["deviceSeq"], 1);
  // Both files are small and share one pack, the only referenced object. The body is named
  // separately, which is why two objects are uploaded and one is referenced.
  EXPECT_EQ(c0["referencedObjectIds"].size(), 1u);
  auto objects = standin().dump()["state"]["sync"]["objects"];
  EXPECT_EQ(objects[c0["referencedObjectIds"][0].get<std::string>()]["kind"], 3);
  EXPECT_EQ(r->uploaded_object_ids.size(), 2u);
  CommitBody b0 = body_of(c0);
  EXPECT_EQ(b0.commit_kind, "checkpoint");
  ASSERT_EQ(b0.packs.size(), 1u);
  EXPECT_EQ(b0.packs[0].pack_kind, "checkpoint_pack");
  EXPECT_EQ(b0.packs[0].entry_count, 2u);
  ASSERT_EQ(b0.changes.size(), 2u);
  EXPECT_EQ(std::get<CommitBodyUpsert>(b0.changes[0]).path, "A.md");
  // After a publish both heads name the new commit, the sequence has moved on and no row is dirty;
  // the next push relies on all of these to find nothing to do.
  EXPECT_EQ(d->row().local_head_commit_id, *r->commit_id);
  EXPECT_EQ(d->row().remote_head_commit_id, *r->commit_id);
  EXPECT_EQ(d->row().next_device_seq, 2);
  EXPECT_TRUE(list_dirty_files(d->db)->empty());
  auto tree = list_tree_entries(d->db, *r->commit_id);
  ASSERT_EQ(tree->size(), 2u);
  // The cached entries hash to the tree id in the published body, so what the device keeps is what
  // other devices will be told.
  EXPECT_EQ(tree_id_for_entries(*tree), b0.tree_id);
  EXPECT_EQ((*tree)[0].commit_id, *r->commit_id);
  const std::string first = *r->commit_id;

  // Unchanged: nothing.
  r = push(*d);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->published);
  EXPECT_EQ(commits().size(), 1u);

  // An edit and a new file: incremental on the checkpoint; the unchanged file's entry keeps its commit.
  d->write("A.md", "alpha two\n");
  d->write("c.md", "gamma\n");
  r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  json c1 = commits().back();
  EXPECT_EQ(c1["commitKind"], 1);
  EXPECT_EQ(c1["parentCommitIds"], json::array({first}));
  EXPECT_EQ(c1["expectedHeadCommitId"], first);
  EXPECT_EQ(c1["deviceSeq"], 2);
  CommitBody b1 = body_of(c1);
  EXPECT_EQ(b1.packs.at(0).pack_kind, "content_pack");
  EXPECT_EQ(b1.changes.size(), 2u);
  tree = list_tree_entries(d->db, *r->commit_id);
  ASSERT_EQ(tree->size(), 3u);
  // Order is by normalized path: A.md sorts as a.md at index 0, then c.md, then dir/b.md.
  EXPECT_EQ((*tree)[1].normalized_path, "c.md");
  EXPECT_EQ((*tree)[2].normalized_path, "dir/b.md");
  // dir/b.md was not touched, so its entry still names the checkpoint and the checkpoint's pack
  // stays the place to find its content.
  EXPECT_EQ((*tree)[2].commit_id, first);
  EXPECT_EQ(tree_id_for_entries(*tree), b1.tree_id);

  // Only a deletion: one change, no packs, only the body reserved and uploaded.
  std::filesystem::remove(d->root / "dir/b.md");
  // Cleared so that the reservation counted below is this push's and not one of the earlier ones.
  standin().clear_log();
  r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  json c2 = commits().back();
  EXPECT_EQ(c2["referencedObjectIds"], json::array());
  CommitBody b2 = body_of(c2);
  ASSERT_EQ(b2.changes.size(), 1u);
  EXPECT_EQ(std::get<CommitBodyDelete>(b2.changes[0]).path, "dir/b.md");
  EXPECT_TRUE(b2.packs.empty());
  auto reserve = requests("ReserveObjectIds");
  ASSERT_EQ(reserve.size(), 1u);
  // With no file content to pack, the body is the one object asked for.
  EXPECT_EQ(reserve[0]["objects"].size(), 1u);
  EXPECT_EQ(r->uploaded_object_ids, std::vector<std::string>{c2["bodyObjectId"].get<std::string>()});
  EXPECT_EQ(list_tree_entries(d->db, *r->commit_id)->size(), 2u);
  // Three commits were published, so the sequence has gone from 1 to 4; the unchanged push in
  // between took none.
  EXPECT_EQ(d->row().next_device_seq, 4);
  EXPECT_TRUE(list_dirty_files(d->db)->empty());

  expect_signatures_verify();
}

TEST_F(PushTest, HeadChecksAndTheMissingTreeCache) {
  auto a = device();
  a->write("a.md", "from a\n");
  auto r = push(*a);
  ASSERT_TRUE(r && r->published);
  const std::string h = *r->commit_id;

  // A second vault with no row and the service head H: without the head's tree it refuses.
  auto b = device();
  b->write("b.md", "from b\n");
  r = push(*b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            SyncError::transport("tree of commit " + h + " is not cached locally; it must be rebuilt before push"));
  // The refused push has still made the row, with both heads at the service's head. The head check
  // therefore passes the next time and just the tree is lacking.
  EXPECT_EQ(b->row().local_head_commit_id, h);
  EXPECT_EQ(b->row().remote_head_commit_id, h);
  EXPECT_EQ(commits().size(), 1u);

  // With a rebuild, the tree is stored and the commit is incremental on H, carrying a.md.
  int rebuilt = 0;
  // Takes the tree from the first device's cache in place of a real rebuild, and counts the calls
  // to show that one is enough.
  r = push(*b, [&](SyncDb&, std::string_view id) -> SyncResult<std::vector<SyncTreeEntryRecord>> {
    ++rebuilt;
    EXPECT_EQ(id, h);
    return list_tree_entries(a->db, id);
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  EXPECT_EQ(rebuilt, 1);
  // The rebuilt tree is stored under the old head, so another push on that head would find it
  // without a rebuild.
  EXPECT_TRUE(*tree_cache_exists(b->db, h));
  json c = commits().back();
  EXPECT_EQ(c["commitKind"], 1);
  EXPECT_EQ(c["parentCommitIds"], json::array({h}));
  auto tree = list_tree_entries(b->db, *r->commit_id);
  ASSERT_EQ(tree->size(), 2u);
  // a.md came with the base and keeps the first commit's id, although this device has never had
  // the file in its folder.
  EXPECT_EQ((*tree)[0].commit_id, h);
  EXPECT_EQ(body_of(c).tree_id, tree_id_for_entries(*tree));
  // An empty cached tree is a cached tree.
  EXPECT_TRUE(persist_tree_cache(b->db, "commit_empty", tree_id_for_entries({}), "[]", "local", 1, {}));
  // Given no rebuild, this would be refused if a tree without entries were taken for a missing
  // one.
  EXPECT_TRUE(base_tree_entries(b->db, "commit_empty", {}, 1)->empty());

  // A's row still names the old head: refused before any scan.
  a->write("new.md", "not scanned\n");
  // This device's local head is its own first commit while the service has moved on to the
  // other's. Publishing now would leave out b.md without the device having seen it, so a pull is
  // asked for.
  r = push(*a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::transport("remote head " + commits().back()["commitId"].get<std::string>() +
                                            " is not present locally; pull is required before push"));
  // new.md is on disk but has no dirty row: the refusal came before the vault was looked at.
  EXPECT_TRUE(list_dirty_files(a->db)->empty());

  // A workspace without a head for a row that names a local head: a checkpoint of every file.
  auto ws = client->create_workspace("tavo-sync-v1");
  // From here on commits(), input() and body_of() all work on the new workspace, which has no
  // commits.
  workspace = ws->workspace_id;
  // Devices are registered per workspace. The signing key stays the same but the service gives a
  // new device id, which the next push has to carry.
  auto reg = client->register_device(workspace, client::Bytes(a->key.public_key().begin(), a->key.public_key().end()),
                                     {}, {});
  a->device_id = reg->device_id;
  r = push(*a);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  EXPECT_EQ(r->commit_kind, CommitKind::Checkpoint);
  json cp = commits().back();
  EXPECT_EQ(cp["parentCommitIds"], json::array());
  EXPECT_EQ(cp["expectedHeadCommitId"], "");
  // Both a.md and new.md are in the commit, though a.md's row was clean: with no remote head there
  // is no base to leave it to.
  EXPECT_EQ(body_of(cp).changes.size(), 2u);
  expect_signatures_verify();
}

// A vault whose files all show their recorded stats and whose rows are all clean is left as it
// is: no file row is written and nothing is published. Any dirt, deletion or differing row still
// goes through the scan's rows and the plan.
TEST_F(PushTest, UnchangedVaultWritesNoFileRow) {
  auto d = device();
  d->write("a.md", "alpha\n");
  d->write("dir/b.md", "beta\n");
  d->write("c.md", "gamma\n");
  auto r = push(*d);
  ASSERT_TRUE(r && r->published) << (r ? "" : r.error().message());
  // The stats are recorded once the files' last change lies past the trust margin.
  const auto give_up = std::chrono::steady_clock::now() + tavo_test::scaled(std::chrono::seconds(30));
  struct stat st{};
  ASSERT_EQ(::lstat((d->root / "c.md").c_str(), &st), 0);
  // Seconds and nanoseconds joined into one number. c.md was written last, so once its change time
  // lies far enough back, so do those of the other two.
  const int64_t changed_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  // The probe file is rewritten each round and its change time read back, so both times compared
  // come from the file system's own clock, which may tick more coarsely than the system's. The
  // loop ends once the probe is more than the margin past c.md.
  for (;;) {
    std::ofstream(d->dir.path() / "clock-probe") << "x";
    ASSERT_EQ(::lstat((d->dir.path() / "clock-probe").c_str(), &st), 0);
    if (int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec > changed_ns + kRacyMarginNs) break;
    // Bounds the wait, so that a file system whose times do not advance fails the test instead of
    // hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The first push came too soon after the writes to trust the files' times. This one finds them
  // old enough and records the stats that later scans compare against.
  ASSERT_TRUE(push(*d));
  auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(d->db.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  // Counts each inserted or updated file row from inside the database, so a write that changes no
  // value is counted as well. Added only now, after the stats have been recorded.
  exec("CREATE TABLE file_writes (n integer); INSERT INTO file_writes VALUES (0);"
       "CREATE TRIGGER count_inserts AFTER INSERT ON sync_files BEGIN UPDATE file_writes SET n = n + 1; END;"
       "CREATE TRIGGER count_updates AFTER UPDATE ON sync_files BEGIN UPDATE file_writes SET n = n + 1; END;");
  auto writes = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d->db.handle(), "SELECT n FROM file_writes", -1, &s, nullptr);
    const int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  };
  // Gives -1 for a path without a row or a failed query; the test looks for the planted value 1,
  // which no real file here has as its time.
  auto mtime_ms_of_row = [&](const std::string& path) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d->db.handle(), "SELECT mtime_ms FROM sync_files WHERE path = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t ms = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return ms;
  };
  const size_t published = commits().size();
  r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->published);
  EXPECT_EQ(writes(), 0);

  // `publishes` tells a change that belongs in a commit from one that needs just its row put
  // right: a wrong time in the row is corrected with the same bytes on disk, and no commit is made
  // for it.
  struct Case {
    std::string name;
    std::function<void()> change;
    bool publishes;
  } cases[] = {
      {"a clean file's row marked dirty", [&] { exec("UPDATE sync_files SET dirty = 1 WHERE path = 'a.md'"); }, true},
      {"a row's time differs from the file's", [&] { exec("UPDATE sync_files SET mtime_ms = 1 WHERE path = 'a.md'"); },
       false},
      {"a file deleted", [&] { std::filesystem::remove(d->root / "dir/b.md"); }, true},
      {"a row of another kind", [&] { exec("UPDATE sync_files SET kind = 'other' WHERE path = 'a.md'"); }, true},
  };
  for (const auto& c : cases) {
    c.change();
    const size_t before = commits().size();
    r = push(*d);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->published, c.publishes) << c.name;
    EXPECT_EQ(commits().size(), before + (c.publishes ? 1 : 0)) << c.name;
    // Every case goes through the row writes, including the one that publishes nothing; skipping
    // them there would leave the wrong time in place.
    EXPECT_GT(writes(), 0) << c.name;
    EXPECT_TRUE(list_dirty_files(d->db)->empty()) << c.name;
    EXPECT_NE(mtime_ms_of_row("a.md"), 1) << c.name;
    // Back to zero, so that the next count covers the settling push alone.
    exec("UPDATE file_writes SET n = 0");
    // Settled again: the next push writes nothing.
    r = push(*d);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_FALSE(r->published) << c.name;
    EXPECT_EQ(writes(), 0) << c.name;
  }
  // Three of the four cases publish, and none of the settling pushes does.
  EXPECT_EQ(commits().size(), published + 3);
}

TEST_F(PushTest, FailedPublishIsRetriedWithTheSameSequenceAndANewCommitId) {
  auto d = device();
  d->write("a.md", "one\n");
  // Answers one publish call with the error; the push after it reaches the service as usual.
  client::testing::script_error("PublishCommit", "unavailable", "try later");
  auto r = push(*d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SyncError::Kind::Connection)) << r.error().message();
  // The sequence number is taken for good only when a publish succeeds, so the retry may use 1
  // again.
  EXPECT_EQ(d->row().next_device_seq, 1);
  EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
  // The scan's row stays dirty, which is what makes the next push find the file again.
  EXPECT_EQ(list_dirty_files(d->db)->size(), 1u);
  r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  auto published = requests("PublishCommit");
  ASSERT_EQ(published.size(), 2u);
  // The retry reserves new objects, so it has another body object id. That id is part of the
  // commit's identity, and so the commit id differs although the files and the sequence number are
  // the same.
  EXPECT_EQ(published[0]["deviceSeq"], published[1]["deviceSeq"]);
  EXPECT_NE(published[0]["commitId"], published[1]["commitId"]);
  EXPECT_NE(published[0]["bodyObjectId"], published[1]["bodyObjectId"]);
  EXPECT_EQ(commits().size(), 1u);
  EXPECT_EQ(d->row().next_device_seq, 2);
}

TEST_F(PushTest, RecordsTheCommitIdTheServiceAnswers) {
  auto d = device();
  d->write("a.md", "alpha\n");
  // The scripted reply names a commit id other than the one sent, to show which of the two ends up
  // in the result and which in the database.
  client::testing::script("PublishCommit",
                          R"({"commit":{"commitId":"commit_stored"},"headVersion":"7","idempotent":true})");
  auto r = push(*d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->idempotent);
  // The result keeps the id the push computed, while the vault's head and the tree cache go under
  // the id the service answered with.
  EXPECT_NE(*r->commit_id, "commit_stored");
  EXPECT_EQ(requests("PublishCommit").at(0)["commitId"], *r->commit_id);
  EXPECT_EQ(d->row().local_head_commit_id, "commit_stored");
  EXPECT_EQ(list_tree_entries(d->db, "commit_stored")->at(0).commit_id, "commit_stored");
  // Nothing is left under the computed id, so the head and its cached tree cannot come apart.
  EXPECT_EQ(list_tree_entries(d->db, *r->commit_id)->size(), 0u);
}

// Each stage of the push failing once: nothing is recorded, and the next push publishes everything.
TEST_F(PushTest, FaultsAtEveryStageConverge) {
  struct Case {
    const char* name;
    json rule;
    bool retried_inside;  // the transfer queue retries it itself
  };
  // One fault for each exchange with the service, in the order a push makes them. Each rule runs
  // out after the given number of requests, so the second push is not disturbed by it.
  const std::vector<Case> cases = {
      {"reserve 5xx", {{"method", "ReserveObjectIds"}, {"times", 1}, {"action", {{"status", 503}, {"body", "busy"}}}}, false},
      {"upload batch dropped", {{"method", "CreateObjectUploadBatch"}, {"times", 1}, {"action", {{"close", "before-status"}}}}, false},
      {"PUT 5xx", {{"path", "/__objects/"}, {"times", 3}, {"action", {{"status", 500}, {"body", "no"}}}}, false},
      {"PUT truncated", {{"path", "/__objects/"}, {"times", 1}, {"action", {{"truncateUpload", 10}}}}, false},
      {"complete reply lost", {{"method", "CompleteObjectUploadBatch"}, {"times", 1}, {"action", {{"dropReply", true}}}}, false},
      {"publish 5xx", {{"method", "PublishCommit"}, {"times", 1}, {"action", {{"status", 502}, {"body", "bad"}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = client->create_workspace("tavo-sync-v1");
    workspace = ws->workspace_id;
    auto d = device();
    d->write("a.md", "alpha\n");
    d->write("b.md", std::string(5000, 'b'));
    standin().rule(c.rule);
    auto r = push(*d);
    // Either outcome is allowed: the push may get over the fault by itself, or it fails and must
    // have left no head, no used sequence number, no cached tree and no commit, with both rows
    // still dirty.
    if (!r) {
      EXPECT_FALSE(c.retried_inside) << r.error().message();
      EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
      EXPECT_EQ(d->row().next_device_seq, 1);
      EXPECT_EQ(list_dirty_files(d->db)->size(), 2u);
      EXPECT_EQ(cached_trees(d->db), 0);
      EXPECT_TRUE(commits().is_null() || commits().empty());
      r = push(*d);
    }
    standin().clear_rules();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->published);
    // Exactly one commit, whether it took one push or two: a failed first attempt must not have
    // left one behind.
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(body_of(commits()[0]).changes.size(), 2u);
    EXPECT_TRUE(list_dirty_files(d->db)->empty());
    EXPECT_EQ(d->row().local_head_commit_id, *r->commit_id);
  }
}

TEST_F(PushTest, LostPublishReplyRecordsNothing) {
  auto d = device();
  d->write("a.md", "alpha\n");
  // Every reply is dropped (the HTTP layer may send the request again on a fresh connection).
  standin().rule({{"method", "PublishCommit"}, {"action", {{"dropReply", true}}}});
  // The rule has no count, so it also covers a request sent again by the HTTP layer, and the push
  // ends without learning that its commit was stored.
  auto r = push(*d);
  standin().clear_rules();
  ASSERT_FALSE(r);
  // The service has the commit; locally nothing moved (no tree cached for it either), so the next
  // push asks for a pull first.
  ASSERT_EQ(commits().size(), 1u);
  // A tree cached for a commit that this device does not know to be published would make it look
  // pulled, so none may be left.
  EXPECT_FALSE(*tree_cache_exists(d->db, commits()[0]["commitId"].get<std::string>()));
  EXPECT_TRUE(list_tree_entries(d->db, commits()[0]["commitId"].get<std::string>())->empty());
  EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
  EXPECT_EQ(d->row().next_device_seq, 1);
  EXPECT_EQ(list_dirty_files(d->db)->size(), 1u);
  r = push(*d);
  ASSERT_FALSE(r);
  // The service's head is the device's own commit, but the device cannot know that. It treats the
  // commit like anybody's and asks for a pull.
  EXPECT_EQ(r.error().message(), SyncError::transport("remote head " + commits()[0]["commitId"].get<std::string>() +
                                                      " is not present locally; pull is required before push")
                                     .message());
}

// Reserves through the service, calling `on_reserve` first: the reservation comes after the scan
// and before any pack is read.
class ReservingHook final : public client::SyncTransferApi {
 public:
  ReservingHook(std::shared_ptr<client::ConnectSyncClient> c, std::function<void()> on_reserve)
      : c_(std::move(c)), on_reserve_(std::move(on_reserve)) {}
  // The one call that differs from the client's own. Forwarding waits until the hook has returned,
  // so a file the hook changed is on disk before the push gets its object ids.
  SyncResult<std::vector<client::ReservedObject>> reserve_object_ids(std::string_view ws, std::string_view dev,
                                                                     std::vector<client::ObjectReservationInput> o,
                                                                     std::stop_token stop) const override {
    on_reserve_();
    return c_->reserve_object_ids(ws, dev, std::move(o), stop);
  }
  SyncResult<std::vector<client::ObjectUploadTargetDescriptor>> create_object_upload_batch(
      std::string_view ws, std::string_view dev, std::string_view attempt,
      std::vector<client::ObjectUploadDescriptor> o, std::stop_token stop) const override {
    return c_->create_object_upload_batch(ws, dev, attempt, std::move(o), stop);
  }
  SyncResult<std::vector<client::ObjectUploadCompletion>> complete_object_upload_batch(
      std::string_view ws, std::string_view dev, std::string_view attempt,
      std::vector<client::CompletedObjectUploadDescriptor> o, std::stop_token stop) const override {
    return c_->complete_object_upload_batch(ws, dev, attempt, std::move(o), stop);
  }
  SyncResult<std::vector<client::ObjectDownloadTargetDescriptor>> create_object_download_batch(
      std::string_view ws, std::string_view dev, std::vector<std::string> ids, std::stop_token stop) const override {
    return c_->create_object_download_batch(ws, dev, std::move(ids), stop);
  }

 private:
  std::shared_ptr<client::ConnectSyncClient> c_;
  // Called from const methods; the captured counters may change all the same, as calling a
  // std::function does not touch the wrapper.
  std::function<void()> on_reserve_;
};

// Publishes through the service, calling `on_publish` first: the publish comes after every pack
// is read.
class PublishingHook final : public client::SyncCommitApi {
 public:
  PublishingHook(std::shared_ptr<client::ConnectSyncClient> c, std::function<void()> on_publish)
      : c_(std::move(c)), on_publish_(std::move(on_publish)) {}
  SyncResult<client::SyncHead> get_head(std::string_view ws, std::stop_token stop) const override {
    return c_->get_head(ws, stop);
  }
  SyncResult<client::ListCommitsOutput> list_commits(std::string_view ws, std::int64_t after, std::int32_t page,
                                                     std::stop_token stop) const override {
    return c_->list_commits(ws, after, page, stop);
  }
  // The hook runs before the commit is sent. The packs are sealed by then, so a file saved in the
  // hook cannot get into this commit and belongs to the next push.
  SyncResult<client::PublishCommitOutput> publish_commit(client::PublishCommitInput in,
                                                         std::stop_token stop) const override {
    on_publish_();
    return c_->publish_commit(std::move(in), stop);
  }

 private:
  std::shared_ptr<client::ConnectSyncClient> c_;
  std::function<void()> on_publish_;
};

class PackingTest : public PushTest {
 protected:
  // One push with a hook at the reservation and one at the publish. A counter in on_reserve counts
  // the push's attempts, since each attempt reserves its objects again.
  SyncResult<PushLocalChangesResult> push_with(Device& d, std::function<void()> on_reserve,
                                               std::function<void()> on_publish = [] {},
                                               ScanAheadOfRows* scanned_ahead = nullptr) {
    auto p = pipeline();
    // Replaced after the queue was made, so uploads still go through the plain client and the
    // hooks see just the calls the push makes itself.
    p.transfer = std::make_shared<ReservingHook>(client, std::move(on_reserve));
    p.commits = std::make_shared<PublishingHook>(client, std::move(on_publish));
    p.max_pack_plaintext_bytes = 64;  // a pack or two per file
    auto in = input(d);
    // Null means no scan ahead, and the push scans the vault itself.
    in.scanned_ahead = scanned_ahead;
    return push_local_changes(p, in);
  }

  struct Row {
    std::optional<std::string> hash;
    bool dirty = false;
  };
  // A path without a row gives no hash and not dirty. expect_clean_rows_published treats it like a
  // clean row, so such a path has to have been published.
  static Row row_of(Device& d, const std::string& path) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d.db.handle(), "SELECT plaintext_hash, dirty FROM sync_files WHERE normalized_path = ?1", -1,
                       &s, nullptr);
    sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    Row r;
    if (sqlite3_step(s) == SQLITE_ROW) {
      // SQL NULL comes back as a null pointer, which leaves the hash unset. The text belongs to
      // the statement, so it is copied before the statement is finalized.
      if (auto* t = sqlite3_column_text(s, 0)) r.hash = reinterpret_cast<const char*>(t);
      r.dirty = sqlite3_column_int(s, 1) != 0;
    }
    sqlite3_finalize(s);
    return r;
  }

  // The bytes of every file in the head's tree, read from the packs of the commits in turn.
  std::map<std::string, std::string> published_files() {
    // Replays the commits in publishing order on one map: a later version replaces an earlier one
    // and a deletion removes the path, which leaves the files as the head has them.
    std::map<std::string, std::string> out;
    for (const auto& c : commits()) add_published(out, c);
    return out;
  }
  // Applies one commit: its deletions first, then the files of its packs. A file counts only if
  // the pack named by its change opens and holds the named entry, so this follows the path a
  // reader would take.
  void add_published(std::map<std::string, std::string>& out, const json& c) {
    CommitBody body = body_of(c);
    for (const auto& change : body.changes)
      if (const auto* del = std::get_if<CommitBodyDelete>(&change)) out.erase(del->normalized_path);
    auto q = ObjectTransferQueue::create(client, std::make_shared<PresignedObjectTransferHttp>(), {});
    for (const auto& pack : body.packs) {
      auto got = q->download_objects(workspace, "reader", {pack.object_id});
      EXPECT_TRUE(got) << client::testing::error_of(got);
      if (!got) continue;
      // Opened with the object id, kind and commit id that the body gives; a pack sealed for
      // another commit or place would fail here.
      auto opened = decrypt_pack(key, workspace, pack.object_id, pack.pack_kind, body.commit_id, (*got)[0].bytes);
      EXPECT_TRUE(opened) << client::testing::error_of(opened);
      if (!opened) continue;
      for (const auto& change : body.changes)
        if (const auto* up = std::get_if<CommitBodyUpsert>(&change); up && up->content_ref.object_id == pack.object_id) {
          // Copied into a string, because the opened pack ends with this round while the result
          // lives on.
          const std::string bytes(opened->entries.at(up->content_ref.entry_id).bytes);
          // The bytes in the pack must have the hash and size the change claims. This catches a
          // note packed after it was saved again but listed with the scan's old hash.
          EXPECT_EQ(blake3_hex(bytes), up->plaintext_hash) << up->path;
          EXPECT_EQ(static_cast<int64_t>(bytes.size()), up->size_bytes) << up->path;
          out[up->normalized_path] = bytes;
        }
    }
  }

  // No clean row claims bytes other than those its file was published with.
  void expect_clean_rows_published(Device& d, const std::vector<std::string>& paths) {
    auto published = published_files();
    for (const auto& path : paths) {
      Row r = row_of(d, path);
      // A dirty row makes no claim to be published, so whatever hash it holds is left alone.
      if (r.dirty) continue;
      ASSERT_TRUE(published.contains(path)) << path;
      EXPECT_EQ(r.hash, blake3_hex(published[path])) << path;
    }
  }
};

// A note saved after the scan: a pack read before the commit's identity is fixed publishes it as
// read; a later pack, a deletion or a note outgrowing its pack's room starts the push over from a
// new scan (and fails when that keeps happening, the note left dirty). A save after the packing
// is the next push's.
TEST_F(PackingTest, NoteSavedBetweenScanAndPackingIsPublishedAsReadOrStaysDirty) {
  // These are 41, 51 and, below, 60 bytes. In a checkpoint the note shares a pack of 64 with the 5
  // bytes of keep.md: 5 + 51 = 56 still fits, 5 + 60 = 65 does not and makes the push start over.
  const std::string before = std::string(40, 'a') + "\n", after = std::string(50, 'b') + "\n";
  const std::string grown = std::string(59, 'c') + "\n", later = "saved once packed\n";
  struct Case {
    const char* name;
    bool incremental;
    bool later_pack;         // the note's pack comes after more packs than any push has threads
    int saves;               // reservations that save the note again; -1 on every one
    std::string saved;       // what is saved; empty deletes the note
    std::string at_publish;  // saved again when the commit is published
    bool published;          // the first push publishes
    int reservations;        // by the first push
    bool large = false;      // enough notes for the next commit's tree to be spliced into the last one's
  };
  // The last number tells how the push dealt with the save: one reservation means it took the note
  // as read, two that it scanned again and then went through, three that it gave up after the
  // third attempt.
  const std::vector<Case> cases = {
      {"checkpoint, saved once", false, false, 1, after, "", true, 1},
      {"incremental, saved once", true, false, 1, after, "", true, 1},
      {"incremental, saved once, its tree spliced", true, false, 1, after, "", true, 1, true},
      {"incremental, saved back to the same bytes", true, false, 1, before, "", true, 1},
      {"incremental, saved on every attempt", true, false, -1, after, "", true, 1},
      {"checkpoint, saved again once packed", false, false, 1, after, later, true, 1},
      {"checkpoint, deleted", false, false, 1, "", "", true, 2},
      {"checkpoint, grown past its pack's room", false, false, 1, grown, "", true, 2},
      {"checkpoint, saved once in a later pack", false, true, 1, after, "", true, 2},
      {"incremental, saved on every attempt in a later pack", true, true, -1, after, "", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = client->create_workspace("tavo-sync-v1")->workspace_id;
    auto d = device();
    std::vector<std::string> paths = {"keep.md", "note.md"};
    // Ten notes of a pack each, before the note's in path order.
    auto fill = [&](const std::string& text) {
      // Each of these is 40 bytes, so two do not fit into 64 and they spread over ten packs. Their
      // names sort before note.md, which puts the note's pack behind all of them.
      for (int i = 0; i < 10 && c.later_pack; ++i) d->write(fmt::format("a{}.md", i), text + std::to_string(i));
    };
    d->write("keep.md", "kept\n");
    d->write("note.md", c.incremental ? "first\n" : before);
    // The extra files are published first and not changed afterwards; they just make the base tree
    // long, while the next commit changes one entry of it.
    for (int i = 0; i < 130 && c.large; ++i) d->write(fmt::format("z{:03}.md", i), "z\n");
    // An incremental case first publishes the note with other text. Its second version is then the
    // one dirty file, and that is the push the hooks interfere with.
    if (c.incremental) {
      ASSERT_TRUE(push(*d).value_or(PushLocalChangesResult{}).published);
      d->write("note.md", before);
    }
    fill(std::string(39, 'f'));
    for (int i = 0; i < 10 && c.later_pack; ++i) paths.push_back(fmt::format("a{}.md", i));
    int saves = 0, round = 0, reservations = 0;
    auto r = push_with(
        *d,
        [&] {
          ++reservations;
          // With a count of 1 the note is saved during the first attempt and then left in peace;
          // with -1 this never returns early and every attempt meets a new save.
          if (c.saves >= 0 && saves >= c.saves) return;
          ++saves;
          // Removes the file the plan already holds, so packing finds nothing to read and the
          // attempt cannot be completed.
          if (c.saved.empty()) std::filesystem::remove(d->root / "note.md");
          // Different bytes each time when saved on every attempt.
          else d->write("note.md", c.saves < 0 ? c.saved + std::to_string(++round) : c.saved);
        },
        [&] {
          // Runs once the packs are sealed. The commit must keep the earlier text, and this save
          // must be found by the next push.
          if (!c.at_publish.empty()) d->write("note.md", c.at_publish);
        });
    ASSERT_EQ(r.has_value(), c.published) << (r ? "published" : r.error().message());
    EXPECT_EQ(reservations, c.reservations);
    if (!r) {
      // The error names the file that would not hold still, and its row stays dirty so that the
      // change is not lost. The one cached tree an incremental case may have is that of its first
      // commit.
      EXPECT_EQ(r.error().message(), SyncError::storage("sync file changed while it was packed: note.md").message());
      EXPECT_TRUE(row_of(*d, "note.md").dirty);
      EXPECT_EQ(cached_trees(d->db), c.incremental ? 1 : 0);
      EXPECT_EQ(commits().size(), c.incremental ? 1u : 0u);
      // Nothing moves now: the next push publishes the note as it is.
      r = push(*d);
      ASSERT_TRUE(r) << r.error().message();
    }
    ASSERT_TRUE(r->published);
    expect_clean_rows_published(*d, paths);
    if (!c.at_publish.empty()) {
      // Published as read at packing; the save after it is found and published by the next push.
      EXPECT_EQ(published_files().at("note.md"), c.saved);
      r = push(*d);
      ASSERT_TRUE(r && r->published) << (r ? "nothing published" : r.error().message());
      expect_clean_rows_published(*d, paths);
    }
    auto published = published_files();
    if (c.saved.empty()) {
      EXPECT_FALSE(published.contains("note.md"));
    } else {
      // Published as it is on disk now; its row and the head's tree record that hash.
      EXPECT_EQ(published.at("note.md"), d->read("note.md"));
      EXPECT_FALSE(row_of(*d, "note.md").dirty);
      EXPECT_EQ(row_of(*d, "note.md").hash, blake3_hex(d->read("note.md")));
      auto tree = list_tree_entries(d->db, d->row().local_head_commit_id.value_or(""));
      ASSERT_TRUE(tree);
      auto entry = std::find_if(tree->begin(), tree->end(), [](const auto& e) { return e.normalized_path == "note.md"; });
      ASSERT_NE(entry, tree->end());
      EXPECT_EQ(entry->plaintext_hash, blake3_hex(d->read("note.md")));
    }
    // What stays dirty is only the row of a note deleted before it was ever published.
    const auto dirty = list_dirty_files(d->db).value_or(std::vector<SyncFileRecord>{});
    for (const auto& row : dirty) {
      EXPECT_TRUE(row.deleted) << row.normalized_path;
      EXPECT_FALSE(published.contains(row.normalized_path));
    }
    // Nothing is left to publish.
    r = push(*d);
    // A further push finds nothing to do, so the rows match the disk even where the note was saved
    // after the scan.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->published) << c.name;
    expect_signatures_verify();
  }
}

// A note deleted, renamed or grown past its pack's room while it is packed starts the push over
// from a new scan. The vault scanned ahead of the run serves the first attempt only: with the rows
// a refused publish left dirty still current, the attempt after it would otherwise take that scan
// a second time. Each push ends published or with a clean error, and the next one publishes what
// is on disk.
TEST_F(PackingTest, ARestartedPushScansAgainInsteadOfTakingTheScanAheadTwice) {
  struct Change {
    const char* name;
    std::function<void(Device&)> act;
  };
  // The sizes are chosen for a pack of 64 bytes: note.md has 7 and other.md 30, 37 together. Grown
  // to 50 the note would need 80, which no longer fits.
  const std::vector<Change> changes = {
      {"deleted", [](Device& d) { std::filesystem::remove(d.root / "note.md"); }},
      {"renamed", [](Device& d) { std::filesystem::rename(d.root / "note.md", d.root / "moved.md"); }},
      {"grown past its pack's room", [](Device& d) { d.write("note.md", std::string(50, 'g')); }},
  };
  for (const auto& change : changes)
    for (bool given : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, scan ahead {}", change.name, given ? "given" : "not given"));
      workspace = client->create_workspace("tavo-sync-v1")->workspace_id;
      auto d = device();
      d->write("keep.md", "kept\n");
      d->write("note.md", "first\n");
      d->write("other.md", "other\n");
      ASSERT_TRUE(push(*d).value_or(PushLocalChangesResult{}).published);
      // Two notes in one pack of 64 bytes; the publish is refused, so their rows stay dirty as scanned.
      d->write("note.md", "second\n");
      d->write("other.md", std::string(30, 'o'));
      // The refusal comes after the scan has written its rows, so they hold the current hashes and
      // are still dirty. This is the state in which a scan made ahead matches the rows on the
      // first attempt and would on the second.
      standin().rule({{"method", "PublishCommit"}, {"times", 1},
                      {"action", {{"connectError", {{"code", "unavailable"}, {"message", "busy"}}}}}});
      auto refused = push_with(*d, [] {});
      standin().clear_rules();
      ASSERT_FALSE(refused);
      ScanAheadOfRows ahead;
      if (given) {
        // The scan is given the rows as they stand now. The push can take its result in place of a
        // scan of its own as long as those rows are still current.
        ahead = ScanAheadOfRows(d->root, ScanMode::HashOnly);
        ahead.give_rows(*known_files(d->db));
      }
      int reservations = 0;
      auto r = push_with(
          *d,
          [&] {
            // Changes the vault in the first attempt only, after its scan has been taken. The
            // second attempt sees the new state just if it really scans again.
            if (++reservations == 1) change.act(*d);
          },
          [] {}, &ahead);
      EXPECT_GE(reservations, 2) << "the push started over";
      // Failing is allowed, but just as a storage error; a transport error would mean that the
      // restart had upset the exchange with the service.
      if (!r) {
        EXPECT_EQ(r.error().kind(), SyncError::Kind::Storage) << r.error().message();
      }
      // Moved out of its holder even though the push started over. Where no scan was given the
      // holder was empty from the start and passes as well.
      EXPECT_FALSE(ahead) << "the scan ahead is taken by the push";
      // Whatever the first push did, the next one leaves the head holding the vault as it is.
      auto next = push(*d);
      ASSERT_TRUE(next) << next.error().message();
      auto published = published_files();
      std::map<std::string, std::string> on_disk;
      // moved.md exists in the rename case alone. Comparing whole maps also proves that a removed
      // name is gone from the head, not merely that the remaining files are right.
      for (const auto& name : {"keep.md", "note.md", "other.md", "moved.md"})
        if (std::filesystem::exists(d->root / name)) on_disk[name] = d->read(name);
      EXPECT_EQ(published, on_disk);
      // A failed query falls back to a list with one row, so that it is not mistaken for a clean
      // vault.
      EXPECT_TRUE(list_dirty_files(d->db).value_or(std::vector<SyncFileRecord>{{}}).empty());
    }
}

// The packs go up one batch each, shown as one transfer of every object, also when a batch starts
// over.
TEST_F(PackingTest, PackByPackUploadsReportOneTransfer) {
  // Events may arrive from several upload threads at once, hence the lock around the list.
  struct Recorder final : TransferProgressSink {
    std::mutex m;
    std::vector<TransferProgressEvent> events;
    void on_transfer_progress(TransferProgressEvent e) override {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    }
  };
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "one PUT answered 503" : "no fault");
    workspace = client->create_workspace("tavo-sync-v1")->workspace_id;
    auto d = device();
    // Two files of 40 bytes do not fit into 64, so each gets its own pack: five packs, and six
    // objects with the body.
    for (int i = 0; i < 5; ++i) d->write(fmt::format("n{}.md", i), std::string(40, static_cast<char>('a' + i)));
    if (fault) standin().rule({{"path", "/__objects/"}, {"times", 1}, {"action", {{"status", 503}, {"body", "busy"}}}});
    auto p = pipeline();
    p.max_pack_plaintext_bytes = 64;
    auto sink = std::make_shared<Recorder>();
    p.queue.set_progress_sink(sink);
    standin().clear_log();
    auto r = push_local_changes(p, input(*d));
    standin().clear_rules();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->uploaded_object_ids.size(), 6u);  // five packs and the body
    // One batch per object makes six. The refused PUT costs its object a second batch, so the
    // count is seven, while the other five are not sent again.
    EXPECT_EQ(requests("CreateObjectUploadBatch").size(), fault ? 7u : 6u);
    // The change list and the tree, one entry per file in path order, each naming the pack (one
    // file each here, in shard order) and the entry that holds it; the tree is the one the body names.
    const CommitBody body = body_of(commits().back());
    ASSERT_EQ(body.packs.size(), 5u);
    auto tree = list_tree_entries(d->db, *r->commit_id);
    ASSERT_TRUE(tree);
    ASSERT_EQ(body.changes.size(), 5u);
    ASSERT_EQ(tree->size(), 5u);
    EXPECT_EQ(tree_id_for_entries(*tree), body.tree_id);
    for (size_t i = 0; i < 5; ++i) {
      const auto& up = std::get<CommitBodyUpsert>(body.changes[i]);
      EXPECT_EQ(up.path, fmt::format("n{}.md", i));
      EXPECT_EQ(up.size_bytes, 40);
      EXPECT_EQ(up.content_ref.object_id, body.packs[i].object_id);
      EXPECT_EQ((*tree)[i].file_id, up.file_id);
      EXPECT_EQ((*tree)[i].plaintext_hash, up.plaintext_hash);
      EXPECT_EQ((*tree)[i].content_object_id, up.content_ref.object_id);
      EXPECT_EQ((*tree)[i].pack_entry_id, up.content_ref.entry_id);
    }
    using Ev = TransferProgressEvent;
    const auto& ev = sink->events;
    ASSERT_FALSE(ev.empty());
    ASSERT_TRUE(std::holds_alternative<Ev::Started>(ev.front().value));
    ASSERT_TRUE(std::holds_alternative<Ev::Finished>(ev.back().value));
    size_t finished = 0, completed_after_start = 0;
    // A transfer that starts over may announce itself again, so the completions are counted from
    // the latest Started event; six must follow it, one per object.
    for (const auto& e : ev) {
      if (const auto* s = std::get_if<Ev::Started>(&e.value)) {
        EXPECT_EQ(s->total_objects, 6u);
        completed_after_start = 0;
      }
      if (std::holds_alternative<Ev::ObjectCompleted>(e.value)) ++completed_after_start;
      if (std::holds_alternative<Ev::Finished>(e.value)) ++finished;
      // A PUT that is retried with success is not reported as a failed transfer.
      EXPECT_FALSE(std::holds_alternative<Ev::Failed>(e.value));
    }
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(completed_after_start, 6u);
  }
}

// Many packs, more than the upload threads take at once, and every PUT refused: the packs made
// meanwhile wait for the uploads and are let go when they fail; nothing is recorded, and the next
// push publishes every pack.
TEST_F(PackingTest, FailingUploadsOfManyPacksStopThePushAndTheNextOnePublishes) {
  workspace = client->create_workspace("tavo-sync-v1")->workspace_id;
  auto d = device();
  // 24 files of 40 bytes, each too large to share a pack of 64, and each with a letter of its own
  // so that no two packs hold the same content.
  for (int i = 0; i < 24; ++i) d->write(fmt::format("n{:02}.md", i), std::string(40, static_cast<char>('a' + i)));
  auto p = pipeline();
  p.max_pack_plaintext_bytes = 64;
  // Far more refusals than the push can use up, so no upload gets through on a retry. What is left
  // of them is cleared before the second push.
  standin().rule({{"path", "/__objects/"}, {"times", 1000}, {"action", {{"status", 500}, {"body", "no"}}}});
  auto failed = push_local_changes(p, input(*d));
  standin().clear_rules();
  ASSERT_FALSE(failed);
  EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
  // The scan's rows were written before the push failed, which is why the files are known and
  // dirty here.
  EXPECT_EQ(list_dirty_files(d->db)->size(), 24u);
  EXPECT_EQ(cached_trees(d->db), 0);
  EXPECT_TRUE(commits().is_null() || commits().empty());
  auto r = push_local_changes(p, input(*d));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->uploaded_object_ids.size(), 25u);  // 24 packs and the body
  EXPECT_EQ(body_of(commits().back()).packs.size(), 24u);
  EXPECT_TRUE(list_dirty_files(d->db)->empty());
  EXPECT_EQ(published_files().size(), 24u);
}

// The object transfers over HTTP, telling when the first object has gone up.
class UploadsSeen final : public ObjectTransferHttp {
 public:
  // Counts the PUT after it has been carried out, whatever its outcome, so a waiter wakes when the
  // request is over and not when it starts.
  ObjectHttpResult<std::optional<std::string>> put(ObjectPutRequest request) override {
    auto r = http_.put(std::move(request));
    {
      std::lock_guard lock(mu_);
      ++puts_;
    }
    cv_.notify_all();
    return r;
  }
  ObjectHttpResult<std::string> get(ObjectGetRequest request) override { return http_.get(std::move(request)); }
  // Tests the count and not the signal, so an upload that went by before the wait began is noticed
  // too. False means that none came within the bound.
  bool wait_for_upload(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return puts_ > 0; });
  }

 private:
  PresignedObjectTransferHttp http_;
  std::mutex mu_;
  std::condition_variable cv_;
  int puts_ = 0;
};

// A checkpoint's uploads do not wait for the scan's rows. The rows failing once objects are up
// ends the push with the rows' error before the publish: nothing published or recorded, and the
// next push publishes.
TEST_F(PackingTest, ScanRowsFailingWhileACheckpointUploadsEndThePushBeforeThePublish) {
  workspace = client->create_workspace("tavo-sync-v1")->workspace_id;
  auto d = device();
  for (int i = 0; i < 24; ++i) d->write(fmt::format("n{:02}.md", i), std::string(40, static_cast<char>('a' + i)));
  auto uploads = std::make_shared<UploadsSeen>();
  // Built by hand to put the watching transport under the queue. No tree rebuild is given, as a
  // first checkpoint has no base tree to look up.
  SyncPushPipeline p{client, client, 64, std::move(*ObjectTransferQueue::create(client, uploads, {.retry_base_delay = {}}))};
  // The rows are refused on their own thread, once the first object is up (or the wait gave up).
  struct Refusal {
    UploadsSeen* uploads;
    // Set on the thread that writes the rows and read by the test's own thread, hence atomic.
    std::atomic<bool> uploaded_first{false};
  } refusal{uploads.get()};
  // Makes the wait callable from SQL on this connection. SQLite keeps the pointer to `refusal`, so
  // that has to stay alive as long as the trigger can fire.
  ASSERT_EQ(sqlite3_create_function(
                d->db.handle(), "wait_for_upload", 0, SQLITE_UTF8, &refusal,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  auto* r = static_cast<Refusal*>(sqlite3_user_data(ctx));
                  if (r->uploads->wait_for_upload(tavo_test::scaled(std::chrono::seconds(30)))) r->uploaded_first = true;
                  // The value is not used; the trigger selects the function for its wait alone.
                  sqlite3_result_int(ctx, 1);
                },
                nullptr, nullptr),
            SQLITE_OK);
  // The first row insert blocks until an object is up and then fails. If the uploads waited for
  // the rows instead, each would be waiting for the other until the bound ran out, and
  // uploaded_first would stay false.
  ASSERT_EQ(sqlite3_exec(d->db.handle(),
                         "CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON sync_files BEGIN "
                         "SELECT wait_for_upload(); SELECT RAISE(ABORT, 'rows refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto failed = push_local_changes(p, input(*d));
  ASSERT_FALSE(failed);
  // The push reports the rows' own error, not a later one caused by stopping the uploads.
  EXPECT_NE(failed.error().message().find("rows refused"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(refusal.uploaded_first);
  EXPECT_TRUE(commits().is_null() || commits().empty());
  EXPECT_EQ(d->row().local_head_commit_id, std::nullopt);
  EXPECT_EQ(d->row().next_device_seq, 1);
  EXPECT_TRUE(list_dirty_files(d->db)->empty());  // no row was written
  EXPECT_EQ(cached_trees(d->db), 0);

  // With the trigger gone the same database and vault are pushed again; the objects of the failed
  // attempt must not stand in the way.
  ASSERT_EQ(sqlite3_exec(d->db.handle(), "DROP TRIGGER refuse_rows", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = push_local_changes(p, input(*d));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->published);
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(body_of(commits()[0]).packs.size(), 24u);
  EXPECT_TRUE(list_dirty_files(d->db)->empty());
  EXPECT_EQ(d->row().local_head_commit_id, *r->commit_id);
  EXPECT_EQ(published_files().size(), 24u);
}

// ---------------------------------------------------------------- merge commit

class MergeCommitTest : public PushTest {
 protected:
  // What a pull of `commit` gives `to`: the listed files, the commit's tree and both heads.
  void adopt(Device& to, Device& from, const std::string& commit, const std::vector<std::string>& files) {
    // Writes just the listed files, so a local edit or deletion of any other file survives, as the
    // merge test needs for x.md and y.md.
    for (const auto& f : files) to.write(f, from.read(f));
    auto tree = *list_tree_entries(from.db, commit);
    ASSERT_TRUE(persist_tree_cache(to.db, commit, tree_id_for_entries(tree), tree_entries_json(tree), "remote", now,
                                   tree));
    // The scan records the adopted files and also finds the device's own changes. Both are dirty
    // at first; marking the listed ids as synced then clears the adopted ones and leaves the rest
    // for the merge commit.
    auto scanned = *scan_vault(to.root);
    std::vector<SyncFileInput> inputs;
    for (const auto& s : scanned) inputs.push_back(s.file_input());
    ASSERT_TRUE(apply_scan(to.db, inputs, now));
    std::vector<std::string> ids;
    for (const auto& f : files) ids.push_back(file_id_of(f));
    std::sort(ids.begin(), ids.end());
    ASSERT_TRUE(mark_files_synced(to.db, commit, ids));
    // A device that has not pushed yet has no vault row, so one is made for the update that
    // follows; on later calls the row is kept and just its heads move.
    if (!get_vault(to.db, to.vault_id).value()) {
      ASSERT_TRUE(upsert_vault(to.db, {to.vault_id, to.root.string(), workspace, commit, commit, to.device_id, 1, true,
                                       now, now}));
    }
    ASSERT_TRUE(update_vault_after_pull(to.db, to.vault_id, commit, now));
  }

  // `parent` is the device's local head from before its refused push. After adopt() the row no
  // longer has it, so the test must have saved it earlier.
  PushMergeCommitInput merge_input(Device& d, std::string parent) { return {input(d), std::move(parent)}; }
};

TEST_F(MergeCommitTest, HeldPublishThenMergeCommitWithBothParentsAndTheDeletion) {
  auto a = device();
  auto b = device();
  a->write("x.md", "x0\n");
  a->write("y.md", "y0\n");
  a->write("z.md", "z0\n");
  auto r = push(*a);
  ASSERT_TRUE(r && r->published);
  const std::string c0 = *r->commit_id;
  adopt(*b, *a, c0, {"x.md", "y.md", "z.md"});
  EXPECT_TRUE(list_dirty_files(b->db)->empty());

  // B edits x and deletes y; its publish is held while A publishes an edit of z.
  b->write("x.md", "x from b\n");
  std::filesystem::remove(b->root / "y.md");
  // A second token lets the rule below hold this device's publish while the other device's goes
  // through.
  standin().add_token("tok-b", "user-1");
  standin().rule({{"method", "PublishCommit"}, {"bearer", "tok-b"}, {"action", {{"hold", true}}}});
  // Starts as an error, so a push that did not run cannot pass for one that did.
  SyncResult<PushLocalChangesResult> rb = std::unexpected(SyncError::server("not run"));
  auto pb = pipeline({}, std::make_shared<client::ConnectSyncClient>(std::string("Bearer tok-b")));
  // Made before the thread starts: input() moves the fixture's clock, which this thread uses again
  // when it pushes the other device.
  auto in_b = input(*b);
  standin().clear_log();
  std::thread t([&] { rb = push_local_changes(pb, in_b); });
  // Waits up to five seconds for the held publish to reach the service. By then it is fixed on the
  // old head; had the other device published earlier, this push would have been refused at its
  // head check and there would be no conflict.
  for (int i = 0; i < 500 && requests("PublishCommit").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  a->write("z.md", "z from a\n");
  auto ra = push(*a);
  standin().clear_rules();  // releases the held call
  // Joined before any assertion that returns from the test, since destroying a thread that can
  // still be joined ends the program.
  t.join();
  ASSERT_TRUE(ra && ra->published) << client::testing::error_of(ra);
  const std::string a1 = *ra->commit_id;
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().is(SyncError::Kind::Transport));
  EXPECT_NE(rb.error().message().find("head conflict"), std::string::npos) << rb.error().message();
  // The refused push has not moved the local head. It is saved now, because adopt() will move it
  // to the other device's commit.
  const std::string local_parent = *b->row().local_head_commit_id;
  EXPECT_EQ(local_parent, c0);

  // The preconditions, before the pull.
  auto pm = pipeline();
  // Without a pull the merge would be made on files this device has not seen, so it is refused.
  // The service's head is recorded in the row all the same.
  auto bad = push_merge_commit(pm, merge_input(*b, local_parent));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), SyncError::transport("remote head " + a1 +
                                              " is not present locally; pull is required before push"));
  EXPECT_EQ(b->row().remote_head_commit_id, a1);
  bad = push_merge_commit(pm, merge_input(*b, " "));
  EXPECT_EQ(bad.error(), SyncError::invalid_argument("local_parent_commit_id is required"));
  // A merge needs two different parents; the remote head as its own local parent would leave just
  // one.
  bad = push_merge_commit(pm, merge_input(*b, a1));
  EXPECT_EQ(bad.error(), SyncError::invalid_argument("merge commit requires a distinct local parent"));

  // After the pull of A's commit, the merge commit carries B's edit and B's deletion.
  adopt(*b, *a, a1, {"z.md"});
  auto rm = push_merge_commit(pm, merge_input(*b, local_parent));
  ASSERT_TRUE(rm) << rm.error().message();
  ASSERT_TRUE(rm->published);
  EXPECT_EQ(rm->commit_kind, CommitKind::Merge);
  json m = commits().back();
  EXPECT_EQ(m["commitId"], *rm->commit_id);
  EXPECT_EQ(m["commitKind"], 2);
  // The remote head comes first and the device's earlier head second. The order matters, as it
  // goes into both the commit id and the body's associated data.
  EXPECT_EQ(m["parentCommitIds"], json::array({a1, c0}));
  EXPECT_EQ(m["expectedHeadCommitId"], a1);
  CommitBody body = body_of(m);  // opens only with the parents in this order in the associated data
  EXPECT_EQ(body.parent_commit_ids, (std::vector<std::string>{a1, c0}));
  EXPECT_EQ(body.commit_kind, "merge");
  ASSERT_EQ(body.changes.size(), 2u);
  EXPECT_EQ(std::get<CommitBodyUpsert>(body.changes[0]).path, "x.md");
  // The deletion has no file left on disk; it comes from the row that stayed dirty through the
  // pull.
  EXPECT_EQ(std::get<CommitBodyDelete>(body.changes[1]).path, "y.md");
  auto tree = *list_tree_entries(b->db, *rm->commit_id);
  // Both sides are in the result: x.md as edited here, z.md from the other device's commit and
  // still naming it, and y.md gone.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].normalized_path, "x.md");
  EXPECT_EQ(tree[1].normalized_path, "z.md");
  EXPECT_EQ(tree[1].commit_id, a1);
  EXPECT_EQ(body.tree_id, tree_id_for_entries(tree));
  EXPECT_EQ(b->row().local_head_commit_id, *rm->commit_id);
  // The refused push had not used up its number, so the merge commit took 1 and 2 is next.
  EXPECT_EQ(b->row().next_device_seq, 2);
  EXPECT_TRUE(list_dirty_files(b->db)->empty());
  expect_signatures_verify();

  // Nothing dirty: no merge commit.
  auto r2 = push_merge_commit(pm, merge_input(*b, a1));
  // The parents given here are different and valid, but with no dirty row there is nothing to
  // merge, so the call succeeds without a commit.
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_FALSE(r2->published);
}

TEST_F(MergeCommitTest, RequiresARemoteHead) {
  auto d = device();
  d->write("a.md", "a\n");
  auto pm = pipeline();
  // The parent is a made-up id, which does not matter: with no commit on the service there is
  // nothing to merge with, and the call ends on that.
  auto r = push_merge_commit(pm, merge_input(*d, "commit_old"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SyncError::invalid_argument("merge commit requires a remote head"));
  EXPECT_TRUE(list_dirty_files(d->db)->empty());  // nothing scanned
}

}  // namespace
}  // namespace tavo::sync
