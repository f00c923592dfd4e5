/*
 * Fills a Config from an env file. Must_load_config asks Determine_env_file for a pair of names,
 * hands the encrypted one to Load_config, and logs and throws when the Result holds an error.
 * Load_config loads a file first and reads keys second, because the readers look at the process
 * environment that the file has just added to. Each call builds a new Config behind a shared_ptr,
 * while the loaded environment is shared by the whole process.
 */
#include "sync/system/system.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/fatal.h"
#include "platform/log.h"
#include "sync/config/config.h"
#include "sync/pathlocator/pathlocator.h"

namespace system_ {

using platform::Error;

namespace {

// True unless the status read fails with "not found" (a file that cannot be
// read for another reason counts as present).
bool file_exists(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so the name cannot exist below it
  // either.
  return errno != ENOENT && errno != ENOTDIR;
}

// Whole minutes as a duration, 0 replaced by the default. Counts beyond a
// century are held at a century so that the nanoseconds cannot overflow.
std::chrono::nanoseconds minutes_or(int64_t minutes, int64_t fallback) {
  // The cap is 52,704,000 minutes, about 3.2e18 nanoseconds, while 64 bits hold about 9.2e18. The
  // clamp has to come before the conversion. Only 0 takes the fallback.
  constexpr int64_t cap = int64_t(100) * 366 * 24 * 60;
  if (minutes == 0) minutes = fallback;
  minutes = std::clamp(minutes, -cap, cap);
  return std::chrono::minutes(minutes);
}

// An empty Error means success and tests false, which is why callers can write if (auto e = ...).
Error load_file(const std::string& path) {
  if (auto e = platform::env::Load_env_file(path))
    return Error::Wrap("error loading file: " + path + ": " + e.message(), e);
  return {};
}

}  // namespace

bool File_exists(const std::string& filepath) {
  struct stat st {};
  if (::stat(filepath.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

std::pair<std::string, std::string> Determine_env_file(std::optional<std::string_view> environment) {
  std::string plain = ".env", encrypted = ".kryx";
  if (environment && !environment->empty()) {
    plain.append(".").append(*environment);
    encrypted.append(".").append(*environment);
  }
  // Only the plain name is probed, config/ first. For "test", finding config/.env.test gives
  // {"config/.env.test", "config/.kryx.test"} without a look at the second file.
  for (std::string dir : {"config/", "../"}) {
    if (file_exists(dir + plain)) return {dir + plain, dir + encrypted};
  }
  return {plain, encrypted};
}

int64_t Log_level_of(std::string_view word) {
  if (word == "debug") return -4;
  if (word == "info") return 0;
  if (word == "warn") return 4;
  if (word == "error") return 8;
  return 0;
}

platform::Result<std::shared_ptr<Config>> Load_config(bool use_kryx, const std::string& filepath_override) {
  // An override that is not there is no error: the upward search takes over.
  if (!filepath_override.empty() && File_exists(filepath_override)) {
    if (auto e = load_file(filepath_override)) return platform::Fail(e);
  } else {
    auto found = pathlocator::Find_closest_filepath(use_kryx ? "config/.kryx" : "config/.env");
    if (!found) {
      return platform::Fail(Error::Wrap("error finding .kryx file: " + found.error().message(), found.error()));
    }
    if (auto e = load_file(*found)) return platform::Fail(e);
  }

  auto c = std::make_shared<Config>();
  // A 0 in these three is kept until minutes_or below turns it into 120, 60 or 5 minutes.
  int64_t context_minutes = config::Get_env_int("CONTEXT_TIMEOUT_MINUTES");
  int64_t single_minutes = config::Get_env_int("SINGLE_PROCESS_TIMEOUT_MINUTES");
  int64_t retry_minutes = config::Get_env_int("RETRY_DELAY_MINUTES");
  // A Must_ reader that throws leaves by exception, not through the Result; the shared_ptr then
  // frees the half-filled Config.
  c->Log_level = Log_level_of(config::Must_have_env("LOG_LEVEL"));
  c->Bc_ms_client = filer::New_ms_client("bc");
  c->Pbi_ms_client = filer::New_ms_client("pbi");
  c->Host_ip = config::Must_have_env("HOST_IP");
  c->Local_ip = config::Must_have_env("LOCAL_IP");
  c->Grpc_port = config::Must_have_env("GRPC_PORT");
  c->Full_sync_level = config::Must_have_env_int("FULL_SYNC_LEVEL");
  c->Full_sync_schedule = config::Must_have_env("FULL_SYNC_SCHEDULE");
  c->Incr_sync_level = config::Must_have_env_int("INCR_SYNC_LEVEL");
  c->Incr_sync_schedule = config::Must_have_env("INCR_SYNC_SCHEDULE");
  c->Max_concurrent = config::Must_have_env_int("MAX_CONCURRENT");
  c->Max_fetch_size = config::Must_have_env_int("MAX_FETCH_SIZE");
  c->Tenant_uid = config::Must_decrypt_kryx_prop("MS_TENANT_UID");
  c->Workspace_uid = config::Must_decrypt_kryx_prop("PBI_WORKSPACE_UID");
  c->Dataset_uid = config::Must_decrypt_kryx_prop("PBI_DATASET_UID");
  c->Client_uid = config::Must_decrypt_kryx_prop("MS_CLIENT_UID");
  c->Client_secret = config::Must_decrypt_kryx_prop("MS_CLIENT_SECRET");
  c->Context_timeout = minutes_or(context_minutes, 120);
  c->Single_process_timeout = minutes_or(single_minutes, 60);
  c->Retry_delay = minutes_or(retry_minutes, 5);
  // 3600 is accepted, 3601 is not: a value out of range leaves the field at zero and is not
  // clamped as the minutes are.
  if (int64_t secs = config::Get_env_int("PBI_REQUEST_TIMEOUT_SECONDS"); secs > 0 && secs <= 3600)
    c->Pbi_request_timeout = std::chrono::seconds(secs);
  return c;
}

std::shared_ptr<Config> Must_load_config(std::optional<std::string_view> environment) {
  auto [plain, encrypted] = Determine_env_file(environment);
  auto c = Load_config(true, encrypted);
  if (!c) {
    slog::Error("Error loading config", {{"error", c.error()}});
    throw platform::Fatal_error(c.error().message());
  }
  slog::Info("Loaded config successfully", {{"config", encrypted}});
  return *c;
}

}  // namespace system_
