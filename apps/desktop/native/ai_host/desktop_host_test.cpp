// The host on a real vault opened with vault_open (watcher running), with a recording search
// index and recording sign-in bindings.
#include "ai_host/desktop_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/app.hpp"
#include "tavo_ai/commands.hpp"
#include "vault/checksum.hpp"
#include "vault/test_support.hpp"

namespace tavo::ai_host::desktop_host {
namespace {

using namespace tavo_ai::mutation;
using vault::checksum::compute_checksum;
using vault::test::RecordingSearch;
using vault::test::TempDir;
using vault::test::VaultApp;

// Exercises the AI host against a real temporary vault and against scripted sign-in bindings.
// Fixture builds the vault, opens it and flattens the result of a plan into one line, so most plan
// cases are table rows comparing a single string and then looking at files, ledger or search
// calls. A hook between the check and apply passes plays the part of another program changing the
// vault. The header tests use RecordingAuth, whose canned answers choose the branch and whose call
// log proves the order of the steps.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Member order matters: the host is built from vapp's application, so vapp comes before it and is
// destroyed after it. The null bindings make this a signed-out host.
struct Fixture {
  TempDir v;
  VaultApp vapp;
  std::shared_ptr<RecordingSearch> search = std::make_shared<RecordingSearch>();
  DesktopAiHost host{vapp.app(), nullptr};

  // The search recorder is installed and the files are written before the vault is opened, so the
  // opening already finds both.
  Fixture() {
    vapp.state().set_search(search);
    v.write("a.md", "alpha");
    v.write("b.md", "beta");
    // The byte e9 is an accented letter in Latin-1 but an incomplete sequence in UTF-8, which
    // makes this file unreadable as text.
    v.write("latin1.md", "caf\xe9");
    v.write("dir/inner.md", "in");
    v.write("Knowledge/wiki/p.md", "page");
    v.mkdir("real");
    // A link inside the vault to a real directory beside it, for the case that must not write
    // through it.
    EXPECT_EQ(::symlink((v / "real").c_str(), (v / "link").c_str()), 0);
    vapp.ok("vault_open", {{"path", v.path()}});
    // Drops the calls made while opening, so later counts cover the plan alone.
    search->clear();
  }

  // The result in one line, absolute paths shown from "<root>".
  std::string run(MutationPlan plan) {
    auto r = host.apply_mutation(std::move(plan));
    std::string out;
    // An error has no result to visit, so its display text becomes the whole line.
    if (!r) out = "error: " + r.error().display();
    else std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Applied>) {
            out = "applied: " + x.summary;
            for (const auto& w : x.warnings) out += " | warning " + w;
          } else if constexpr (std::is_same_v<T, Partial>) {
            out = "partial: " + x.summary;
            for (const auto& s : x.applied) out += " | applied " + s;
            for (const auto& s : x.failed) out += " | failed " + s;
            for (const auto& s : x.skipped) out += " | skipped " + s;
          } else {
            out = "conflict: " + x.message;
            for (const auto& c : x.conflicts) {
              out += " | " + c.path + ": " + c.reason;
              // A checksum conflict should carry both checksums and other conflicts neither. This
              // marker appears in no expected string, so a lone checksum fails the comparison.
              if (c.expected.has_value() != c.actual.has_value()) out += " (one checksum only)";
            }
          }
        },
        *r);
    const std::string root = v.path();
    // Each round searches from the start again; it ends because "<root>" does not itself contain
    // the vault's absolute path.
    for (size_t at; (at = out.find(root)) != std::string::npos;) out.replace(at, root.size(), "<root>");
    return out;
  }
};

// Each row gives a plan, the one-line result, and optionally a look at the vault afterwards.
TEST(DesktopHost, PlansOnARealVault) {
  const std::string sum_a = compute_checksum("alpha");
  const std::string sum_b = compute_checksum("beta");
  // The checksum fits the bytes of the file, so the conflict in that case comes from reading the
  // text and not from a mismatch.
  const std::string sum_latin = compute_checksum("caf\xe9");
  struct Case {
    const char* name;
    MutationPlan plan;
    std::string want;
    // Null when the result line says enough.
    std::function<void(Fixture&)> check;
  } cases[] = {
      {"two check-pass conflicts",
       {"Plan", {CreateFile{"a.md", "x"}, DeleteFile{"b.md", "stale"}}},
       "conflict: 2 conflict(s) detected. No changes were applied. | a.md: File already exists | b.md: Checksum "
       "mismatch: expected stale, actual " + sum_b,
       [](Fixture& f) {
         // An empty ledger shows that the plan ended in the check pass, before anything was
         // recorded.
         EXPECT_TRUE(f.vapp.state().ledger().entries().empty());
         EXPECT_EQ(f.v.read("a.md"), "alpha");
         EXPECT_TRUE(f.v.exists("b.md"));
       }},
      {"rename with both conflicts",
       {"Move", {RenameFile{"missing.md", "b.md"}}},
       "conflict: 2 conflict(s) detected. No changes were applied. | missing.md: Source file does not exist | b.md: "
       "Destination file already exists",
       nullptr},
      {"non-UTF-8 file",
       {"Edit", {ReplaceFile{"latin1.md", "x", sum_latin, {}}}},
       "conflict: 1 conflict(s) detected. No changes were applied. | latin1.md: Failed to read file: stream did not "
       "contain valid UTF-8",
       nullptr},
      {"upper-case checksum",
       {"Edit", {ReplaceFile{"a.md", "x", upper(sum_a), {}}}},
       "conflict: 1 conflict(s) detected. No changes were applied. | a.md: Checksum mismatch: expected " + upper(sum_a) +
           ", actual " + sum_a,
       nullptr},
      {"directory delete of a file",
       {"Del", {DeleteDirectory{"a.md", "x"}}},
       "conflict: 1 conflict(s) detected. No changes were applied. | a.md: Path is not a directory",
       nullptr},
      {"protected path in another case, before anything else",
       {"Plan", {CreateFile{"new.md", "x"}, ReplaceFile{"KNOWLEDGE/Wiki/p.md", "x", "s", {}}}},
       "error: State error: AI raw file mutation is not allowed for protected Knowledge path: KNOWLEDGE/Wiki/p.md",
       [](Fixture& f) { EXPECT_FALSE(f.v.exists("new.md")); }},
      {"application state",
       {"Plan", {CreateFile{".Tavo/x.json", "{}"}}},
       "error: State error: AI raw file mutation is not allowed for application state path: .Tavo/x.json",
       nullptr},
      {"a path through a link",
       {"Plan", {CreateFile{"link/x.md", "x"}}},
       "error: State error: Symlinks are not allowed in the vault: <root>/link",
       [](Fixture& f) { EXPECT_FALSE(f.v.exists("real/x.md")); }},
      {"blank summary",
       {"  ", {CreateFile{"n.md", "new"}, CreateDirectory{"made"}}},
       "applied: Created n.md; Created directory made",
       [](Fixture& f) {
         // The summary of two blanks counts as none, so the result names the operations, joined by
         // "; ".
         EXPECT_EQ(f.v.read("n.md"), "new");
         EXPECT_TRUE(f.v.exists("made"));
         EXPECT_EQ(f.search->calls("written").size(), 1u);  // created directories are not reported
       }},
      {"no operations", {"", {}}, "applied: No operations", nullptr},
      {"no operations, own summary", {"Nothing to do", {}}, "applied: Nothing to do", nullptr},
      {"third of five fails at write time",
       {"Five",
        {CreateFile{"x/one.md", "1"}, CreateFile{"x/two.md", "2"}, CreateDirectory{"x"}, CreateFile{"y1.md", "3"},
         DeleteFile{"a.md", sum_a}}},
       "partial: 2 applied, 1 failed, 2 skipped | applied Created x/one.md | applied Created x/two.md | failed Created "
       "directory x: Directory already exists | skipped Created y1.md | skipped Deleted a.md",
       [](Fixture& f) {
         // Creating x/one.md also makes the folder x, so the later CreateDirectory of x passes the
         // check and fails when applied. The two files before it stay, and the two operations
         // after it are not run.
         EXPECT_TRUE(f.v.exists("x/two.md"));
         EXPECT_FALSE(f.v.exists("y1.md"));
         EXPECT_TRUE(f.v.exists("a.md"));
       }},
      {"directory rename",
       {"Move dir", {RenameFile{"dir", "moved/dir"}}},
       "applied: Move dir",
       [](Fixture& f) {
         // The folder "moved" does not exist beforehand; the rename has to create it and bring the
         // contents of dir along.
         EXPECT_EQ(f.v.read("moved/dir/inner.md"), "in");
         auto renamed = f.search->calls("renamed");
         // The whole directory is one notice, not one for each file in it.
         ASSERT_EQ(renamed.size(), 1u);
         // In a rename call, other holds the old path and path the new one.
         EXPECT_EQ(renamed[0].other + " -> " + renamed[0].path, "dir -> moved/dir");
         EXPECT_TRUE(renamed[0].flag);  // recorded as a directory
         EXPECT_EQ(renamed[0].source, "ai-mutation");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each row, since the plans change files that other rows rely on.
    Fixture f;
    EXPECT_EQ(f.run(c.plan), c.want);
    if (c.check) c.check(f);
  }
}

// Each applied change is recorded before it is made: the watcher sees it as the application's
// own, and search gets exactly one notice, labelled "ai-mutation".
TEST(DesktopHost, LedgerAndNotices) {
  Fixture f;
  // One change of contents and one removal, each with the checksum of the file as Fixture wrote
  // it.
  EXPECT_EQ(f.run({"Edit", {ReplaceFile{"a.md", "changed", compute_checksum("alpha"), {}}, DeleteFile{"b.md", compute_checksum("beta")}}}),
            "applied: Edit");
  EXPECT_EQ(f.v.read("a.md"), "changed");
  // The watcher reports in its own time, so the test waits for two notes, one for each changed
  // file, before judging them.
  ASSERT_TRUE(f.search->wait_for([](const auto& calls) {
    int notes = 0;
    for (const auto& c : calls) notes += c.op == "note";
    return notes >= 2;
  }));
  for (const auto& c : f.search->calls("note")) {
    // The flag and the source together show that the event was matched to a ledger entry.
    EXPECT_TRUE(c.flag) << c.path;
    EXPECT_EQ(c.source, "deduped-app-mutation") << c.path;
  }
  // No event was taken for a change from outside.
  EXPECT_TRUE(f.search->calls("watcher").empty());
  auto written = f.search->calls("written");
  auto removed = f.search->calls("removed");
  // Exactly one direct notice for each change, so the watcher's event did not lead to a second.
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(written[0].path + " " + written[0].source, "a.md ai-mutation");
  EXPECT_EQ(removed[0].path + " " + removed[0].source, "b.md ai-mutation");

  // A failed notice: the change stays applied, a rebuild is asked for, the plan warns.
  f.search->fail("written", "index closed");
  // The empty plan summary makes the line start with the operation's own text, and the warning
  // carries the injected error.
  EXPECT_EQ(f.run({"", {CreateFile{"c.md", "c"}}}), "applied: Created c.md | warning Search sync fallback: index closed");
  auto rebuilds = f.search->calls("rebuild");
  ASSERT_EQ(rebuilds.size(), 1u);
  // The recorder keeps the reason for a rebuild in path.
  EXPECT_EQ(rebuilds[0].path, "sync-error");
}

// Changes made by others between the check and the change end the plan without losing them.
TEST(DesktopHost, ChangesBetweenThePasses) {
  const std::string sum_a = compute_checksum("alpha");
  struct Case {
    const char* name;
    MutationPlan plan;
    // Runs through the host's hook, after the check pass has found no conflict.
    std::function<void(TempDir&)> meanwhile;
    // Conflicts met while applying show "<root>/a.md" where the check pass shows "a.md", because
    // the guarded operations are given the resolved absolute path.
    std::string want;
    // Contents expected afterwards: what the other program wrote must survive, and the source of a
    // refused rename must stay in place.
    std::map<std::string, std::string> files;
  } cases[] = {
      {"edited before the write",
       {"Edit", {ReplaceFile{"a.md", "mine", sum_a, {}}, CreateFile{"later.md", "x"}}},
       [](TempDir& v) { v.write("a.md", "theirs"); },
       "conflict: Commit-time conflict. No changes were applied. | <root>/a.md: Checksum mismatch: expected " + sum_a +
           ", actual " + compute_checksum("theirs"),
       {{"a.md", "theirs"}}},
      {"file appearing at the target",
       {"Create", {CreateFile{"new.md", "mine"}}},
       [](TempDir& v) { v.write("new.md", "theirs"); },
       "conflict: Commit-time conflict. No changes were applied. | <root>/new.md: File already exists",
       {{"new.md", "theirs"}}},
      {"destination appearing before a rename",
       {"Move", {RenameFile{"a.md", "dest.md"}}},
       [](TempDir& v) { v.write("dest.md", "theirs"); },
       "conflict: Commit-time conflict. No changes were applied. | <root>/dest.md: Destination file already exists",
       {{"dest.md", "theirs"}, {"a.md", "alpha"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The hook holds references to the row and the fixture; both live until the end of this round,
    // and the hook runs inside the call below.
    f.host.set_before_apply_for_test([&] { c.meanwhile(f.v); });
    EXPECT_EQ(f.run(c.plan), c.want);
    for (const auto& [path, content] : c.files) EXPECT_EQ(f.v.read(path), content) << path;
    // Matters for the first row, where a second operation follows the conflict and must not be
    // run.
    EXPECT_FALSE(f.v.exists("later.md"));
    // The operation was recorded before it was tried, so an empty ledger proves that its entry was
    // cancelled.
    EXPECT_TRUE(f.vapp.state().ledger().entries().empty());
  }
}

TEST(DesktopHost, NoVaultOpen) {
  VaultApp vapp;
  DesktopAiHost host(vapp.app(), nullptr);
  // The plan is empty on purpose: the vault root is looked up first, so this is an error here,
  // while the same plan on an open vault is applied.
  auto r = host.apply_mutation({"x", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "State error: No vault is currently open");
}

// An entry whose name is stored decomposed is found under its composed form.
TEST(DesktopHost, NamesInAnotherNormalForm) {
  Fixture f;
  // Stored as a plain e followed by the combining accent U+0301; the plan below uses the single
  // character U+00E9. The two differ in bytes but share their composed form.
  f.v.write("notes/cafe\u0301.md", "old");
  EXPECT_EQ(on_disk_vault_path(f.v.path(), "notes/caf\u00e9.md"), "notes/cafe\u0301.md");
  // notes is found, but new has no match there, so everything from that segment on keeps the
  // spelling it was given.
  EXPECT_EQ(on_disk_vault_path(f.v.path(), "notes/new/caf\u00e9.md"), "notes/new/caf\u00e9.md");
  // The checksum of "old" can match only if the composed path leads to the decomposed file.
  EXPECT_EQ(f.run({"Edit", {ReplaceFile{"notes/caf\u00e9.md", "new", compute_checksum("old"), {}}}}), "applied: Edit");
  EXPECT_EQ(f.v.read("notes/cafe\u0301.md"), "new");
  // The edit went into the existing entry and left no second file under the composed name.
  EXPECT_FALSE(f.v.exists("notes/caf\u00e9.md"));
  ASSERT_EQ(f.search->calls("written").size(), 1u);
  // Search is told the name as it lies on disk, not the spelling in the plan.
  EXPECT_EQ(f.search->calls("written")[0].path, "notes/cafe\u0301.md");
}

// ---- bearer header ----

struct RecordingAuth final : AuthBindings {
  // Mutable because the overridden methods are const and still have to log their calls.
  mutable std::vector<std::string> calls;
  // The defaults of this and the following fields let every step succeed; a row overrides the one
  // answer it is about.
  std::expected<std::optional<std::string>, std::string> header = std::optional<std::string>("Bearer a");
  std::expected<bool, std::string> authorized = true;
  std::expected<std::optional<AuthTokens>, std::string> tokens = std::optional<AuthTokens>(AuthTokens{"old", "r1", {}});
  std::expected<AuthTokens, std::string> refreshed = AuthTokens{"new", "r2", {}};
  // A default-constructed expected of void holds success.
  std::expected<void, std::string> replaced;

  std::expected<std::optional<std::string>, std::string> authorization_header_for_plugin(
      std::string_view id) const override {
    calls.push_back("header " + std::string(id));
    return header;
  }
  std::expected<bool, std::string> is_plugin_authorized(std::string_view id) const override {
    calls.push_back("authorized " + std::string(id));
    return authorized;
  }
  std::expected<std::optional<AuthTokens>, std::string> read_tokens() const override {
    calls.push_back("read");
    return tokens;
  }
  std::expected<AuthTokens, std::string> refresh_desktop_token(std::string_view refresh) const override {
    calls.push_back("refresh " + std::string(refresh));
    return refreshed;
  }
  std::expected<void, std::string> replace_tokens(const AuthTokens& t) const override {
    // Both tokens are logged, which shows that the refreshed pair is stored and not the old one.
    calls.push_back("replace " + t.access_token + " " + t.refresh_token);
    return replaced;
  }
};

// Each row compares the header or error and the exact sequence of calls, so a step that runs too
// early or too often fails as well.
TEST(DesktopHost, BearerHeaders) {
  struct Case {
    const char* name;
    std::function<void(RecordingAuth&)> setup;
    // Chooses between refresh_authorization_header and authorization_header.
    bool refresh;
    // Blanks around the id are deliberate: the refresh trims " ai-chat " before using it, while
    // the plain header call passes " " on unchanged and leaves the judgement to the bindings.
    std::string id;
    std::string want;
    // The expected log, joined by commas; empty when the host must stop before asking the bindings
    // anything.
    std::string calls;
  } cases[] = {
      {"header passed through", nullptr, false, "ai-chat", "Bearer a", "header ai-chat"},
      {"no header", [](RecordingAuth& a) { a.header = std::nullopt; }, false, "ai-chat", "none", "header ai-chat"},
      {"header error", [](RecordingAuth& a) { a.header = std::unexpected("plugin_id is required"); }, false, " ",
       "State error: plugin_id is required", "header  "},
      {"refresh of a valid token", nullptr, true, " ai-chat ", "Bearer new",
       "authorized ai-chat, read, refresh r1, replace new r2"},
      {"blank id", nullptr, true, " \t", "State error: plugin_id is required", ""},
      {"not authorised", [](RecordingAuth& a) { a.authorized = false; }, true, "ai-chat", "none", "authorized ai-chat"},
      {"no tokens stored", [](RecordingAuth& a) { a.tokens = std::nullopt; }, true, "ai-chat", "none",
       "authorized ai-chat, read"},
      {"store error", [](RecordingAuth& a) { a.tokens = std::unexpected("keyring locked"); }, true, "ai-chat",
       "State error: keyring locked", "authorized ai-chat, read"},
      {"refresh fails",
       [](RecordingAuth& a) { a.refreshed = std::unexpected("failed to refresh desktop token: 401"); }, true,
       "ai-chat", "State error: failed to refresh desktop token: 401", "authorized ai-chat, read, refresh r1"},
      {"replace fails", [](RecordingAuth& a) { a.replaced = std::unexpected("write failed"); }, true, "ai-chat",
       "State error: write failed", "authorized ai-chat, read, refresh r1, replace new r2"},
      {"empty new access token", [](RecordingAuth& a) { a.refreshed = AuthTokens{"", "r2", {}}; }, true, "ai-chat",
       "none", "authorized ai-chat, read, refresh r1, replace  r2"},
  };
  // One application serves all rows and no vault is opened, since the header methods work through
  // the bindings alone.
  VaultApp vapp;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New bindings for each row keep the call log and the overridden answers from carrying over.
    auto auth = std::make_shared<RecordingAuth>();
    if (c.setup) c.setup(*auth);
    DesktopAiHost host(vapp.app(), auth);
    auto r = c.refresh ? host.refresh_authorization_header(c.id) : host.authorization_header(c.id);
    // "none" stands for a successful result without a header, which keeps it apart from an error
    // text.
    EXPECT_EQ(!r ? r.error().display() : r->value_or("none"), c.want);
    std::string calls;
    for (const auto& s : auth->calls) calls += (calls.empty() ? "" : ", ") + s;
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace tavo::ai_host::desktop_host
