// A scratch working directory with every run setting cleared from the
// environment, for tests of how the service finds and reads its settings;
// the directory, the environment and the shared decrypter are put back when
// it ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "sync/config/config.h"

namespace testing_support {

inline const std::string kTestUserKey = "Tarnway-test-key-0123456789abcdeiv-0123456789abc";

// The working directory, the environment and the shared decrypter belong to the whole process, so
// no other thread should depend on them while an instance begins or ends. Nested instances restore
// correctly only when they end in the reverse order of their construction.
class ScratchConfig {
 public:
  // The directory is <temp>/tarnway-<name>-<pid>; USER_KEY is kTestUserKey.
  explicit ScratchConfig(const std::string& name) {
    namespace env = platform::env;
    // All values are saved before the first one is cleared. An empty optional records that the
    // variable was not set, which tells the destructor to unset it rather than set it to an empty
    // text.
    for (const char* k : kKeys) saved_.emplace_back(k, env::Lookup(k));
    for (const char* k : kKeys) (void)env::Unset(k);
    // Must be read before the switch to root_ below, or the destructor would have nowhere to go
    // back to.
    old_wd_ = std::filesystem::current_path();
    root_ = std::filesystem::temp_directory_path() / ("tarnway-" + name + "-" + std::to_string(::getpid()));
    // Clears what an earlier instance of the same name and process id may have left, so a test
    // starts with an empty directory. Two live instances must therefore not share a name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::filesystem::current_path(root_);
    (void)env::Set("USER_KEY", kTestUserKey);
    // Comes after USER_KEY is set, so that no decrypter from the previous environment outlives the
    // change of key.
    config::detail::reset_shared_decrypter();
  }
  ~ScratchConfig() {
    // The error_code overloads keep filesystem errors from throwing, since an exception leaving a
    // destructor ends the process. The old directory is entered first, because root_ is the
    // current directory until then.
    std::error_code ec;
    std::filesystem::current_path(old_wd_, ec);
    std::filesystem::remove_all(root_, ec);
    for (const auto& [k, v] : saved_) {
      if (v) (void)platform::env::Set(k, *v);
      else (void)platform::env::Unset(k);
    }
    // Again after the environment is back, so that the test key does not linger in the shared
    // decrypter.
    config::detail::reset_shared_decrypter();
  }
  // A copy would remove the directory and restore the environment a second time, while the other
  // instance may still be using them.
  ScratchConfig(const ScratchConfig&) = delete;
  ScratchConfig& operator=(const ScratchConfig&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  // Only these names are cleared and put back. A setting missing here would reach the tests from
  // the outer environment, and a test that sets it would leave it behind.
  static constexpr const char* kKeys[] = {"USER_KEY",
                                          "LOG_LEVEL",
                                          "HOST_IP",
                                          "LOCAL_IP",
                                          "GRPC_PORT",
                                          "FULL_SYNC_LEVEL",
                                          "FULL_SYNC_SCHEDULE",
                                          "INCR_SYNC_LEVEL",
                                          "INCR_SYNC_SCHEDULE",
                                          "MAX_CONCURRENT",
                                          "MAX_FETCH_SIZE",
                                          "CONTEXT_TIMEOUT_MINUTES",
                                          "SINGLE_PROCESS_TIMEOUT_MINUTES",
                                          "RETRY_DELAY_MINUTES",
                                          "S_MS_TENANT_UID",
                                          "S_MS_CLIENT_UID",
                                          "S_MS_CLIENT_SECRET",
                                          "S_PBI_WORKSPACE_UID",
                                          "S_PBI_DATASET_UID",
                                          "S_BC_ENVIRONMENT",
                                          "S_BC_COMPANY_UID",
                                          "MS_LOGIN_BASE_URL",
                                          "BC_API_BASE_URL",
                                          "PBI_API_BASE_URL",
                                          "HTTP_CA_BUNDLE",
                                          "FROM_FILE",
                                          "PBI_REQUEST_TIMEOUT_SECONDS"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path root_, old_wd_;
};

}  // namespace testing_support
