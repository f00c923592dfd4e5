// Shared helpers of the database tests: the fixture's connection string and a pool over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dbw/pgw.h"

namespace pgtest {

inline std::string Conn_str() {
  const char* v = std::getenv("TARNWAY_TEST_PG");
  return v ? v : "";
}

// A Pgw over a fresh pool; skips the test when no database is configured.
inline std::unique_ptr<dbw::Pgw> New_pgw(int32_t max_conns = 4, int64_t update_timeout_ms = 5000) {
  auto pool =
      dbw::New_connection_pool(platform::Context::Background(),
                               dbw::Pool_config{.Conn_str = Conn_str(), .Min_conns = 0, .Max_conns = max_conns});
  EXPECT_TRUE(pool.has_value());
  if (!pool) return nullptr;
  return dbw::New_pgw_with_timeout(*pool, update_timeout_ms);
}

#define REQUIRE_PG()                                                           \
  do {                                                                         \
    if (pgtest::Conn_str().empty()) GTEST_SKIP() << "TARNWAY_TEST_PG not set"; \
  } while (0)

// Runs a statement and fails the test on error.
inline void Must_exec(dbw::DBW& db, const std::string& sql, const dbw::Args& args = {}) {
  platform::Error e = db.Exec(platform::Context::Background(), sql, args);
  ASSERT_FALSE(e) << e.message();
}

}  // namespace pgtest
