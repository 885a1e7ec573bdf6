// Entry of the self-checking executable: runs the packages' start-up steps,
// hands the test table to the test runner and exits with the runner's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/http/api_test.h"
#include "startup.h"

namespace {

// The package under test, as the runner reports it.
constexpr std::string_view kPackageUnderTest = "pkg/http";

struct TableRow {
    std::string_view name;
    void (*registerTest)();
};

// The test table, in table order.
const std::vector<TableRow> kTestTable = {
    {"TestSetHeaders", &runtime::http::registerTestSetHeaders},
    {"TestV1OutputBindingsEndpoints", &runtime::http::registerTestV1OutputBindingsEndpoints},
    {"TestV1OutputBindingsEndpointsWithTracer",
     &runtime::http::registerTestV1OutputBindingsEndpointsWithTracer},
    {"TestV1DirectMessagingEndpoints", &runtime::http::registerTestV1DirectMessagingEndpoints},
    {"TestV1DirectMessagingEndpointsWithTracer",
     &runtime::http::registerTestV1DirectMessagingEndpointsWithTracer},
    {"TestV1ActorEndpoints", &runtime::http::registerTestV1ActorEndpoints},
    {"TestV1ActorEndpointsWithTracer", &runtime::http::registerTestV1ActorEndpointsWithTracer},
    {"TestV1StateEndpoints", &runtime::http::registerTestV1StateEndpoints},
};

// Ends the process with status 1 when the run outlasts its time limit.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "test run exceeded its time limit of %llds\n",
                               static_cast<long long>(limit.count()));
                  std::fflush(stdout);
                  std::_Exit(1);
              }
          }) {}

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Parses what the runner left of the command line: only "--timeout=<seconds>".
bool parseOwnFlags(int argc, char** argv, std::optional<std::chrono::seconds>& timeout) {
    constexpr std::string_view kTimeout = "--timeout=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(kTimeout)) {
            char* end = nullptr;
            const char* digits = argv[i] + kTimeout.size();
            long long seconds = std::strtoll(digits, &end, 10);
            if (end != digits && *end == '\0' && seconds > 0) {
                timeout = std::chrono::seconds(seconds);
                continue;
            }
        }
        std::fprintf(stderr,
                     "unknown or malformed flag: %s\n"
                     "besides the runner's --gtest_* flags, only --timeout=<seconds> is known\n",
                     argv[i]);
        return false;
    }
    return true;
}

// The sub-tests of a table test share their fixtures in table order, so a run
// in any other order, or split into shards, fails for reasons of its own.
// False, with the reason on standard error, for such a run; listing is no run.
bool runKeepsTableOrder() {
    if (GTEST_FLAG_GET(list_tests)) return true;
    if (GTEST_FLAG_GET(shuffle)) {
        std::fprintf(stderr,
                     "--gtest_shuffle is refused: the sub-tests of a table test share their "
                     "fixtures and run in table order\n");
        return false;
    }
    if (std::getenv("GTEST_TOTAL_SHARDS") != nullptr ||
        std::getenv("GTEST_SHARD_INDEX") != nullptr) {
        std::fprintf(stderr,
                     "sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) is refused: the sub-tests "
                     "of a table test share their fixtures and run in table order\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    runtime::RunPackageStartUp();
    ::testing::InitGoogleMock(&argc, argv);
    std::optional<std::chrono::seconds> timeout;
    if (!parseOwnFlags(argc, argv, timeout)) return 1;
    if (!runKeepsTableOrder()) return 1;

    ::testing::Test::RecordProperty("package", std::string(kPackageUnderTest));
    for (const TableRow& row : kTestTable) {
        row.registerTest();
    }

    std::optional<Watchdog> watchdog;
    if (timeout) watchdog.emplace(*timeout);
    return RUN_ALL_TESTS() == 0 ? 0 : 1;
}
