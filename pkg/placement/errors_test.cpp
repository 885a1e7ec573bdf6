#include "pkg/placement/errors.h"

#include <gtest/gtest.h>

namespace runtime::placement {
namespace {

TEST(Placement, ErrNoHosts) {
    Init();
    Init();
    EXPECT_TRUE(ErrNoHosts());
    EXPECT_EQ(ErrNoHosts().Text(), "no hosts added");
}

}  // namespace
}  // namespace runtime::placement
