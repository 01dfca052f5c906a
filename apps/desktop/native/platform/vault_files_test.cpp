// Vault files over the loopback bridge, against a real temp vault.
#include "platform/vault_files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/loopback_bridge.hpp"

namespace tavo::platform {
// Declared outside the unnamed namespace below, where the name would get internal linkage and
// could not refer to a definition elsewhere.
const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are in the file on
  // return.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A vault and a folder beside it under one temporary directory, served by a running bridge. The
// bridge is declared after the app it is built on, so it would also be destroyed first.
struct VaultFiles : ::testing::Test {
  fs::path base, vault, outside;
  App app;
  std::unique_ptr<LoopbackBridge> bridge;

  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/vault-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    vault = base / "vault";
    outside = base / "outside";
    // A byte outside ASCII and line breaks show whether the body comes back unchanged.
    write(vault / "Notes" / "plot.png", "\x89PNG\r\n\x1a\nbody");
    // The space needs an escape in the request, and the upper-case extension needs case folding.
    write(vault / "Notes" / "my plot.JPG", "jpeg");
    write(vault / "Notes" / "a.md", "# A");
    write(vault / ".tavo" / "state.png", "secret");
    write(vault / ".hidden" / "x.png", "hidden");
    write(outside / "secret.png", "outside");
    // Three links for three outcomes: Leak leads out of the vault, to-tavo.png into a hidden
    // folder, and alias.png to a visible file inside.
    fs::create_directory_symlink(outside, vault / "Leak");
    fs::create_symlink(vault / ".tavo" / "state.png", vault / "to-tavo.png");
    fs::create_symlink(vault / "Notes" / "plot.png", vault / "alias.png");
    app.manage(std::make_shared<VaultFileSource>(
        VaultFileSource{[this]() -> std::optional<std::string> { return vault.string(); }}));
    bridge = std::make_unique<LoopbackBridge>(app, fixture_assets());
    ASSERT_TRUE(bridge->start().has_value());
  }
  void TearDown() override {
    // The bridge goes before the files it serves.
    bridge.reset();
    fs::remove_all(base);
  }

  httplib::Result get(const std::string& path, bool with_token = true) {
    httplib::Client c("127.0.0.1", bridge->port());
    httplib::Headers h;
    if (with_token) h.emplace("Authorization", "Bearer " + bridge->token());
    return c.Get(path, h);
  }
};

TEST_F(VaultFiles, ServesFilesInsideTheVaultWithTheirType) {
  auto r = get("/vault-file/Notes/plot.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\x89PNG\r\n\x1a\nbody");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kVaultFileCsp);
  // Reading the value shows one header, so the count checks that no second policy is sent along.
  EXPECT_EQ(r->get_header_value_count("Content-Security-Policy"), 1u);

  r = get("/vault-file/Notes/my%20plot.JPG");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");

  // Not an image: the bytes as they are, never as a page.
  r = get("/vault-file/Notes/a.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");

  // A link that stays inside the vault is followed.
  r = get("/vault-file/alias.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The cases stop at different steps. Names with a dot in front, bad escapes and the empty path
// fail before the disk is touched; missing.png fails when it is resolved; the folder opens but is
// no regular file; the two links resolve, but to a refused place.
TEST_F(VaultFiles, RefusesWhatIsNotAVisibleFileInsideTheVault) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/vault-file/Notes/missing.png", 404},
      {"/vault-file/Notes", 404},                // a folder
      {"/vault-file/.tavo/state.png", 403},
      {"/vault-file/Notes/../.tavo/state.png", 403},
      {"/vault-file/%2Etavo/state.png", 403},
      {"/vault-file/.hidden/x.png", 403},
      {"/vault-file/../outside/secret.png", 403},
      {"/vault-file/Notes/%2E%2E/%2E%2E/outside/secret.png", 403},
      {"/vault-file/Leak/secret.png", 403},      // a link leading out
      {"/vault-file/to-tavo.png", 403},          // a link into the vault's own folder
      {"/vault-file/Notes/plot.png%00.txt", 403},
      {"/vault-file/Notes/%zz.png", 403},
      {"/vault-file/", 403},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // The files that must not be served contain "secret", "hidden" or "outside", so finding the
    // first or last of these words would show a leaked body or path.
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << c.path;
  }
}

TEST_F(VaultFiles, NeedsTheTokenAndAnOpenVault) {
  auto r = get("/vault-file/Notes/plot.png", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // This app manages no VaultFileSource, so a request with a valid token gets past the 401 and
  // ends in the 404 for a missing vault.
  App bare;
  LoopbackBridge other(bare, fixture_assets());
  ASSERT_TRUE(other.start().has_value());
  httplib::Client c("127.0.0.1", other.port());
  r = c.Get("/vault-file/Notes/plot.png", {{"Authorization", "Bearer " + other.token()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Calls the reader directly with a small limit. The limit is inclusive: 100 bytes are refused at
// 99 and served at 100.
TEST(VaultFileRead, CapsTheSize) {
  char tmpl[] = "/tmp/vault-cap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  write(fs::path(tmpl) / "big.png", std::string(100, 'x'));
  EXPECT_EQ(read_vault_file(tmpl, "big.png", 99).status, 413);
  EXPECT_EQ(read_vault_file(tmpl, "big.png", 100).status, 200);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tavo::platform
