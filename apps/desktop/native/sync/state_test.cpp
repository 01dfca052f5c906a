/*
 * Checks a new SyncState: no run in progress, 1 as the next run id, and the exact JSON of its
 * status.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/state.hpp"

namespace tavo::sync {
namespace {

TEST(SyncState, StartStatusIsNotConfigured) {
  SyncState st(1234);
  EXPECT_FALSE(st.is_sync_running());
  EXPECT_EQ(st.next_run_id(), 1u);
  Json j;
  to_json(j, st.status());
  // The whole text is compared, so key order counts too, and empty optionals such as vaultId must
  // be absent, not null.
  EXPECT_EQ(j.dump(), R"({"configured":false,"enabled":false,"phase":"notConfigured",)"
                      R"("rememberWorkspaceKey":true,"pendingUploads":0,"pendingDownloads":0,)"
                      R"("transfer":{"active":false,"direction":"idle","retrying":false,)"
                      R"("uploadTotalObjects":0,"uploadCompletedObjects":0,"uploadFailedObjects":0,)"
                      R"("downloadTotalObjects":0,"downloadCompletedObjects":0,"downloadFailedObjects":0},)"
                      R"("conflictCount":0,"updatedAtMs":1234})");
  EXPECT_GE(st.reset().updated_at_ms, 1234);
}

}  // namespace
}  // namespace tavo::sync
