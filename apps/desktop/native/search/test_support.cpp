#include "search/test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <thread>

#include "test_time.hpp"

namespace tavo::search::test {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + tavo_test::scaled(timeout);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  ::free(real);
  return out;
}

SearchFixture::SearchFixture()
    : root_(canonical(vault_.path())),
      state_(std::make_shared<SearchState>([dir = data_.path()]() -> std::optional<std::filesystem::path> {
        return std::filesystem::path(dir);
      })) {}

SearchFixture::~SearchFixture() {
  state_->close_runtime();
  wait_writers_ended();
}

IndexerConfig SearchFixture::quiet_config() {
  IndexerConfig c;
  c.reindex_on_vault_open = false;
  return c;
}

void SearchFixture::open(IndexerConfig config) {
  ASSERT_TRUE(state_->set_config(config).has_value());
  auto r = state_->switch_vault_internal(root_, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  settle();
}

void SearchFixture::settle() {
  auto snap = state_->runtime_snapshot();
  if (!snap) return;
  ASSERT_TRUE(wait_until([&] { return snap->sender.drained(); })) << "writer did not settle";
}

std::filesystem::path SearchFixture::db_path() const {
  auto snap = state_->runtime_snapshot();
  return snap ? snap->db_path : std::filesystem::path();
}

db::Connection SearchFixture::db() const {
  auto c = db::open_connection(db_path());
  EXPECT_TRUE(c.has_value()) << c.error();
  return c ? std::move(*c) : db::Connection();
}

std::vector<std::string> doc_ids(const db::Connection& c) {
  auto ids = db::list_indexed_doc_ids(c);
  EXPECT_TRUE(ids.has_value()) << ids.error();
  return ids ? *ids : std::vector<std::string>{};
}

int64_t scalar(const db::Connection& c, const std::string& sql) {
  auto s = db::Statement::prepare(c, sql, "scalar");
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return -1;
  auto row = s->step("scalar");
  EXPECT_TRUE(row.has_value() && *row);
  auto v = s->int_at(0, "scalar");
  return v ? *v : -1;
}

std::vector<FtsLevel> fts_levels(const db::Connection& c) {
  std::vector<FtsLevel> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.get(), "SELECT block FROM chunks_fts_data WHERE id = 10", -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    ADD_FAILURE() << "no full-text structure record: " << sqlite3_errmsg(c.get());
    sqlite3_finalize(stmt);
    return out;
  }
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
  const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
  size_t i = 4;  // past the cookie
  bool bad = false;
  // The record's integers are SQLite varints: big-endian groups of 7 bits, the ninth byte whole.
  auto varint = [&]() -> int64_t {
    uint64_t v = 0;
    for (int k = 0; k < 9; ++k) {
      if (i >= n) {
        bad = true;
        return 0;
      }
      const unsigned char b = p[i++];
      if (k == 8) return static_cast<int64_t>((v << 8) | b);
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    return static_cast<int64_t>(v);
  };
  const int64_t levels = varint();
  (void)varint();  // segments in all
  (void)varint();  // write counter
  for (int64_t l = 0; l < levels && !bad; ++l) {
    FtsLevel level;
    level.merging = varint();
    level.segments = varint();
    for (int64_t s = 0; s < level.segments * 3; ++s) (void)varint();  // id, first and last page
    out.push_back(level);
  }
  sqlite3_finalize(stmt);
  if (bad) ADD_FAILURE() << "full-text structure record ends early";
  return out;
}

void wait_writers_ended() { EXPECT_TRUE(wait_until([] { return writer::running_writers() == 0; })); }

}  // namespace tavo::search::test
