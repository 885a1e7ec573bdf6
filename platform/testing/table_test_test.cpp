// The table helper: sub-tests run in the order given, share one state built
// before the first and destroyed after the last, and a second test gets its own.
// Each registered test is placed at the row that names it, not in the helper.
#include "platform/testing/table_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> events;

struct SharedState {
    SharedState() { events.push_back("set-up"); }
    ~SharedState() { events.push_back("tear-down"); }
    int visits = 0;
};

// The place the runner reports for `suite.name`, or null when there is no such test.
const ::testing::TestInfo* Registered(std::string_view suite, std::string_view name) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& s = *unit.GetTestSuite(i);
        if (suite != s.name()) continue;
        for (int j = 0; j < s.total_test_count(); ++j) {
            if (name == s.GetTestInfo(j)->name()) return s.GetTestInfo(j);
        }
    }
    return nullptr;
}

// False, with the reason on standard error, unless `suite.name` is placed at
// `line` of this file.
bool PlacedAt(std::string_view suite, std::string_view name, int line) {
    const ::testing::TestInfo* info = Registered(suite, name);
    if (info == nullptr) {
        std::fprintf(stderr, "%.*s.%.*s is not registered\n", int(suite.size()), suite.data(),
                     int(name.size()), name.data());
        return false;
    }
    if (std::string_view(info->file()) != __FILE__ || info->line() != line) {
        std::fprintf(stderr, "%s.%s is placed at %s:%d, not at %s:%d\n", info->test_suite_name(),
                     info->name(), info->file(), info->line(), __FILE__, line);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using platform::tabletest::RegisterTableTest;
    using platform::tabletest::SubTest;
    // The checks below count lines from here: keep the rows where they are.
    const int tableLine = __LINE__;
    RegisterTableTest<SharedState>(
        "TestTable",
        {
            {"second - b",
             [](SharedState& s) { events.push_back("b" + std::to_string(++s.visits)); }},
            {"first - a",
             [](SharedState& s) { events.push_back("a" + std::to_string(++s.visits)); }},
        });
    platform::tabletest::RegisterSingleTest("TestSingle", [] { events.push_back("single"); });

    if (!PlacedAt("TestTable", "second - b", tableLine + 4) ||
        !PlacedAt("TestTable", "first - a", tableLine + 6) ||
        !PlacedAt("TestSingle", "TestSingle", tableLine + 9)) {
        return 1;
    }

    if (RUN_ALL_TESTS() != 0) return 1;
    if (::testing::GTEST_FLAG(list_tests)) return 0;
    const std::vector<std::string> expected = {"set-up", "b1", "a2", "tear-down", "single"};
    if (events != expected) {
        std::fprintf(stderr, "table helper ran its tests out of order:");
        for (const auto& e : events) std::fprintf(stderr, " %s", e.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    return 0;
}
