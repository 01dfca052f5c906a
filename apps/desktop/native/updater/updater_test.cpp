#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "updater/updater.hpp"

namespace tavo::updater {
namespace {

std::string b64(const std::vector<std::uint8_t>& v) {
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
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(pk, sk);
  }
  std::string pub_file() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + 32);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  std::string sign(std::string_view data, bool prehash, const std::string& comment = "timestamp:1") const {
    std::uint8_t sig[64];
    if (prehash) {
      std::uint8_t h[64];
      crypto_generichash(h, 64, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, 64, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), sk);
    }
    std::vector<std::uint8_t> raw{'E', std::uint8_t(prehash ? 'D' : 'd')};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), sig, sig + 64);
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

std::string replace_line(std::string text, int index, const std::string& with) {
  std::istringstream in(text);
  std::string line, out;
  for (int i = 0; std::getline(in, line); ++i) out += (i == index ? with : line) + "\n";
  return out;
}

TEST(Minisign, AcceptsBothAlgorithmsAndKeyForms) {
  TestKey k;
  const std::string data = "archive bytes";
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
  EXPECT_FALSE(parse_public_key(b64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, RefusesEveryAlteration) {
  TestKey k, other;
  auto key = *parse_public_key(k.pub_file());
  const std::string data = "archive bytes";
  const std::string good = k.sign(data, true);
  auto sig_line = good.substr(good.find('\n') + 1, 100);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  std::string flipped_sig = sig_line;
  flipped_sig[40] = flipped_sig[40] == 'A' ? 'B' : 'A';
  struct Case { const char* name; std::string sig; std::string data; const char* message; };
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

// Signatures made by the minisign tool itself, where it is installed.
TEST(Minisign, VerifiesToolSignatures) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tavo-minisign-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  std::ofstream(dir / "a.tar") << "archive bytes";
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1 && "
                         "minisign -S -s " + d + "/k.key -m " + d + "/a.tar -t 'tavo 2.0.0' >/dev/null 2>&1")
                            .c_str()),
            0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto key = parse_public_key(slurp(dir / "k.pub"));
  ASSERT_TRUE(key);
  EXPECT_TRUE(verify(*key, slurp(dir / "a.tar.minisig"), bytes("archive bytes")));
  EXPECT_FALSE(verify(*key, slurp(dir / "a.tar.minisig"), bytes("archive bytez")));
  std::filesystem::remove_all(dir);
}

TEST(Version, Precedence) {
  // each is lower than the next
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                         "1.2.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = parse_version(order[i]), b = parse_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  EXPECT_EQ(compare(*parse_version("1.0.0+build.5"), *parse_version("1.0.0")), 0);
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
  EXPECT_TRUE(*offers_update(*m, "1.9.9"));
  EXPECT_FALSE(*offers_update(*m, "2.0.0"));  // same version
  EXPECT_FALSE(*offers_update(*m, "2.0.1"));  // replayed older manifest

  struct Case { std::string json; bool loopback; };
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
      {R"({"version":"2.0.0","url":"https://x/a","size":"1","signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":-1,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":0,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":1073741825,"signature":"s"})", false},
      {R"({"version":"2.0.0","url":"https://x/a","size":1})", false},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_manifest(c.json, c.loopback)) << c.json;
  EXPECT_TRUE(parse_manifest(R"({"version":"2.0.0","url":"http://127.0.0.1:8080/a","size":1,"signature":"s"})", true));
}

}  // namespace
}  // namespace tavo::updater
