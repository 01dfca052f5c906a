// Run by credential_store_keyring_test.sh inside a private D-Bus session with gnome-keyring;
// checked against secret-tool, which sees the same items.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "platform/credential_store.hpp"
#include "secure_storage.hpp"

namespace tavo::platform {
namespace {

// A service name of its own keeps the test items apart from other entries.
constexpr const char* kService = "zoh.tavo.desktop.keyring-test";

// The exit status of a shell command and what it wrote to standard output. A status of -1 means
// that it could not be started or did not exit normally.
struct Output {
  int status;
  std::string out;
};

Output run(const std::string& cmd) {
  Output o{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return o;
  std::array<char, 256> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  // Closing the pipe waits for the command and yields its wait status, so the output has to be
  // read to the end first.
  const int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The stored text as secret-tool sees it; none when it finds no item.
std::optional<std::string> lookup(const std::string& account) {
  // The account goes into the shell command as it stands, so the tests use names that need no
  // quoting.
  auto o = run(std::string("secret-tool lookup service ") + kService + " account " + account);
  if (o.status != 0) return std::nullopt;
  // Drops one trailing newline at most; further ones count as part of the value.
  if (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
  return o.out;
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so store_ may stay null
    // here.
    if (!std::getenv("TAVO_KEYRING_SESSION")) GTEST_SKIP() << "needs the D-Bus session of the wrapper script";
    store_ = make_secret_service_store();
  }
  std::shared_ptr<CredentialStore> store_;
};

TEST_F(Keyring, WrittenValuesAreStoredPrefixedAndReadBack) {
  namespace ss = secure_storage;
  // A missing entry is a successful read without a value, not an error.
  EXPECT_EQ(ss::read_bytes(*store_, kService, "fresh").value(), std::nullopt);

  ASSERT_TRUE(ss::write_bytes(*store_, kService, "fresh", "abc").has_value());
  // The three bytes fill one group of four base64 characters, so there is no padding.
  EXPECT_EQ(lookup("fresh"), "tavo-secure:v1:YWJj");
  EXPECT_EQ(ss::read_bytes(*store_, kService, "fresh").value(), "abc");

  // The explicit length keeps the leading zero byte, at which a plain literal would end. Two bytes
  // need one '=' of padding in the stored text.
  ASSERT_TRUE(ss::write_bytes(*store_, kService, "fresh", std::string("\0\xff", 2)).has_value());
  EXPECT_EQ(lookup("fresh"), "tavo-secure:v1:AP8=");
  EXPECT_EQ(ss::read_bytes(*store_, kService, "fresh").value(), std::string("\0\xff", 2));

  ASSERT_TRUE(ss::write_bytes(*store_, kService, "fresh", "").has_value());
  // An empty value is stored as the bare prefix, which keeps it distinct from a missing entry.
  EXPECT_EQ(lookup("fresh"), "tavo-secure:v1:");
  EXPECT_EQ(ss::read_bytes(*store_, kService, "fresh").value(), "");

  ASSERT_TRUE(ss::delete_entry(*store_, kService, "fresh").has_value());
  EXPECT_EQ(lookup("fresh"), std::nullopt);
  // Deleting a missing entry through secure_storage is an error of its own kind, whereas the
  // store's remove reports false.
  EXPECT_TRUE(ss::delete_entry(*store_, kService, "fresh").error().is_not_found());
}

// An item made by another tool is found, read as plain text, replaced in place and deleted.
TEST_F(Keyring, ItemsMadeBySecretToolAreTheSameEntries) {
  namespace ss = secure_storage;
  // printf adds no newline, so the item holds exactly hello, without the prefix that write_bytes
  // adds.
  ASSERT_EQ(run(std::string("printf hello | secret-tool store --label=outside service ") + kService +
                " account outside")
                .status,
            0);
  EXPECT_EQ(ss::read_bytes(*store_, kService, "outside").value(), "hello");

  ASSERT_TRUE(ss::write_bytes(*store_, kService, "outside", "new").has_value());
  // The replacement carries the prefix, so an item that began as plain text changes form on its
  // first write.
  EXPECT_EQ(lookup("outside"), "tavo-secure:v1:bmV3");
  // One item: deleting it once leaves nothing behind.
  ASSERT_TRUE(store_->remove(kService, "outside").value());
  EXPECT_EQ(lookup("outside"), std::nullopt);
  EXPECT_FALSE(store_->remove(kService, "outside").value());
}

// Uses the store directly, so the values carry no prefix. Account a exists under two services, and
// a lookup that ignored either attribute would return the wrong text.
TEST_F(Keyring, EntriesAreKeptApartByServiceAndAccount) {
  ASSERT_TRUE(store_->write(kService, "a", "one").has_value());
  ASSERT_TRUE(store_->write(kService, "b", "two").has_value());
  ASSERT_TRUE(store_->write(std::string(kService) + ".dev", "a", "three").has_value());
  EXPECT_EQ(store_->read(kService, "a").value(), "one");
  EXPECT_EQ(store_->read(kService, "b").value(), "two");
  EXPECT_EQ(store_->read(std::string(kService) + ".dev", "a").value(), "three");
  for (const char* acct : {"a", "b"}) EXPECT_TRUE(store_->remove(kService, acct).value());
  // Still true after a was removed under the first service, which shows that the removal did not
  // reach the other one.
  EXPECT_TRUE(store_->remove(std::string(kService) + ".dev", "a").value());
}

}  // namespace
}  // namespace tavo::platform
