// The report of a run cut short by its time limit, in the form the runner
// (GoogleTest) writes for --gtest_output=xml:FILE or json:FILE. The runner
// writes its report only when a run ends, and its results may not be read
// from another thread while a test runs; so a listener records each result as
// the runner hands it over, and the thread that ends the run writes the
// report from that record: the tests that finished, and the one running,
// failed with the time limit's message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::runreport {

// A failed assertion, as the runner reports it.
struct Failure {
    std::string location;  // "file:line", or empty for a failure of no place
    std::string summary;
    std::string message;
    bool operator==(const Failure&) const = default;
};

struct Property {
    std::string key;
    std::string value;
    bool operator==(const Property&) const = default;
};

struct TestRecord {
    std::string name;
    std::string file;
    int line = 0;
    std::int64_t startMillis = 0;  // since the epoch
    std::int64_t elapsedMillis = 0;
    bool skipped = false;
    std::vector<Failure> failures;
    std::vector<Property> properties;
    bool operator==(const TestRecord&) const = default;
};

struct SuiteRecord {
    std::string name;
    std::int64_t startMillis = 0;
    std::vector<TestRecord> tests;
    bool operator==(const SuiteRecord&) const = default;
};

struct RunRecord {
    std::int64_t startMillis = 0;
    std::int64_t elapsedMillis = 0;
    std::vector<Property> properties;  // the run's own, recorded outside any test
    std::vector<SuiteRecord> suites;
    // Failures outside any test (a suite's set-up or tear-down, say), which
    // the runner reports as the one test of a suite "NonTestSuiteFailure".
    std::vector<Failure> outsideTests;
    bool operator==(const RunRecord&) const = default;
};

// The report's text, laid out as the runner lays out its own.
std::string Xml(const RunRecord& run);
std::string Json(const RunRecord& run);

// Where and in which form a report is asked for.
struct Destination {
    enum class Format { kXml, kJson };
    Format format = Format::kXml;
    std::string path;
    bool operator==(const Destination&) const = default;
};

// The destination the runner's output flag (its "xml[:PATH]" or
// "json[:PATH]") names, as the runner reads it: no path is test_detail.xml
// (.json) in the working folder, a path ending in "/" a folder that gets the
// program's name; nothing when no report, or one of another form, is asked for.
std::optional<Destination> DestinationOf(std::string_view outputFlag, std::string_view program);

// Writes the report whole, through a file beside it that replaces it.
Error Write(const Destination& destination, const RunRecord& run);

// A listener that records each result as the runner hands it over. Cut may
// be called from any thread, while a test runs.
class Recorder : public ::testing::EmptyTestEventListener {
  public:
    void OnTestIterationStart(const ::testing::UnitTest& unitTest, int iteration) override;
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override;
    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestPartResult(const ::testing::TestPartResult& part) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override;

    // The run so far, with the test that runs failed by `message`; with no
    // test running, `message` is a failure outside the tests.
    RunRecord Cut(std::string_view message) const;

  private:
    mutable std::mutex mutex_;
    RunRecord run_;
    std::optional<TestRecord> running_;
    std::optional<std::string> suiteRunning_;
};

}  // namespace platform::runreport
