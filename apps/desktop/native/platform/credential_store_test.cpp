/*
 * Exercises the in-memory credential store, the factory that chooses a store from an environment
 * variable, and the Secret Service store with no bus to reach. Each test builds its own stores,
 * but environment variables belong to the whole process, so a test sets what it needs before it
 * creates a store.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_store.hpp"

namespace tavo::platform {
namespace {

TEST(MemoryCredentialStore, ReadWriteRemoveByServiceAndAccount) {
  MemoryCredentialStore s;
  EXPECT_EQ(s.read("svc", "a").value(), std::nullopt);
  ASSERT_TRUE(s.write("svc", "a", "one").has_value());
  ASSERT_TRUE(s.write("svc", "a", "two").has_value());
  ASSERT_TRUE(s.write("other", "a", "x").has_value());
  EXPECT_EQ(s.read("svc", "a").value(), "two");
  EXPECT_EQ(s.read("svc", "b").value(), std::nullopt);
  EXPECT_TRUE(s.remove("svc", "a").value());
  EXPECT_FALSE(s.remove("svc", "a").value());
  EXPECT_EQ(s.read("other", "a").value(), "x");
  // Misses and repeated removes count too: three writes, four reads and two removes make 9.
  EXPECT_EQ(s.calls(), 9u);
}

TEST(MemoryCredentialStore, InjectedFaultsHitTheirOperationAndAccount) {
  MemoryCredentialStore s;
  ASSERT_TRUE(s.write("svc", "a", "v").has_value());
  // This fault is tied to account b, while the read fault below names no account and so also hits
  // a.
  s.inject_fault(MemoryCredentialStore::Op::Write, {CredentialError::Stage::Access, "disk full"}, "b");
  s.inject_fault(MemoryCredentialStore::Op::Read, {CredentialError::Stage::Open, "no service"});
  EXPECT_TRUE(s.write("svc", "a", "w").has_value());
  auto w = s.write("svc", "b", "w");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().cause, "disk full");
  auto r = s.read("svc", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, CredentialError::Stage::Open);
  s.clear_faults();
  // The value w comes from the write to a that the fault for b let through; the empty read of b
  // shows that the refused write stored nothing.
  EXPECT_EQ(s.read("svc", "a").value(), "w");
  EXPECT_EQ(s.read("svc", "b").value(), std::nullopt);
}

TEST(CredentialStoreFactory, MemoryOnlyWhenAskedFor) {
  setenv("TAVO_CREDENTIAL_STORE", "memory", 1);
  EXPECT_NE(dynamic_cast<MemoryCredentialStore*>(make_credential_store().get()), nullptr);
  // The comparison is case-sensitive, so Memory with a capital does not select the in-memory
  // store.
  setenv("TAVO_CREDENTIAL_STORE", "Memory", 1);
  EXPECT_EQ(dynamic_cast<MemoryCredentialStore*>(make_credential_store().get()), nullptr);
  unsetenv("TAVO_CREDENTIAL_STORE");
  EXPECT_EQ(dynamic_cast<MemoryCredentialStore*>(make_credential_store().get()), nullptr);
}

// With no session bus to reach, every call fails at the Open stage; nothing falls back.
TEST(SecretServiceStore, UnreachableServiceFailsToOpen) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavo-test-bus", 1);
  unsetenv("DISPLAY");
  auto store = make_secret_service_store();
  auto r = store->read("zoh.tavo.desktop.test", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, CredentialError::Stage::Open);
  EXPECT_FALSE(r.error().cause.empty());
  auto w = store->write("zoh.tavo.desktop.test", "a", "secret-value");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().stage, CredentialError::Stage::Open);
  // The cause must describe the failure without quoting the secret that was being written.
  EXPECT_EQ(w.error().cause.find("secret-value"), std::string::npos);
  auto d = store->remove("zoh.tavo.desktop.test", "a");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().stage, CredentialError::Stage::Open);
}

}  // namespace
}  // namespace tavo::platform
