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

// A sub-test's name and where it is written, which the runner's reports show.
// The place is taken where the name's literal is converted, so a table row
// `{"name", body}` carries its own file and line. The compiler builtins stand
// in for std::source_location, which not every compiler of the tree has; both
// compilers take them at the conversion, the row itself.
struct SubTestName {
    SubTestName(const char* literal, const char* sourceFile = __builtin_FILE(),
                int sourceLine = __builtin_LINE())
        : text(literal), file(sourceFile), line(sourceLine) {}

    std::string text;
    const char* file;
    int line;
};

template <class State>
struct SubTest {
    SubTestName name;
    std::function<void(State&)> body;
};

namespace detail {

template <class State>
class TableFixture : public ::testing::Test {
  public:
    explicit TableFixture(std::function<void(State&)> body) : body_(std::move(body)) {}

    static void SetUpTestSuite() { SharedState() = std::make_unique<State>(); }
    static void TearDownTestSuite() { SharedState().reset(); }

    void TestBody() override {
        // A set-up that failed fatally leaves no state; its failure is reported already.
        if (SharedState()) body_(*SharedState());
    }

  private:
    static std::unique_ptr<State>& SharedState() {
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
        ::testing::RegisterTest(testName.c_str(), sub.name.text.c_str(), nullptr, nullptr,
                                sub.name.file, sub.name.line,
                                [body = std::move(sub.body)]() -> detail::TableFixture<State>* {
                                    return new detail::TableFixture<State>(body);
                                });
    }
}

// A test without sub-tests: a suite with one test of the same name, placed
// where its name is written.
inline void RegisterSingleTest(const SubTestName& testName, std::function<void()> body) {
    struct Empty {};
    RegisterTableTest<Empty>(testName.text,
                             {{testName, [body = std::move(body)](Empty&) { body(); }}});
}

}  // namespace platform::tabletest
