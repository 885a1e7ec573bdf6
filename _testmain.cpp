// Entry of the self-checking executable: runs the packages' start-up steps,
// hands the test table to the test runner and exits with the runner's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "pkg/http/api_test.h"
#include "platform/testing/run_report.h"
#include "startup.h"

namespace {

// The package under test, as the runner reports it.
constexpr std::string_view kPackageUnderTest = "pkg/http";

// The test table, in table order. Each entry registers one test under its name.
using TableEntry = void (*)();
constexpr TableEntry kTestTable[] = {
    &runtime::http::registerTestSetHeaders,
    &runtime::http::registerTestV1OutputBindingsEndpoints,
    &runtime::http::registerTestV1OutputBindingsEndpointsWithTracer,
    &runtime::http::registerTestV1DirectMessagingEndpoints,
    &runtime::http::registerTestV1DirectMessagingEndpointsWithTracer,
    &runtime::http::registerTestV1ActorEndpoints,
    &runtime::http::registerTestV1ActorEndpointsWithTracer,
    &runtime::http::registerTestV1StateEndpoints,
};

// A longer limit is no limit a run needs, and keeps the deadline's arithmetic in range.
constexpr double kMaxTimeoutSeconds = 31536000;  // a year

// The form --timeout wants, for a refusal to name.
void PrintTimeoutForm() {
    std::fprintf(stderr,
                 "--timeout takes a positive number of seconds, decimals too (at most %.0f, a "
                 "year), as --timeout=SECONDS or --timeout SECONDS: --timeout=90, --timeout 2.5\n",
                 kMaxTimeoutSeconds);
}

void PrintUsage(const char* program) {
    std::printf(
        "usage: %s [FLAG...]\n"
        "Runs the table of tests against the HTTP API, in table order. The status is 0 when\n"
        "every selected test passed and 1 otherwise.\n"
        "\n"
        "  --gtest_list_tests       list the tests, in table order, each with its sub-tests\n"
        "  --gtest_filter=PATTERN   run the tests and sub-tests whose Test.Sub-test name\n"
        "                           matches: * and ? are wildcards, : separates patterns and\n"
        "                           a - starts the patterns to leave out, so write every -\n"
        "                           inside a name as ?\n"
        "  --gtest_repeat=N         run N times (-1: until stopped)\n"
        "  --gtest_fail_fast        stop at the first failure\n"
        "  --gtest_output=xml:FILE  a machine-readable report (json:FILE for JSON)\n"
        "  --timeout=SECONDS        end the run with status 1 and a message when it takes\n"
        "  --timeout SECONDS        longer; SECONDS is a positive number, decimals too\n"
        "  -h, --help               this text\n"
        "\n"
        "The runner's other --gtest_* flags are taken as well (--gtest_color=no,\n"
        "--gtest_brief=1, ...).\n"
        "\n"
        "Refused with a message and status 1: --gtest_shuffle, and sharding\n"
        "(GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX in the environment). The sub-tests of a table\n"
        "test share their fixtures in table order, later ones seeing what earlier ones set, so\n"
        "any other order fails for reasons that are not the code's. Listing takes both.\n",
        program);
}

// Asked before the runner sees the command line: the runner would answer
// "--help" with its own text, which offers what this program refuses.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return true;
    }
    return false;
}

// Ends the process with status 1 when the run outlasts its time limit; a
// report asked for is written first, from what the recorder holds.
class Watchdog {
  public:
    Watchdog(std::chrono::duration<double> limit, const platform::runreport::Recorder* recorder,
             std::optional<platform::runreport::Destination> report)
        : thread_([this, limit, recorder, report = std::move(report)] {
              std::unique_lock lock(mutex_);
              const auto deadline = std::chrono::ceil<std::chrono::nanoseconds>(limit);
              if (!doneCv_.wait_for(lock, deadline, [this] { return done_; })) {
                  char message[96];
                  std::snprintf(message, sizeof message,
                                "test run exceeded its time limit of %.9gs", limit.count());
                  std::fprintf(stderr, "%s\n", message);
                  if (recorder != nullptr && report) {
                      if (platform::Error err =
                              platform::runreport::Write(*report, recorder->Cut(message))) {
                          std::fprintf(stderr, "the report %s could not be written: %s\n",
                                       report->path.c_str(), err.Text().c_str());
                      }
                  }
                  std::fflush(stdout);
                  std::_Exit(1);
              }
          }) {}

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        doneCv_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable doneCv_;
    bool done_ = false;
    std::thread thread_;
};

// The seconds `text` gives, or nothing when it is not a plain positive number within the limit.
std::optional<std::chrono::duration<double>> ParseSeconds(std::string_view text) {
    double seconds = 0;
    const char* const last = text.data() + text.size();
    const auto [end, err] = std::from_chars(text.data(), last, seconds, std::chars_format::fixed);
    if (err != std::errc{} || end != last || !(seconds > 0) || seconds > kMaxTimeoutSeconds) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(seconds);
}

// Parses what the runner left of the command line: only "--timeout=SECONDS"
// or "--timeout SECONDS".
bool ParseOwnFlags(int argc, char** argv, std::optional<std::chrono::duration<double>>& timeout) {
    constexpr std::string_view kTimeout = "--timeout";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> value;
        if (arg == kTimeout) {
            if (i + 1 < argc) value = argv[++i];
        } else if (arg.starts_with(kTimeout) && arg[kTimeout.size()] == '=') {
            value = arg.substr(kTimeout.size() + 1);
        } else {
            // Below the runner's help, which a flag of its prefix that it does not know prints.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "unknown or malformed flag: %s\n"
                         "besides the runner's --gtest_* flags, only --timeout is known; "
                         "--help lists them\n",
                         argv[i]);
            return false;
        }
        if (!value) {
            std::fprintf(stderr, "--timeout is missing its seconds\n");
            PrintTimeoutForm();
            return false;
        }
        timeout = ParseSeconds(*value);
        if (!timeout) {
            std::fprintf(stderr, "--timeout: \"%.*s\" is refused\n", int(value->size()),
                         value->data());
            PrintTimeoutForm();
            return false;
        }
    }
    return true;
}

// The sub-tests of a table test share their fixtures in table order, so a run
// in any other order, or split into shards, fails for reasons of its own.
// False, with the reason on standard error, for such a run; listing is no run.
bool RunKeepsTableOrder() {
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
    if (AsksForHelp(argc, argv)) {
        PrintUsage(argv[0]);
        return 0;
    }
    runtime::RunPackageStartUp();
    ::testing::InitGoogleMock(&argc, argv);
    std::optional<std::chrono::duration<double>> timeout;
    if (!ParseOwnFlags(argc, argv, timeout)) return 1;
    if (!RunKeepsTableOrder()) return 1;

    ::testing::Test::RecordProperty("package", std::string(kPackageUnderTest));
    for (const TableEntry registerTest : kTestTable) {
        registerTest();
    }

    int status = 0;
    {
        std::optional<Watchdog> watchdog;
        if (timeout) {
            // The runner writes its report only at the run's end, which a time limit forestalls.
            std::optional<platform::runreport::Destination> report =
                platform::runreport::DestinationOf(GTEST_FLAG_GET(output), argv[0]);
            platform::runreport::Recorder* recorder = nullptr;
            if (report) {
                recorder = new platform::runreport::Recorder;
                // The runner owns its listeners.
                ::testing::UnitTest::GetInstance()->listeners().Append(recorder);
            }
            watchdog.emplace(*timeout, recorder, std::move(report));
        }
        status = RUN_ALL_TESTS() == 0 ? 0 : 1;
    }
    // The runner gives no warning when a filter selects nothing; the status stays that of the run.
    if (!GTEST_FLAG_GET(list_tests) &&
        ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        const std::string& filter = GTEST_FLAG_GET(filter);
        std::printf("warning: no test matches the filter \"%s\"; no test ran\n", filter.c_str());
        // A name pasted as it is listed keeps its "-", which the filter reads otherwise.
        if (filter.find('-', 1) != std::string::npos) {
            std::string asNames = filter;
            for (std::size_t at = asNames.find('-', 1); at != std::string::npos;
                 at = asNames.find('-', at + 1)) {
                asNames[at] = '?';
            }
            std::printf(
                "note: a \"-\" after the filter's first character starts the patterns to leave "
                "out; a \"-\" inside a name is written as \"?\": --gtest_filter='%s' if the "
                "\"-\" belongs to the name\n",
                asNames.c_str());
        }
    }
    return status;
}
