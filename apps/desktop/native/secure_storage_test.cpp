/*
 * Checks the layer that turns byte values into stored text and back, using an in-memory credential
 * store in place of a real one. The tests go through `write_bytes`, `read_bytes` and
 * `delete_entry`, and also touch the store directly to see the exact text or to plant one that the
 * writer would not produce. Each test, or each table row, starts with its own empty store, so no
 * result depends on the order of the cases.
 */
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "secure_storage.hpp"

namespace tavo::secure_storage {
namespace {

using platform::CredentialError;
using platform::MemoryCredentialStore;

constexpr const char* kSvc = "zoh.tavo.desktop.auth";

// Rows cover each padding length: one byte gives two `=`, two bytes give one, three give none. The
// last row needs an explicit length because its literal starts with a NUL; 00 FB FF splits into
// the sextets 0, 15, 47, 63, which are `APv/`.
TEST(SecureStorage, WritesThePrefixedPaddedBase64Form) {
  struct Case {
    std::string bytes;
    const char* stored;
  } cases[] = {
      {"", "tavo-secure:v1:"},
      {"a", "tavo-secure:v1:YQ=="},
      {"ab", "tavo-secure:v1:YWI="},
      {"abc", "tavo-secure:v1:YWJj"},
      {std::string("\0\xfb\xff", 3), "tavo-secure:v1:APv/"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    ASSERT_TRUE(write_bytes(store, kSvc, "tokens", c.bytes).has_value());
    // Reading through the store itself shows the raw text, so a matching mistake in encoder and
    // decoder cannot hide.
    EXPECT_EQ(store.read(kSvc, "tokens").value(), c.stored);
    EXPECT_EQ(read_bytes(store, kSvc, "tokens").value(), c.bytes) << c.stored;
  }
  // All 256 byte values in one string: 85 groups of three and one byte left over, so the text also
  // ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

// A text is decoded only if it starts with the exact prefix. A missing colon, other letter case or
// a leading space makes it plain text that reads as itself. In `YR==` the `R` is 17, binary
// 010001, and its low four bits belong to no byte, hence the error at offset 1.
TEST(SecureStorage, ReadsStoredTexts) {
  struct Case {
    const char* stored;
    std::optional<std::string> value;  // none: an encoding error
    const char* error;
  } cases[] = {
      {"tavo-secure:v1:", "", ""},
      {"", "", ""},
      {"tavo-secure:v1:YWJj", "abc", ""},
      {"tavo-secure:v1:YQ==", "a", ""},
      {"hello", "hello", ""},
      {"tavo-secure:v1", "tavo-secure:v1", ""},
      {"TAVO-SECURE:v1:YWJj", "TAVO-SECURE:v1:YWJj", ""},
      {" tavo-secure:v1:YWJj", " tavo-secure:v1:YWJj", ""},
      {"tavo-secure:v1:YQ", std::nullopt, "invalid keyring payload encoding: invalid padding"},
      {"tavo-secure:v1:YR==", std::nullopt, "invalid keyring payload encoding: non-zero trailing bits at offset 1"},
      {"tavo-secure:v1:YWI", std::nullopt, "invalid keyring payload encoding: invalid padding"},
      {"tavo-secure:v1:Y===", std::nullopt, "invalid keyring payload encoding: invalid padding"},
      {"tavo-secure:v1:YQ=a", std::nullopt, "invalid keyring payload encoding: invalid padding"},
      {"tavo-secure:v1:YWJ", std::nullopt, "invalid keyring payload encoding: invalid padding"},
      {"tavo-secure:v1:YWJjY", std::nullopt, "invalid keyring payload encoding: invalid length 5"},
      {"tavo-secure:v1:YW Jj", std::nullopt, "invalid keyring payload encoding: invalid symbol at offset 2"},
      {"tavo-secure:v1:YWJj\n", std::nullopt, "invalid keyring payload encoding: invalid symbol at offset 4"},
      {"tavo-secure:v1:YW-_", std::nullopt, "invalid keyring payload encoding: invalid symbol at offset 2"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    // Written past `write_bytes`, which would encode the text a second time.
    ASSERT_TRUE(store.write(kSvc, "tokens", c.stored).has_value());
    auto r = read_bytes(store, kSvc, "tokens");
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.stored << ": " << r.error().display();
      EXPECT_EQ(r.value(), *c.value) << c.stored;
    } else {
      ASSERT_FALSE(r.has_value()) << c.stored;
      // Compares kind and message together, since `TokenError` has a defaulted equality.
      EXPECT_EQ(r.error(), TokenError::storage(c.error)) << c.stored;
    }
    // A failed read leaves the entry as it was.
    EXPECT_EQ(store.read(kSvc, "tokens").value(), c.stored);
  }
}

// Absence is an ordinary result for a read but an error for a delete, so callers must treat the
// two differently.
TEST(SecureStorage, MissingEntryReadsAsNoneAndDeletesAsNotFound) {
  MemoryCredentialStore store;
  EXPECT_EQ(read_bytes(store, kSvc, "tokens").value(), std::nullopt);
  auto d = delete_entry(store, kSvc, "tokens");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is_not_found());
  EXPECT_EQ(d.error().display(), "token not found");

  ASSERT_TRUE(write_bytes(store, kSvc, "tokens", "x").has_value());
  EXPECT_TRUE(delete_entry(store, kSvc, "tokens").has_value());
  EXPECT_EQ(read_bytes(store, kSvc, "tokens").value(), std::nullopt);
}

// A failure to open gives the same text for all three operations, while a failure at the access
// stage names the operation.
TEST(SecureStorage, StoreFailuresCarryTheirStage) {
  using Op = MemoryCredentialStore::Op;
  struct Case {
    Op op;
    CredentialError::Stage stage;
    const char* message;
  } cases[] = {
      {Op::Read, CredentialError::Stage::Open, "failed to open keyring: cause"},
      {Op::Write, CredentialError::Stage::Open, "failed to open keyring: cause"},
      {Op::Remove, CredentialError::Stage::Open, "failed to open keyring: cause"},
      {Op::Read, CredentialError::Stage::Access, "failed to read keyring: cause"},
      {Op::Write, CredentialError::Stage::Access, "failed to write keyring: cause"},
      {Op::Remove, CredentialError::Stage::Access, "failed to delete keyring: cause"},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    // The old value goes in before the fault is set, so that the write rows fail on the second
    // write and not on this one.
    ASSERT_TRUE(write_bytes(store, kSvc, "tokens", "old").has_value());
    store.inject_fault(c.op, {c.stage, "cause"});
    std::optional<TokenError> err;
    switch (c.op) {
      case Op::Read:
        err = read_bytes(store, kSvc, "tokens").error();
        break;
      case Op::Write:
        err = write_bytes(store, kSvc, "tokens", "new").error();
        break;
      case Op::Remove:
        err = delete_entry(store, kSvc, "tokens").error();
        break;
    }
    EXPECT_EQ(*err, TokenError::storage(c.message));
    EXPECT_EQ(err->display(), c.message);
    // The check below reads through the same store, so the faults are removed first.
    store.clear_faults();
    EXPECT_EQ(read_bytes(store, kSvc, "tokens").value(), "old") << "a failure changes nothing";
  }
}

TEST(SecureStorage, DecodeErrorsNameNoContent) {
  const std::string secret = "s3cr3t-Pa55w0rd";
  MemoryCredentialStore store;
  // The `-` at index 6 is outside the standard base64 alphabet, so the prefixed text cannot
  // decode.
  ASSERT_TRUE(store.write(kSvc, "tokens", std::string(kPrefix) + secret).has_value());
  auto r = read_bytes(store, kSvc, "tokens");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().find("s3cr3t"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace tavo::secure_storage
