// The direct messaging mock: which packed correlation items it strips before
// the call is matched, and that the caller's own request is changed too.
#include "pkg/testing/directmessaging_mock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runtime::mocks {
namespace {

using runtime::messaging::DirectMessageRequest;
using runtime::messaging::DirectMessageResponse;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

// An item is name, equals mark and value, and items are joined by the delimiter, so two of them
// read
// "Host&__header_equals__&localhost&__header_delim__&Content-Type&__header_equals__&application/json"
// in a single metadata string.
const std::string kDelim = "&__header_delim__&";
const std::string kEquals = "&__header_equals__&";

std::string item(const std::string& name, const std::string& value) {
    return name + kEquals + value;
}

const std::string kHost = item("Host", "localhost");
const std::string kType = item("Content-Type", "application/json");
const std::string kCorrelation = item("X-Correlation-Id", "0a1b2c3d4e5f6789;00f067aa0ba902b7;1");

TEST(MockDirectMessaging, StripsCorrelationItemsBeforeTheCallIsMatched) {
    struct Case {
        std::string name;
        // Without a value the request has no "headers" key at all, which is a different case from
        // a key holding an empty text.
        std::optional<std::string> headers;
        std::string reported;
    };
    // The removed stretch begins at the delimiter and ends after the third hexadecimal part. For
    // "1;2;3;4" that takes the delimiter, the name and "1;2;3", and the remaining ";4" ends up
    // directly behind the host, as "localhost;4".
    const std::vector<Case> cases = {
        {"an item behind a delimiter goes with its delimiter",
         kHost + kDelim + kType + kDelim + kCorrelation, kHost + kDelim + kType},
        {"an item in the middle", kHost + kDelim + kCorrelation + kDelim + kType,
         kHost + kDelim + kType},
        {"a first item has no delimiter and stays", kCorrelation + kDelim + kHost,
         kCorrelation + kDelim + kHost},
        {"the name is matched case-sensitively", kHost + kDelim + item("X-Correlation-ID", "1;2;1"),
         kHost + kDelim + item("X-Correlation-ID", "1;2;1")},
        {"upper- and lower-case hexadecimal digits",
         kHost + kDelim + item("X-Correlation-Id", "ABCDEF;abcdef;0F"), kHost},
        {"an empty part stays", kHost + kDelim + item("X-Correlation-Id", "1;;1"),
         kHost + kDelim + item("X-Correlation-Id", "1;;1")},
        {"a part that is not hexadecimal stays",
         kHost + kDelim + item("X-Correlation-Id", "1;2g;1"),
         kHost + kDelim + item("X-Correlation-Id", "1;2g;1")},
        {"a fourth part is left behind", kHost + kDelim + item("X-Correlation-Id", "1;2;3;4"),
         kHost + ";4"},
        {"every item is removed",
         kHost + kDelim + item("X-Correlation-Id", "1;2;1") + kDelim + kType + kDelim +
             item("X-Correlation-Id", "3;4;0"),
         kHost + kDelim + kType},
        {"no item leaves the text as it was", kHost + kDelim + kType, kHost + kDelim + kType},
        {"absent headers become present and empty", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectMessageRequest req{
            .Target = "app", .Method = "m", .Metadata = {{"http.verb", "GET"}}};
        if (c.headers) req.Metadata["headers"] = *c.headers;
        // Copied before the call, because Invoke changes `req` itself. The key is then set in
        // every case, so for absent headers the expected map holds "headers" with an empty text.
        DirectMessageRequest expected = req;
        expected.Metadata["headers"] = c.reported;

        ::testing::StrictMock<MockDirectMessaging> mock;
        DirectMessageRequest seen;
        // Any request is accepted here and a copy is saved, so a wrong one shows up as a readable
        // difference below and not as an unexpected call.
        EXPECT_CALL(mock, Invoked(_))
            .WillOnce(DoAll(SaveArg<0>(&seen), Return(MockDirectMessaging::InvokeResult{})));
        (void)mock.Invoke(req);
        EXPECT_EQ(seen, expected) << "the call is reported with the stripped request";
        EXPECT_EQ(req, expected) << "the caller's request is changed in place";
    }
}

TEST(MockDirectMessaging, GivesBackWhatTheExpectationReturns) {
    const DirectMessageRequest expected{
        .Target = "app", .Method = "m", .Metadata = {{"headers", kHost}}, .Data = "fakeData"};
    const DirectMessageResponse response{.Data = "answer",
                                         .Metadata = {{"http.status_code", "201"}}};
    const platform::Error failure = platform::Error::New("no such app");

    ::testing::StrictMock<MockDirectMessaging> mock;
    // The matcher compares whole requests, so both calls must arrive equal to `expected` although
    // only one is passed in that way. The two actions are used up in order: first the response,
    // then the error.
    EXPECT_CALL(mock, Invoked(expected))
        .WillOnce(Return(MockDirectMessaging::InvokeResult{response, {}}))
        .WillOnce(Return(MockDirectMessaging::InvokeResult{std::nullopt, failure}));

    DirectMessageRequest traced = expected;
    // The item goes behind a delimiter because one at the front of the text would stay and the
    // call would not match.
    traced.Metadata["headers"] += kDelim + kCorrelation;
    auto first = mock.Invoke(traced);
    EXPECT_EQ(first.value, response);
    EXPECT_FALSE(first.error);

    // With nothing to strip, this request matches as it is and gets the second action.
    DirectMessageRequest plain = expected;
    auto second = mock.Invoke(plain);
    EXPECT_EQ(second.value, std::nullopt);
    EXPECT_EQ(second.error, failure);
}

}  // namespace
}  // namespace runtime::mocks
