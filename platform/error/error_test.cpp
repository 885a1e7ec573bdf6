/*
 * Checks that an error with an empty text still counts as an error, although its text reads the
 * same as that of no error.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, AbsentAndPresentAreDistinctEvenWithEmptyText) {
    platform::Error none;
    auto empty = platform::Error::New("");
    auto text = platform::Error::New("boom");
    EXPECT_FALSE(none);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(text);
    EXPECT_EQ(none.Text(), "");
    EXPECT_EQ(empty.Text(), "");
    EXPECT_EQ(text.Text(), "boom");
    EXPECT_NE(none, empty);
    EXPECT_EQ(text, platform::Error::New("boom"));
}

}  // namespace
