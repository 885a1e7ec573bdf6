// The report of a run cut short: what the recorder holds at the cut, the
// report's escaping in both forms, and where the output flag sends it.
#include "platform/testing/run_report.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace {

using platform::runreport::Destination;
using platform::runreport::Failure;
using platform::runreport::Recorder;
using platform::runreport::RunRecord;
using platform::runreport::SuiteRecord;
using platform::runreport::TestRecord;

// The recorder is driven with this test's own suite and test, as the runner drives it.
TEST(RunReportRecorder, TheRunningTestFailsWithTheMessageAndFinishedOnesStayAsTheyEnded) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo& self = *unit.current_test_info();
    Recorder recorder;
    recorder.OnTestIterationStart(unit, 0);
    recorder.OnTestSuiteStart(*unit.current_test_suite());

    // Between tests, the time limit is a failure outside them, naming the suite.
    const RunRecord between = recorder.Cut("out of time");
    ASSERT_EQ(between.outsideTests.size(), 1u);
    EXPECT_NE(between.outsideTests[0].message.find("out of time"), std::string::npos);
    EXPECT_NE(between.outsideTests[0].message.find("RunReportRecorder"), std::string::npos);

    recorder.OnTestStart(self);
    const RunRecord running = recorder.Cut("out of time");
    EXPECT_TRUE(running.outsideTests.empty());
    ASSERT_EQ(running.suites.size(), 1u);
    ASSERT_EQ(running.suites[0].tests.size(), 1u);
    const TestRecord& cut = running.suites[0].tests[0];
    EXPECT_EQ(cut.name, self.name());
    EXPECT_EQ(cut.line, self.line());
    ASSERT_EQ(cut.failures.size(), 1u);
    EXPECT_EQ(cut.failures[0].message, "out of time");

    // An ended test keeps what it ended with; the cut adds nothing to it.
    recorder.OnTestEnd(self);
    const RunRecord ended = recorder.Cut("out of time");
    ASSERT_EQ(ended.suites.size(), 1u);
    ASSERT_EQ(ended.suites[0].tests.size(), 1u);
    EXPECT_TRUE(ended.suites[0].tests[0].failures.empty());
    EXPECT_EQ(ended.outsideTests.size(), 1u);
}

RunRecord HostileRun() {
    RunRecord run;
    run.properties = {{"package", "pkg/<http>"}};
    TestRecord test;
    test.name = "Get \"a\" & <b> - 'c'";
    test.file = "x.cpp";
    test.line = 7;
    test.failures = {Failure{.location = "x.cpp:9",
                             .summary = "first\nsecond",
                             .message = "ends ]]> here\x01 and\tgoes on"}};
    run.suites = {SuiteRecord{.name = "Suite", .startMillis = 0, .tests = {test}}};
    return run;
}

TEST(RunReport, XmlEscapesAttributesAndKeepsCDataWhole) {
    const std::string xml = platform::runreport::Xml(HostileRun());
    EXPECT_NE(xml.find("name=\"Get &quot;a&quot; &amp; &lt;b&gt; - &apos;c&apos;\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("package=\"pkg/&lt;http&gt;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure message=\"x.cpp:9&#x0A;first&#x0A;second\""), std::string::npos)
        << xml;
    // The section's end inside the text is split across two sections; the
    // control byte XML cannot carry is left out.
    EXPECT_NE(xml.find("<![CDATA[x.cpp:9\nends ]]]]><![CDATA[> here and\tgoes on]]>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("tests=\"1\" failures=\"1\""), std::string::npos) << xml;
}

TEST(RunReport, JsonCarriesTheTextsUnchanged) {
    const boost::json::value report = boost::json::parse(platform::runreport::Json(HostileRun()));
    EXPECT_EQ(report.at("package"), "pkg/<http>");
    EXPECT_EQ(report.at("failures"), 1);
    const boost::json::value& test = report.at("testsuites").at(0).at("testsuite").at(0);
    EXPECT_EQ(test.at("name"), "Get \"a\" & <b> - 'c'");
    EXPECT_EQ(test.at("classname"), "Suite");
    EXPECT_EQ(test.at("failures").at(0).at("failure"), "x.cpp:9\nends ]]> here\x01 and\tgoes on");
}

TEST(RunReport, DestinationIsReadAsTheRunnerReadsItsOutputFlag) {
    using Format = Destination::Format;
    struct Case {
        std::string flag;
        std::optional<Destination> want;
    };
    const Case cases[] = {
        {"xml:out/r.xml", Destination{Format::kXml, "out/r.xml"}},
        {"json:r.json", Destination{Format::kJson, "r.json"}},
        {"xml", Destination{Format::kXml, "test_detail.xml"}},
        {"json:", Destination{Format::kJson, "test_detail.json"}},
        {"xml:reports/", Destination{Format::kXml, "reports/prog.xml"}},
        {"", std::nullopt},
        {"xmlish:r", std::nullopt},
        {"yaml:r.yaml", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(platform::runreport::DestinationOf(c.flag, "/build/prog"), c.want);
    }
}

}  // namespace
