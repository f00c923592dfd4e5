// Run configuration: where the env file is found, what is read from the
// environment with which defaults, and how failures surface.
#include "sync/system/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/scratch_config.h"
#include "platform/env.h"
#include "platform/fatal.h"
#include "sync/decrypter/decrypter.h"
#include "sync/pathlocator/pathlocator.h"

namespace fs = std::filesystem;
namespace env = platform::env;

namespace {

using testing_support::kTestUserKey;

// A scratch directory tree the test runs in, and an environment restored afterwards.
class RunConfig : public ::testing::Test {
 protected:
  // The tree is built here rather than in a constructor, so each test starts with its own empty
  // root. Tests change the working directory and environment freely and rely on this object to
  // undo it.
  void SetUp() override {
    scratch_.emplace("runconfig");
    root_ = scratch_->root();
  }
  void TearDown() override { scratch_.reset(); }

  // The S_ entries of the env file hold ciphertext. Encrypting them with the shared test key lets
  // the tests compare the loaded fields with plain text.
  static std::string enc(const std::string& plain) {
    auto d = decrypter::New_decrypter(kTestUserKey);
    return *d->Encrypt(plain);
  }

  // A complete env file, with `extra` lines first (a later line does not
  // override an earlier one that is already set... the parser's last wins, so
  // tests put overrides in the environment instead).
  void write_kryx(const fs::path& dir, const std::string& extra = "") {
    // Safe to call when the directory already exists, and the stream replaces an earlier file. The
    // file leaves out the timeout settings, so tests see their defaults unless they set the
    // variables themselves.
    fs::create_directories(dir / "config");
    std::ofstream f(dir / "config" / ".kryx");
    f << extra << "LOG_LEVEL=debug\nHOST_IP=10.0.0.1\nLOCAL_IP=127.0.0.1\nGRPC_PORT=9090\n"
      << "FULL_SYNC_LEVEL=1\nFULL_SYNC_SCHEDULE=daily\nINCR_SYNC_LEVEL=2\nINCR_SYNC_SCHEDULE=hourly\n"
      << "MAX_CONCURRENT=4\nMAX_FETCH_SIZE=5000\nFROM_FILE=file\n"
      << "S_MS_TENANT_UID=" << enc("11111111-2222-3333-4444-555555555555") << "\n"
      << "S_MS_CLIENT_UID=" << enc("66666666-7777-8888-9999-000000000000") << "\n"
      << "S_MS_CLIENT_SECRET=" << enc("the-secret") << "\n"
      << "S_PBI_WORKSPACE_UID=" << enc("workspace") << "\n"
      << "S_PBI_DATASET_UID=" << enc("dataset") << "\n";
  }

  // Optional so that SetUp and TearDown decide when the scratch tree begins and ends, instead of
  // the fixture's own lifetime.
  std::optional<testing_support::ScratchConfig> scratch_;
  fs::path root_;
};

TEST_F(RunConfig, ReadsEveryFieldWithItsDefaults) {
  write_kryx(root_);
  // An empty path names no candidate, so the loader searches for config/.kryx from the working
  // directory upwards.
  auto c = system_::Load_config(true, "");
  ASSERT_TRUE(c) << c.error().message();
  // The first star opens the result, the second follows the pointer to the configuration that it
  // holds.
  const auto& cf = **c;
  EXPECT_EQ(cf.Log_level, -4);
  EXPECT_EQ(cf.Host_ip, "10.0.0.1");
  EXPECT_EQ(cf.Local_ip, "127.0.0.1");
  EXPECT_EQ(cf.Grpc_port, "9090");
  EXPECT_EQ(cf.Full_sync_level, 1);
  EXPECT_EQ(cf.Full_sync_schedule, "daily");
  EXPECT_EQ(cf.Incr_sync_level, 2);
  EXPECT_EQ(cf.Incr_sync_schedule, "hourly");
  EXPECT_EQ(cf.Max_concurrent, 4);
  EXPECT_EQ(cf.Max_fetch_size, 5000);
  EXPECT_EQ(cf.Tenant_uid, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(cf.Client_uid, "66666666-7777-8888-9999-000000000000");
  EXPECT_EQ(cf.Client_secret, "the-secret");
  EXPECT_EQ(cf.Workspace_uid, "workspace");
  EXPECT_EQ(cf.Dataset_uid, "dataset");
  // The three durations are absent from the file, so these are the built-in defaults.
  EXPECT_EQ(cf.Context_timeout, std::chrono::minutes(120));
  EXPECT_EQ(cf.Single_process_timeout, std::chrono::minutes(60));
  EXPECT_EQ(cf.Retry_delay, std::chrono::minutes(5));
  // Asserted, not just expected, because the following lines dereference both clients. They differ
  // in the resource they ask access for, and the tenant they hold is the decrypted text, not the
  // stored one.
  ASSERT_TRUE(cf.Bc_ms_client && cf.Pbi_ms_client);
  EXPECT_EQ(cf.Bc_ms_client->Azure_resource(), filer::BC_SCOPE);
  EXPECT_EQ(cf.Pbi_ms_client->Azure_resource(), filer::PBI_SCOPE);
  EXPECT_EQ(cf.Bc_ms_client->Config().Tenant_uid.Value(), "11111111-2222-3333-4444-555555555555");
}

TEST_F(RunConfig, MinuteCountsAndLogLevels) {
  write_kryx(root_);
  // Zero and text that is not a number fall back to 120, but a negative count is kept as given.
  // The largest 64-bit count is cut to 100 years of 366 days, which is 52,704,000 minutes, so that
  // later arithmetic on the duration has room.
  struct Case {
    std::optional<std::string> minutes;
    std::chrono::minutes want;
  } cases[] = {{std::nullopt, std::chrono::minutes(120)},
               {"0", std::chrono::minutes(120)},
               {"abc", std::chrono::minutes(120)},
               {"-3", std::chrono::minutes(-3)},
               {"7", std::chrono::minutes(7)},
               {"9223372036854775807", std::chrono::minutes(int64_t(100) * 366 * 24 * 60)}};
  for (const auto& tc : cases) {
    // Set and Unset return an error that is false on success. The variable must be removed for the
    // unset case, since the environment outlives a single load.
    if (tc.minutes) ASSERT_FALSE(env::Set("CONTEXT_TIMEOUT_MINUTES", *tc.minutes));
    else ASSERT_FALSE(env::Unset("CONTEXT_TIMEOUT_MINUTES"));
    auto c = system_::Load_config(true, "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Context_timeout, tc.want) << tc.minutes.value_or("(unset)");
  }
  // The words are matched exactly in lower case. "ERROR" and unknown words both give 0, the same
  // as info.
  struct Level {
    const char* word;
    int64_t want;
  } levels[] = {{"debug", -4}, {"info", 0}, {"warn", 4}, {"error", 8}, {"ERROR", 0}, {"verbose", 0}};
  for (const auto& l : levels) EXPECT_EQ(system_::Log_level_of(l.word), l.want) << l.word;
}

// Read with the rest of the configuration; zero leaves the client's own limit.
TEST_F(RunConfig, PbiRequestTimeout) {
  write_kryx(root_);
  // The largest value kept is 3600. Unlike the minute counts, a number above the limit is not cut
  // down to it: 3601 gives 0, as do negative numbers and text with a unit such as "2s".
  struct Case {
    std::optional<std::string> seconds;
    std::chrono::seconds want;
  } cases[] = {{std::nullopt, std::chrono::seconds(0)}, {"2", std::chrono::seconds(2)},
               {"3600", std::chrono::seconds(3600)},    {"3601", std::chrono::seconds(0)},
               {"0", std::chrono::seconds(0)},          {"-5", std::chrono::seconds(0)},
               {"2s", std::chrono::seconds(0)}};
  for (const auto& tc : cases) {
    if (tc.seconds) ASSERT_FALSE(env::Set("PBI_REQUEST_TIMEOUT_SECONDS", *tc.seconds));
    else ASSERT_FALSE(env::Unset("PBI_REQUEST_TIMEOUT_SECONDS"));
    auto c = system_::Load_config(true, "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Pbi_request_timeout, tc.want) << tc.seconds.value_or("(unset)");
  }
}

TEST_F(RunConfig, TheEnvironmentWinsOverTheFile) {
  write_kryx(root_);
  ASSERT_FALSE(env::Set("FROM_FILE", "environment"));
  // The file says 5000, so reading 10 shows that loading leaves variables alone when they are
  // already set.
  ASSERT_FALSE(env::Set("MAX_FETCH_SIZE", "10"));
  auto c = system_::Load_config(true, "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Max_fetch_size, 10);
  // Read straight from the environment, because the loader could return the right fields and still
  // have overwritten the variable.
  EXPECT_EQ(env::Get("FROM_FILE"), "environment");
}

TEST_F(RunConfig, EnvFileCandidates) {
  fs::create_directories(root_ / "work" / "config");
  // The candidates are relative paths, so the answers depend on this directory. Its config folder
  // exists but is still empty.
  fs::current_path(root_ / "work");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(system_::Determine_env_file(std::nullopt), P(".env", ".kryx"));
  // The temporary stream closes at the end of the statement, so the empty file exists before the
  // next lookup.
  std::ofstream(root_ / ".env") << "";
  EXPECT_EQ(system_::Determine_env_file(std::nullopt), P("../.env", "../.kryx"));
  // The suffix is part of the name searched for. The plain .env one level up does not count for
  // "prod", and the result falls back to the current directory.
  EXPECT_EQ(system_::Determine_env_file("prod"), P(".env.prod", ".kryx.prod"));
  std::ofstream(root_ / "work" / "config" / ".env") << "";
  // config/.env is preferred to ../.env, which still exists at this point. An empty suffix behaves
  // like none.
  EXPECT_EQ(system_::Determine_env_file(std::nullopt), P("config/.env", "config/.kryx"));
  EXPECT_EQ(system_::Determine_env_file(""), P("config/.env", "config/.kryx"));

  // The candidate does not exist: the upward search finds the file instead.
  write_kryx(root_);
  auto c = system_::Load_config(true, "config/.kryx");
  ASSERT_TRUE(c) << c.error().message();
}

TEST_F(RunConfig, UpwardSearchGoesFiveLevelsUp) {
  write_kryx(root_);
  // Directory e lies exactly five levels below the root, the furthest distance at which the file
  // is still found.
  fs::path five = root_ / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(five / "f");
  fs::current_path(five);
  auto found = pathlocator::Find_closest_filepath("config/.kryx");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (root_ / "config" / ".kryx").generic_string());

  fs::current_path(five / "f");
  auto missing = pathlocator::Find_closest_filepath("config/.kryx");
  ASSERT_FALSE(missing);
  // The error names the last place tried. Five steps up from f end at a, one short of the root.
  EXPECT_EQ(missing.error().message(),
            "stat " + (root_ / "a" / "config" / ".kryx").generic_string() + ": No such file or directory");
  // The loader keeps the search error and puts its own text in front of it.
  auto c = system_::Load_config(true, "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("error finding .kryx file: stat ")) << c.error().message();

  // The count here includes the starting directory. With 5 the search covers e, d, c, b and a;
  // with 6 it also reaches the root.
  auto r = pathlocator::Directory_or_Parent_Has_File(five.generic_string(), "config/.kryx", 5);
  EXPECT_FALSE(r.found_it);
  // The trailing slash and the detour through ".." must not show in the path found, which is
  // compared in its cleaned form.
  r = pathlocator::Directory_or_Parent_Has_File(five.generic_string() + "/", "./config/../config/.kryx", 6);
  EXPECT_TRUE(r.found_it);
  EXPECT_EQ(r.found_at_path, (root_ / "config" / ".kryx").generic_string());
}

TEST_F(RunConfig, FailuresEndTheRequestNotTheProcess) {
  // No env file anywhere near: Must_load_config throws for the caller to
  // report (start-up exits with it, a run request fails with it).
  fs::path deep = root_ / "1" / "2" / "3" / "4" / "5" / "6";
  // Six levels deep, so a search of five steps stops at directory 1 and never leaves the scratch
  // tree, where a stray env file could be found.
  fs::create_directories(deep);
  fs::current_path(deep);
  try {
    system_::Must_load_config(std::nullopt);
    // Reached only if the call returns normally, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "no fatal error";
  } catch (const platform::Fatal_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("error finding .kryx file: ")) << e.what();
  }
  // The same failure seen through the wrapper, which turns the exception into a false result that
  // a caller can test.
  auto caught = platform::Catch_fatal([] { return system_::Must_load_config(std::nullopt); });
  EXPECT_FALSE(caught);

  // An unreadable file names itself; a missing required key is the reader's fatal error.
  fs::current_path(root_);
  fs::create_directories(root_ / "config");
  // A file that cannot be parsed comes back as an ordinary error value, not as an exception.
  std::ofstream(root_ / "config" / ".kryx") << "this line is not an assignment\n";
  auto bad = system_::Load_config(true, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("error loading file: " + (root_ / "config" / ".kryx").generic_string() + ": "))
      << bad.error().message();

  // Opening the file again discards the malformed line. This one parses, so the load gets as far
  // as the required keys and throws there.
  std::ofstream(root_ / "config" / ".kryx") << "LOG_LEVEL=info\n";
  try {
    (void)system_::Load_config(true, "");
    ADD_FAILURE() << "no fatal error";
  } catch (const platform::Fatal_error& e) {
    EXPECT_NE(std::string(e.what()).find("MS_TENANT_UID"), std::string::npos) << e.what();
  }
}

}  // namespace
