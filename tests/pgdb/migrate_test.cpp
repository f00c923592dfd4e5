/*
 * Runs db::Migrate against a live PostgreSQL server with small made-up scripts, then with the
 * embedded ones. The first test carries one list of scripts through four runs, so each step relies
 * on the schema and the bookkeeping rows left by the step before. Assertions look both at the
 * returned result and at the database itself.
 */
#include "db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/pgfixture.h"

namespace {

using platform::Context;

class MigrateTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG();
    auto p = dbw::New_connection_pool(bg, {.Conn_str = pgtest::Conn_str(), .Min_conns = 0, .Max_conns = 2});
    ASSERT_TRUE(p);
    pool = *p;
    db = dbw::New_pgw_with_timeout(pool, 5000);
    pgtest::Must_exec(*db, "DROP SCHEMA IF EXISTS t_mig CASCADE");
    // Without this a second run would find 9001 and 9002 already recorded and skip them, although
    // the schema they create was just dropped.
    pgtest::Must_exec(*db, "DELETE FROM etl.schema_migration WHERE name LIKE '9%'");
  }
  void TearDown() override {
    // db is still null when SetUp stopped early, and TearDown runs even then.
    if (db) db->Close();
  }
  int64_t count(const std::string& sql) {
    // Starts at -1 so that a failed read cannot pass for a count of zero.
    int64_t n = -1;
    EXPECT_FALSE(db->QueryRow(bg, sql)->Scan({&n}));
    return n;
  }
  Context bg = Context::Background();
  std::shared_ptr<dbw::Pool> pool;
  std::unique_ptr<dbw::Pgw> db;
};

TEST_F(MigrateTest, AppliesOnceInOrderAndRefusesEditedOrBrokenOnes) {
  std::vector<db::Migration> ms = {{"9001_a.sql", "CREATE SCHEMA t_mig; CREATE TABLE t_mig.a (x int);"},
                                   {"9002_b.sql", "INSERT INTO t_mig.a VALUES (1), (2);"}};
  auto r = db::Migrate(bg, *pool, ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->applied, (std::vector<std::string>{"9001_a.sql", "9002_b.sql"}));
  r = db::Migrate(bg, *pool, ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->applied.empty());
  // Running 9002 a second time would have made this 4.
  EXPECT_EQ(count("SELECT count(*) FROM t_mig.a"), 2);

  // A failing migration leaves nothing behind and is not recorded.
  ms.push_back({"9003_c.sql", "CREATE TABLE t_mig.c (x int); INSERT INTO t_mig.c VALUES ('not a number');"});
  r = db::Migrate(bg, *pool, ms);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::HasSubstr("migration 9003_c.sql failed"));
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE schemaname = 't_mig' AND tablename = 'c'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM etl.schema_migration WHERE name = '9003_c.sql'"), 0);

  // An applied migration must not change.
  ms.pop_back();
  // The name stays the same and only the text differs, so the refusal has to come from comparing
  // content with what was recorded.
  ms[1].sql = "INSERT INTO t_mig.a VALUES (3);";
  r = db::Migrate(bg, *pool, ms);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::HasSubstr("9002_b.sql has changed"));
}

TEST_F(MigrateTest, EmbeddedMigrationsAreAllApplied) {
  const auto& embedded = db::Embedded_migrations();
  ASSERT_FALSE(embedded.empty());
  EXPECT_EQ(embedded.front().name, "0001_etl.sql");
  auto r = db::Migrate(bg, *pool, embedded);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->applied.empty());  // the fixture applied them already
  EXPECT_EQ(r->already.size(), embedded.size());
}

}  // namespace
