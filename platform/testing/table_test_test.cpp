// The table helper: sub-tests run in the order given, share one state built
// before the first and destroyed after the last, and a second test gets its own.
#include "platform/testing/table_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> events;

struct SharedState {
    SharedState() { events.push_back("set-up"); }
    ~SharedState() { events.push_back("tear-down"); }
    int visits = 0;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    using platform::tabletest::RegisterTableTest;
    using platform::tabletest::SubTest;
    RegisterTableTest<SharedState>(
        "TestTable",
        {
            {"second - b",
             [](SharedState& s) { events.push_back("b" + std::to_string(++s.visits)); }},
            {"first - a",
             [](SharedState& s) { events.push_back("a" + std::to_string(++s.visits)); }},
        });
    platform::tabletest::RegisterSingleTest("TestSingle", [] { events.push_back("single"); });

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
