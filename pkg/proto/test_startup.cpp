// Runs the packages' start-up before the tests of this executable, as the
// self-checking executable's entry does. An environment is set up again on
// every repetition; the start-up runs once per process.
#include <gtest/gtest.h>

#include <mutex>

#include "startup.h"

namespace {

class PackageStartUp : public ::testing::Environment {
  public:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, runtime::RunPackageStartUp);
    }
};

[[maybe_unused]] ::testing::Environment* const kStartUp =
    ::testing::AddGlobalTestEnvironment(new PackageStartUp);

}  // namespace
