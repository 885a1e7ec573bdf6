// Registration of the test table's tests with GoogleTest. A test of the table
// is a suite named after it; each of its sub-tests is a test of that suite,
// under the sub-test's literal name. What a test does around its sub-tests
// lives in its State type: built before the first sub-test, destroyed after
// the last, and shared by the sub-tests, which run in the order given.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::tabletest {

template <class State>
struct SubTest {
    std::string name;
    std::function<void(State&)> body;
};

namespace detail {

template <class State>
class TableFixture : public ::testing::Test {
  public:
    explicit TableFixture(std::function<void(State&)> body) : body_(std::move(body)) {}

    static void SetUpTestSuite() { state() = std::make_unique<State>(); }
    static void TearDownTestSuite() { state().reset(); }

    void TestBody() override {
        // A set-up that failed fatally leaves no state; its failure is reported already.
        if (state()) body_(*state());
    }

  private:
    static std::unique_ptr<State>& state() {
        static std::unique_ptr<State> shared;
        return shared;
    }

    std::function<void(State&)> body_;
};

}  // namespace detail

// Registers `testName` with its sub-tests, in order. Each State type serves one test.
template <class State>
void RegisterTableTest(const std::string& testName, std::vector<SubTest<State>> subTests) {
    for (auto& sub : subTests) {
        ::testing::RegisterTest(testName.c_str(), sub.name.c_str(), nullptr, nullptr, __FILE__,
                                __LINE__, [body = sub.body]() -> detail::TableFixture<State>* {
                                    return new detail::TableFixture<State>(body);
                                });
    }
}

// A test without sub-tests: a suite with one test of the same name.
inline void RegisterSingleTest(const std::string& testName, std::function<void()> body) {
    struct Empty {};
    RegisterTableTest<Empty>(testName, {{testName, [body = std::move(body)](Empty&) { body(); }}});
}

}  // namespace platform::tabletest
