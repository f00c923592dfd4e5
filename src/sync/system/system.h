// The configuration a run works from: the env file found in the service's
// working tree is loaded into the environment (keys already set keep their
// values) and the static Config is read from the environment, anew for every
// run request. The run engine reads what one request asked for on top of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "sync/enum/enum.h"
#include "sync/filer/filer.h"

namespace system_ {

struct Config {
  std::shared_ptr<filer::Ms_client> Bc_ms_client;
  std::shared_ptr<filer::Ms_client> Pbi_ms_client;
  int64_t Log_level = 0;  // -4 debug, 0 info, 4 warn, 8 error
  std::string Host_ip;
  std::string Local_ip;
  std::string Grpc_port;
  int64_t Full_sync_level = 0;
  std::string Full_sync_schedule;
  int64_t Incr_sync_level = 0;
  std::string Incr_sync_schedule;
  std::chrono::nanoseconds Context_timeout{};         // one HTTP exchange with Business Central
  std::chrono::nanoseconds Single_process_timeout{};  // the sync of one table
  std::chrono::nanoseconds Retry_delay{};             // pause before failed tables are retried
  int64_t Max_concurrent = 0;
  int64_t Max_fetch_size = 0;
  std::string Tenant_uid;
  std::string Workspace_uid;
  std::string Dataset_uid;
  std::string Client_uid;
  std::string Client_secret;
  // PBI_REQUEST_TIMEOUT_SECONDS, 1 to 3600; unset (zero) when absent or out of range.
  std::chrono::seconds Pbi_request_timeout{0};
};

// True when the file's status can be read (or the failure says it exists).
bool File_exists(const std::string& filepath);

// (plain env file, encrypted env file): "config/.env[.<environment>]" when
// that plain file is there, else "../.env[...]" when that one is, else the
// bare names; the encrypted name follows the plain one's directory.
std::pair<std::string, std::string> Determine_env_file(std::optional<std::string_view> environment);

// Loads `filepath_override` when it exists, else the closest config/.kryx
// (config/.env when !use_kryx) found upward, then reads the Config. Required
// keys that are missing or invalid throw Fatal_error (the Must_ readers).
platform::Result<std::shared_ptr<Config>> Load_config(bool use_kryx, const std::string& filepath_override);

// Load_config with the encrypted file of Determine_env_file. A failure is
// logged ("Error loading config") and thrown as Fatal_error: start-up ends
// the process with it, a run request fails with it and the service goes on.
std::shared_ptr<Config> Must_load_config(std::optional<std::string_view> environment);

// The level of a LOG_LEVEL word: exact lower-case debug/info/warn/error,
// anything else info.
int64_t Log_level_of(std::string_view word);

}  // namespace system_
