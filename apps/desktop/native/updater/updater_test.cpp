/*
 * Tests the updater from signature parsing up to a full download and install. TestKey writes
 * minisign keys and signatures, ustar builds archives, InstallDir sets up a throwaway
 * installation, and UpdateServer extends it with a loopback HTTP server that offers a manifest and
 * an archive. Failure tests compare a snapshot of the installation before and after, and match the
 * error text, so a refusal for the wrong reason also fails. The tests use real files, and some
 * need the minisign tool or, when run as root, a mount namespace.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "updater/updater.hpp"
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tavo::updater {
namespace {

std::string b64(const std::vector<std::uint8_t>& v) {
  // The encoded length counts the terminating NUL that libsodium writes, which is why one
  // character is dropped afterwards.
  std::string out(sodium_base64_ENCODED_LEN(v.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), v.data(), v.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::string b64(std::string_view s) { return b64(std::vector<std::uint8_t>(s.begin(), s.end())); }

// A signer writing the minisign file formats.
struct TestKey {
  std::uint8_t id[8];
  std::uint8_t pk[32], sk[64];
  // libsodium has to be initialised before the random and key calls below. Each TestKey gets a
  // fresh id and key pair, so two of them stand for unrelated signers.
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(pk, sk);
  }
  std::string pub_file() const {
    // 2 + 8 + 32 bytes make 42, which encode to exactly 56 characters without padding.
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + 32);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  // Produces the four-line signature file that verify expects. The default comment names 2.0.0
  // because InstallDir::install always offers that version; a test of a wrong version passes its
  // own comment.
  std::string sign(std::string_view data, bool prehash, const std::string& comment = "timestamp:1\tfile:tavo-2.0.0.tar") const {
    std::uint8_t sig[64];
    if (prehash) {
      // The hash length is part of the BLAKE2b result, so it must be the same 64 bytes that verify
      // computes; a shorter hash would not be a prefix of it.
      std::uint8_t h[64];
      crypto_generichash(h, 64, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sk);
    }
    std::vector<std::uint8_t> raw{'E', std::uint8_t(prehash ? 'D' : 'd')};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), sig, sig + 64);
    // The global signature is made over the raw signature plus the comment, without the "trusted
    // comment: " label, just as verify rebuilds it.
    std::vector<std::uint8_t> gm(sig, sig + 64);
    gm.insert(gm.end(), comment.begin(), comment.end());
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, gm.data(), gm.size(), sk);
    return "untrusted comment: signature\n" + b64(raw) + "\ntrusted comment: " + comment + "\n" +
           b64(std::vector<std::uint8_t>(global, global + 64)) + "\n";
  }
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// index counts from zero, so 1 is the signature line and 2 the trusted comment. Each line is
// written back with a newline; an index past the end changes nothing.
std::string replace_line(std::string text, int index, const std::string& with) {
  std::istringstream in(text);
  std::string line, out;
  for (int i = 0; std::getline(in, line); ++i) out += (i == index ? with : line) + "\n";
  return out;
}

TEST(Minisign, AcceptsBothAlgorithmsAndKeyForms) {
  TestKey k;
  const std::string data = "archive bytes";
  // The key line keeps its final newline, so as_text does not try to decode it and
  // parse_public_key meets a key with no comment line above it.
  auto raw_line = k.pub_file().substr(k.pub_file().find('\n') + 1);
  for (const std::string& pub : {k.pub_file(), b64(k.pub_file()), raw_line}) {
    auto key = parse_public_key(pub);
    ASSERT_TRUE(key) << key.error().message;
    for (bool prehash : {false, true}) {
      auto sig = k.sign(data, prehash);
      EXPECT_TRUE(verify(*key, sig, bytes(data)));
      EXPECT_TRUE(verify(*key, b64(sig), bytes(data)));
    }
  }
  EXPECT_FALSE(parse_public_key("not a key"));
  // This decodes to a proper two-line text, but "AAAA" holds only 3 bytes where a key needs 42.
  EXPECT_FALSE(parse_public_key(b64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, RefusesEveryAlteration) {
  TestKey k, other;
  auto key = *parse_public_key(k.pub_file());
  const std::string data = "archive bytes";
  const std::string good = k.sign(data, true);
  // The signature line is exactly 100 characters long: 74 bytes fill 25 groups of four, the last
  // one padded.
  auto sig_line = good.substr(good.find('\n') + 1, 100);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  std::string flipped_sig = sig_line;
  // Character 40 begins the group that holds bytes 30 to 32. The signature starts at byte 10, so
  // the algorithm and key id stay intact and the failure must come from the signature check
  // itself.
  flipped_sig[40] = flipped_sig[40] == 'A' ? 'B' : 'A';
  struct Case { const char* name; std::string sig; std::string data; const char* message; };
  // The expected message shows which step refused the input. For the altered comment, the archive
  // signature still verifies and only the global signature fails. The truncated case keeps two of
  // the four lines, since rfind finds the last "trusted comment" and not the one inside "untrusted
  // comment".
  const Case cases[] = {
      {"changed archive", good, "archive bytez", "update signature does not match the archive"},
      {"other key", other.sign(data, true), data, "update signed by another key"},
      {"altered trusted comment", replace_line(good, 2, "trusted comment: timestamp:2"), data,
       "trusted comment signature does not match"},
      {"altered signature", replace_line(good, 1, flipped_sig), data, "update signature does not match the archive"},
      {"bad base64", replace_line(good, 1, "!!!!"), data, "malformed update signature"},
      {"truncated", good.substr(0, good.rfind("trusted comment")), data, "malformed update signature"},
      {"empty", "", data, "malformed update signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(key, c.sig, bytes(c.data));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// Keys and signatures made by the minisign tool (scripts/setup installs it), in both formats.
TEST(Minisign, VerifiesToolSignatures) {
  // A missing tool fails the test instead of skipping it, so compatibility with real minisign
  // files cannot go unchecked unnoticed.
  ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0) << "minisign is not installed (scripts/setup)";
  auto dir = std::filesystem::temp_directory_path() / ("tavo-minisign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  std::ofstream(dir / "a.tar") << "archive bytes";
  // -W creates the secret key without a password, so neither this command nor the signing below
  // stops at a prompt.
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1").c_str()), 0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto key = parse_public_key(slurp(dir / "k.pub"));
  ASSERT_TRUE(key);
  // Without an option the tool signs the hash of the file; -l selects the legacy form that signs
  // the file itself.
  for (const char* legacy : {"", "-l "}) {
    ASSERT_EQ(std::system(("minisign -S " + std::string(legacy) + "-s " + d + "/k.key -m " + d +
                           "/a.tar -t 'tavo 2.0.0' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string sig = slurp(dir / "a.tar.minisig");
    // The first two base64 characters carry the first 12 bits, enough to tell the algorithms
    // apart: "Ed" begins with RW and "ED" with RU. This proves that each round really exercised
    // its own format.
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy[0] ? "RW" : "RU") << "algorithm of " << legacy;
    auto comment = verify(*key, sig, bytes("archive bytes"));
    ASSERT_TRUE(comment) << legacy;
    EXPECT_EQ(*comment, "tavo 2.0.0");
    EXPECT_TRUE(comment_names_version(*comment, "2.0.0"));
    EXPECT_FALSE(verify(*key, sig, bytes("archive bytez"))) << legacy;
  }
  std::filesystem::remove_all(dir);
}

TEST(Minisign, TrustedCommentNamesTheVersion) {
  // The cases come in near pairs around 2.1.0. "v2.1.0" counts but "dev2.1.0" does not, as the 'v'
  // must start a word, and "2.1.0-beta" names itself but not 2.1.0.
  struct Case { const char* comment; const char* version; bool names; } cases[] = {
      {"timestamp:1700000000\tfile:tavo-2.1.0.tar\thashed", "2.1.0", true},
      {"timestamp:1700000000\tfile:tavo-0.4.0.tar", "99.0.0", false},
      {"version:2.1.0", "2.1.0", true},
      {"tavo v2.1.0", "2.1.0", true},
      {"file:tavo-12.1.0.tar", "2.1.0", false},
      {"file:tavo-2.1.0.1.tar", "2.1.0", false},
      {"file:tavo-2.1.0-beta.tar", "2.1.0", false},
      {"file:tavo-2.1.0-beta.tar", "2.1.0-beta", true},
      {"file:tavo-2.1.0+build.tar", "2.1.0", false},
      {"file:tavo-dev2.1.0.tar", "2.1.0", false},
      {"timestamp:1", "2.1.0", false},
      {"", "2.1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(comment_names_version(c.comment, c.version), c.names) << c.comment << " " << c.version;
}

TEST(Version, Precedence) {
  // each is lower than the next
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                         "1.2.0", "1.10.0", "2.0.0"};
  // Neighbours are compared in both directions, so a compare that ignores a difference or is not
  // antisymmetric fails. beta.2 before beta.11 and 1.2.0 before 1.10.0 would come out reversed if
  // numbers were compared as text.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = parse_version(order[i]), b = parse_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  EXPECT_EQ(compare(*parse_version("1.0.0+build.5"), *parse_version("1.0.0")), 0);
  // "-1.2.3" fails because cutting at the dash leaves an empty core, "1.2.3+" because of its empty
  // build identifier, and "1.2.3 " because the space is not a digit.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "-1.2.3", "1.2.3 "})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Manifest, ParsesAndRefusesBadFields) {
  const std::string good =
      R"({"version":"2.0.0","url":"https://updates.invalid/tavo-2.0.0.tar","size":1024,"signature":"sig"})";
  auto m = parse_manifest(good, false);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->size, 1024u);
  // Only a strictly newer version counts as an offer.
  EXPECT_TRUE(*offers_update(*m, "1.9.9"));
  EXPECT_FALSE(*offers_update(*m, "2.0.0"));  // same version
  EXPECT_FALSE(*offers_update(*m, "2.0.1"));  // replayed older manifest

  struct Case { std::string json; bool loopback; };
  // Apart from the first two texts and the deeply nested one, each case has a single fault in an
  // otherwise valid manifest. The loopback flag is true where the address should be refused even
  // with the allowance, such as a longer host name or user information before the real host.
  // 1073741825 is one byte above kMaxArchiveSize.
  const Case bad[] = {
      {"[]", false},
      {"not json", false},
      {R"({"url":"https://x/a","size":1,"signature":"s"})", false},
      {R"({"version":2,"url":"https://x/a","size":1,"signature":"s"})", false},
      {R"({"version":"2.0","url":"https://x/a","size":1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"http://x/a","size":1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"ftp://x/a","size":1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"http://127.0.0.1:1/a","size":1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"http://127.0.0.1.evil/a","size":1,"signature":"s"})", true},
      {R"({"version":"2.0.0","url":"http://example.test/a","size":1,"signature":"s"})", true},
      {R"({"version":"2.0.0","url":"http://127.0.0.1:80@example.test/a","size":1,"signature":"s"})", true},
      {R"({"version":"2.0.0","url":"http://localhost@example.test/a","size":1,"signature":"s"})", true},
      {std::string(257, '[') + std::string(257, ']'), false},  // nested past the cap
      {R"({"version":"2.0.0","url":"https://x/a","size":"1","signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":-1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":0,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":1073741825,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":1})", false},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_manifest(c.json, c.loopback)) << c.json;
  // The counterpart to the refusals: a real loopback address passes once the flag allows it, so
  // those cases do not fail merely for using http.
  EXPECT_TRUE(parse_manifest(R"({"version":"2.0.0","url":"http://127.0.0.1:8080/a","size":1,"signature":"s"})", true));
}


// A ustar writer for fixtures; entries may be anything a hostile archive holds.
struct Entry { std::string name; char type = '0'; std::string data; std::string link; };

// Writes a 512-byte header per entry, followed by the data for regular files. With end set to
// false the two closing zero blocks are left out, which a reader has to notice as truncation.
std::string ustar(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    std::string h(512, '\0');
    // The name field holds 100 bytes; a longer name is cut, as no prefix field is written.
    h.replace(0, std::min<std::size_t>(e.name.size(), 100), e.name.substr(0, 100));
    std::snprintf(&h[100], 8, "%07o", e.type == '5' ? 0755 : 0755);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011zo", e.type == '0' ? e.data.size() : std::size_t{0});
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = e.type;
    h.replace(157, std::min<std::size_t>(e.link.size(), 100), e.link.substr(0, 100));
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The tar checksum is the sum of all header bytes with its own field counted as spaces, so
    // this must come after every other field is filled in.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits and a NUL take seven of the eight bytes; the last one stays a space from
    // the memset, the usual tar layout.
    std::snprintf(&h[148], 8, "%06o", sum);
    out += h;
    if (e.type == '0') {
      out += e.data;
      // Pads the data to a full block: 2 bytes need 510 zeros, while 512 bytes need none thanks to
      // the outer remainder.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  if (end) out.append(1024, '\0');
  return out;
}

// Maps each relative path to its file content, link target or "<dir>", so comparing two snapshots
// reveals added, removed and changed entries. Permissions are not recorded.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    auto rel = e.path().lexically_relative(root).string();
    // Links are tested first because is_regular_file follows them, and a link to a file would
    // otherwise be recorded as that file's content.
    if (e.is_symlink()) m[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      m[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else m[rel] = "<dir>";
  }
  return m;
}

// base holds nothing but the installation "tavo", so whatever an install leaves next to it shows
// up in entries_beside. The installed program contains "v1", which tells the old version from the
// new one.
struct InstallDir : ::testing::Test {
  std::filesystem::path base, app;
  TestKey k;
  PublicKey key;
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's
    // directories.
    base = std::filesystem::temp_directory_path() /
           ("tavo-install-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    std::filesystem::remove_all(base);
    app = base / "tavo";
    std::filesystem::create_directories(app / "bin");
    std::ofstream(app / "bin" / "tavo") << "v1";
    key = *parse_public_key(k.pub_file());
  }
  // Write permission is restored first, because remove_all cannot delete entries from a directory
  // that a test left read-only.
  void TearDown() override {
    ::chmod(base.c_str(), 0755);
    ::chmod(app.c_str(), 0755);
    std::filesystem::remove_all(base);
  }
  // The offered version is fixed at 2.0.0, so the signature's trusted comment must name it for an
  // install to succeed.
  UResult<void> install(const std::string& archive, const std::string& sig) {
    return install_archive(key, sig, bytes(archive), app.string(), "2.0.0");
  }
  // Counts the installation too, so 1 means nothing was left beside it.
  std::size_t entries_beside() {
    return std::distance(std::filesystem::directory_iterator(base), {});
  }
};

TEST_F(InstallDir, SwapsInTheNewVersionAndKeepsThePrevious) {
  // Covers the allowed entry kinds: a "./" entry, directories, files and links. "../bin/tavo"
  // climbs out of lib but still ends inside the archive, so it must be accepted.
  auto a = ustar({{"./", '5'}, {"bin/", '5'}, {"bin/tavo", '0', "v2"}, {"bin/tavo-cli", '0', "c2"}, {"lib/x", '0', "x"},
                  {"lib/y", '2', "", "x"}, {"lib/z", '2', "", "../bin/tavo"}});
  auto r = install(a, k.sign(a, true));
  ASSERT_TRUE(r) << r.error().message;
  auto now = snapshot(app);
  EXPECT_EQ(now["bin/tavo"], "v2");
  EXPECT_EQ(now["lib/y"], "-> x");
  // An installed program that has lost its execute bit could not start, although its content would
  // compare equal.
  EXPECT_NE(std::filesystem::status(app / "bin" / "tavo").permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  // The old version stays in a hidden directory beside the new one until remove_previous is
  // called; after that only the installation remains.
  EXPECT_EQ(snapshot(base / ".tavo.previous")["bin/tavo"], "v1");
  remove_previous(app.string());
  EXPECT_EQ(entries_beside(), 1u);
}

TEST_F(InstallDir, RefusesBeforeTouchingTheInstallation) {
  const std::string ok_bin = "bin/tavo";
  // Starts from an archive with both required programs, so the added entry is the only thing wrong
  // with its structure.
  auto with = [&](std::vector<Entry> extra) {
    std::vector<Entry> v{{ok_bin, '0', "v2"}, {"bin/tavo-cli", '0', "c2"}};
    v.insert(v.end(), extra.begin(), extra.end());
    return ustar(v);
  };
  TestKey other;
  const auto good = with({});
  struct Case { const char* name; std::string archive; std::string sig; const char* reason; };
  // An empty sig means the archive is signed correctly as it stands, so the refusal has to come
  // from reading the archive. In "link through link" the target ".." of d/e looks harmless by its
  // text, but d points to the top directory, so it would really lead outside. The truncated
  // archive ends 256 bytes into the first file's data block.
  const Case cases[] = {
      {"changed archive", good + std::string(512, '\0'), k.sign(good, true), "does not match"},
      {"other key", good, other.sign(good, true), "another key"},
      {"dot-dot name", with({{"../evil", '0', "x"}}), "", "not allowed"},
      {"inner dot-dot", with({{"lib/../../evil", '0', "x"}}), "", "not allowed"},
      {"absolute name", with({{"/tmp/evil", '0', "x"}}), "", "not allowed"},
      {"link out", with({{"lib/l", '2', "", "../../x"}}), "", "leaves the directory"},
      {"absolute link", with({{"l", '2', "", "/etc"}}), "", "leaves the directory"},
      {"link through link", with({{"d", '2', "", "."}, {"d/e", '2', "", ".."}}), "", "leaves the directory"},
      {"hard link", with({{"h", '1', "", "bin/tavo"}}), "", "type is not allowed"},
      {"device", with({{"dev", '3'}}), "", "type is not allowed"},
      {"fifo", with({{"fifo", '6'}}), "", "type is not allowed"},
      {"truncated", good.substr(0, 512 + 256), "", "truncated"},
      {"no end", ustar({{ok_bin, '0', "v2"}}, false), "", "truncated"},
      {"no application", ustar({{"bin/other", '0', "v2"}}), "", "no bin/tavo"},
      {"application is a link", ustar({{"bin/real", '0', "v2"}, {"bin/tavo", '2', "", "real"}}), "", "no bin/tavo"},
      {"no command-line program", ustar({{ok_bin, '0', "v2"}}), "", "archive holds no bin/tavo-cli"},
      {"without a program the installation has", with({}), "", "archive holds no bin/tavo-helper"},
      {"signed as another version", good, k.sign(good, true, "timestamp:1\tfile:tavo-0.4.0.tar"),
       "the signature does not name version 2.0.0, the version offered"},
      {"signed without a version", good, k.sign(good, true, "timestamp:1"), "does not name version 2.0.0"},
  };
  // None of the archives holds tavo-helper, so the other cases pass only if their own fault is
  // reported before the missing program.
  std::ofstream(app / "bin" / "tavo-helper") << "h1";
  const auto before = snapshot(app);
  for (const auto& c : cases) {
    auto r = install(c.archive, c.sig.empty() ? k.sign(c.archive, true) : c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("Update failed")) << c.name;
    EXPECT_EQ(snapshot(app), before) << c.name;
    // A refused archive must not leave its partly extracted directory behind either.
    EXPECT_EQ(entries_beside(), 1u) << c.name;
  }
  // The "../evil" names would have landed here, one level above a directory extracted beside the
  // installation.
  EXPECT_FALSE(std::filesystem::exists(base / "evil"));
}

// A read-only install: a read-only mount (which binds root too) in a mount namespace of a
// child process, or, without the rights for one, a directory without write permission.
TEST_F(InstallDir, ReadOnlyInstallationIsRefused) {
  // The archive is complete and properly signed, so only the read-only location can be the cause
  // of a refusal.
  auto a = ustar({{"bin/tavo", '0', "v2"}, {"bin/tavo-cli", '0', "c2"}});
  const auto sig = k.sign(a, false);
  const auto before = snapshot(base);
  std::string message;
  // Root ignores permission bits, so a chmod would not stop the install; a read-only mount does.
  if (::geteuid() == 0) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Mounts are made private first so that nothing done here spreads to the parent's namespace.
      // base is then bound onto itself, because only a mount point can be remounted read-only.
      // Exit code 2 is kept for a failure of this setup.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(base.c_str(), base.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, base.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        ::_exit(2);
      // The child reports through its exit code and the pipe: 0 means the install was refused, 1
      // that it succeeded, 3 that the message could not be written. _exit ends it without running
      // the test program's own cleanup a second time.
      auto r = install(a, sig);
      const std::string out = r ? "" : r.error().message;
      if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
      ::_exit(r ? 1 : 0);
    }
    ::close(fds[1]);
    char buf[512];
    // read returns 0 only when every write end is closed, so the parent has to close its own copy
    // first or this loop would never finish.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // A system that does not permit the namespace says nothing about the updater, so the test is
    // skipped and not failed.
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "installed into a read-only mount";
  } else {
    ::chmod(base.c_str(), 0555);
    // Without write permission on base, no directory can be created beside the installation, which
    // is where the new version is unpacked.
    auto r = install(a, sig);
    ::chmod(base.c_str(), 0755);
    ASSERT_FALSE(r);
    message = r.error().message;
  }
  EXPECT_TRUE(message.starts_with("Update failed")) << message;
  EXPECT_NE(message.find("read-only"), std::string::npos) << message;
  // The snapshot covers base as a whole, so a leftover beside the installation is caught as well
  // as a change inside it.
  EXPECT_EQ(snapshot(base), before);
}


// The manifest and the archive served on loopback, with or without Content-Length.
struct UpdateServer : InstallDir {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string manifest, archive;
  bool chunked = false;
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  void SetUp() override {
    InstallDir::SetUp();
    // The handlers read manifest and archive when a request arrives, so a test can call offer or
    // patch between requests without restarting the server.
    server.Get("/manifest.json", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(manifest, "application/json");
    });
    server.Get("/a.tar", [this](const httplib::Request&, httplib::Response& r) {
      if (!chunked) return r.set_content(archive, "application/x-tar");
      // Chunked replies carry no Content-Length, so the client cannot learn the size in advance.
      // off is the number of bytes already sent; each call sends up to 1000 more, and the call
      // that finds none left ends the body.
      r.set_chunked_content_provider("application/x-tar", [this](size_t off, httplib::DataSink& sink) {
        if (off < archive.size()) sink.write(archive.data() + off, std::min<size_t>(1000, archive.size() - off));
        else sink.done();
        return true;
      });
    });
    // Redirects to an address that would work if fetched directly, so a failure can only come from
    // the redirect rule.
    server.Get("/moved", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect(base_url() + "/manifest.json");
    });
    // Binding happens here and not in the thread, so port is known before a test builds an address
    // from it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Placed next to base and not inside it, so temporary downloads do not disturb entries_beside.
    tmp = base.string() + "-tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // The thread must be joined before the fixture goes away, since its handlers use the members.
    server.stop();
    thread.join();
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp);
    InstallDir::TearDown();
  }
  std::filesystem::path tmp;  // TMPDIR, where downloads go
  bool tmp_empty() const { return std::filesystem::is_empty(tmp); }
  // Replaces one text field after offer has built the manifest. It has to follow offer, which
  // writes the whole manifest anew.
  void patch(const char* field, const std::string& value) {
    auto j = nlohmann::json::parse(manifest);
    j[field] = value;
    manifest = j.dump();
  }
  // Builds and signs a valid update for version. size_delta makes the manifest announce a wrong
  // size: -1 announces one byte too few, +1 one too many. The 5000 filler bytes bring the archive
  // for "2.0.0" to 7680 bytes, so a chunked reply takes eight pieces.
  void offer(const std::string& version, std::int64_t size_delta = 0) {
    archive = ustar({{"bin/tavo", '0', "v" + version + std::string(5000, 'x')}, {"bin/tavo-cli", '0', "c" + version}});
    nlohmann::json j{{"version", version}, {"url", base_url() + "/a.tar"},
                     {"size", static_cast<std::int64_t>(archive.size()) + size_delta},
                     {"signature", b64(k.sign(archive, true, "timestamp:1\tfile:tavo-" + version + ".tar"))}};
    manifest = j.dump();
  }
};

TEST_F(UpdateServer, ChecksDownloadsWithProgressAndInstalls) {
  // The second round repeats everything without Content-Length, where the Started event has to
  // come without a size.
  for (bool no_length : {false, true}) {
    chunked = no_length;
    offer("2.0.0");
    auto found = check(base_url() + "/manifest.json", "1.0.0", true);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(found->has_value());
    std::vector<std::string> events;
    std::uint64_t total = 0;
    Progress p{[&](std::optional<std::uint64_t> len) { events.push_back(len ? "Started " + std::to_string(*len) : "Started"); },
               [&](std::uint64_t n) { total += n; },
               [&] { events.push_back("Finished"); }};
    auto r = download_and_install(**found, key, app.string(), true, p);
    ASSERT_TRUE(r) << r.error().message;
    // The chunk lengths must add up to the whole archive, or a progress bar fed by them would stop
    // short or overshoot.
    EXPECT_EQ(total, archive.size());
    EXPECT_EQ(events.front(), no_length ? "Started" : "Started " + std::to_string(archive.size()));
    EXPECT_EQ(events.back(), "Finished");
    EXPECT_TRUE(snapshot(app)["bin/tavo"].starts_with("v2.0.0"));
    // Puts the installation back to "v1" without a kept version, so the second round has to
    // replace it again to pass.
    remove_previous(app.string());
    std::ofstream(app / "bin" / "tavo") << "v1";
  }
}

TEST_F(UpdateServer, OffersNothingOrFailsSafely) {
  offer("1.0.0");
  auto same = check(base_url() + "/manifest.json", "1.0.0", true);
  // Having no newer version is a success with an empty optional, not an error; the page must be
  // able to tell the two apart.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  offer("0.9.0");
  EXPECT_FALSE(check(base_url() + "/manifest.json", "1.0.0", true)->has_value());

  EXPECT_FALSE(check(base_url() + "/manifest.json", "1.0.0", false));  // http needs the loopback allowance
  auto redirected = check(base_url() + "/moved", "1.0.0", true);
  ASSERT_FALSE(redirected);  // redirects go to https only
  auto missing = check(base_url() + "/nothing", "1.0.0", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "update server answered HTTP 404");
  // Nothing is expected to listen on port 1, so the connection is refused and the message for an
  // unreachable server is tested.
  auto refused = check("http://127.0.0.1:1/manifest.json", "1.0.0", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the update server could not be reached; check the network connection");

  // An archive longer than the manifest announced is cut off before install.
  offer("2.0.0", /*size_delta=*/-1);
  auto m = parse_manifest(manifest, true);
  const auto before = snapshot(app);
  // Progress{} leaves the callbacks unset, so the download also has to work when nobody listens.
  auto r = download_and_install(*m, key, app.string(), true, Progress{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update download is larger than announced");
  EXPECT_EQ(snapshot(app), before);
}

TEST_F(UpdateServer, DownloadIsAPrivateFileRemovedWhateverTheOutcome) {
  // Without a Content-Length, a wrong size can be found only by counting the bytes that arrive.
  // The setting stays on for all the cases below.
  chunked = true;
  offer("2.0.0");
  auto m = *parse_manifest(manifest, true);
  std::filesystem::perms dir_mode{}, file_mode{};
  // Looks into the temporary directory while data is still arriving, so the modes are those in
  // force during the download and not just at its end. The other two callbacks are null on
  // purpose.
  Progress watch{nullptr, [&](std::uint64_t) {
                   for (const auto& d : std::filesystem::directory_iterator(tmp)) {
                     dir_mode = d.status().permissions();
                     for (const auto& f : std::filesystem::directory_iterator(d.path()))
                       file_mode = f.status().permissions();
                   }
                 },
                 nullptr};
  {
    auto file = download(m, true, watch);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(dir_mode, std::filesystem::perms::owner_all);
    EXPECT_EQ(file_mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto data = file->bytes();
    ASSERT_TRUE(data);
    // Reading back through the mapping shows that the pieces were appended completely and in
    // order.
    EXPECT_EQ(std::string(data->begin(), data->end()), archive);
    EXPECT_FALSE(tmp_empty());
  }
  // The ArchiveFile has just gone out of scope, and its destructor must have removed both the file
  // and its directory.
  EXPECT_TRUE(tmp_empty());

  const auto before = snapshot(app);
  TestKey other;
  struct Case { const char* name; std::function<void()> arrange; const char* message; };
  // Each arrange builds its offer afresh, so no case inherits a change from the one before. The
  // foreign signature uses the default comment naming 2.0.0, which leaves the key as its only
  // fault; the one offered as 99.0.0 is signed with the right key, which leaves the version.
  const Case cases[] = {
      {"longer than announced", [&] { offer("2.0.0", -1); }, "update download is larger than announced"},
      {"shorter than announced", [&] { offer("2.0.0", +1); }, "update download is incomplete"},
      {"missing archive", [&] { offer("2.0.0"), patch("url", base_url() + "/gone"); }, "update server answered HTTP 404"},
      {"signed by another key", [&] { offer("2.0.0"), patch("signature", b64(other.sign(archive, true))); },
       "Update failed: update signed by another key"},
      // A genuinely signed older build offered as a newer version.
      {"signed old build offered as newer",
       [&] { offer("99.0.0"), patch("signature", b64(k.sign(archive, true, "timestamp:1700000000\tfile:tavo-0.4.0.tar"))); },
       "Update failed: the signature does not name version 99.0.0, the version offered"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = download_and_install(*parse_manifest(manifest, true), key, app.string(), true, Progress{});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // Checked after every failure, whether it came during the download or only when the finished
    // archive was verified.
    EXPECT_TRUE(tmp_empty()) << c.name;
    EXPECT_EQ(snapshot(app), before) << c.name;
  }
}

}  // namespace
}  // namespace tavo::updater
