#include "platform/testing/run_report.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::runreport {
namespace {

std::int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds as the runner writes them: "0.253", "0", "12.5".
std::string Seconds(std::int64_t millis) {
    std::ostringstream out;
    out << static_cast<double>(millis) * 1e-3;
    return out.str();
}

// The XML report's local time with milliseconds, the JSON report's UTC time.
enum class Clock { kLocal, kUtc };
std::string Timestamp(std::int64_t millis, Clock clock) {
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    if (clock == Clock::kLocal) {
        localtime_r(&seconds, &tm);
    } else {
        gmtime_r(&seconds, &tm);
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (clock == Clock::kUtc) return std::string(text) + "Z";
    char millisText[8];
    std::snprintf(millisText, sizeof millisText, ".%03d", static_cast<int>(millis % 1000));
    return std::string(text) + millisText;
}
std::string LocalTimestamp(std::int64_t millis) { return Timestamp(millis, Clock::kLocal); }
std::string UtcTimestamp(std::int64_t millis) { return Timestamp(millis, Clock::kUtc); }

// XML 1.0 has no place for other control characters, not even escaped.
bool IsXmlCharacter(unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; }

std::string XmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // Escaped, or a reader would turn them into spaces.
            case '\n':
                out += "&#x0A;";
                break;
            case '\r':
                out += "&#x0D;";
                break;
            case '\t':
                out += "&#x09;";
                break;
            default:
                if (IsXmlCharacter(static_cast<unsigned char>(c))) out += c;
        }
    }
    return out;
}

// A CDATA section cannot hold its own end: "]]>" is split over two sections.
std::string XmlCData(std::string_view text) {
    std::string out = "<![CDATA[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "]]>") == 0) {
            out += "]]]]><![CDATA[>";
            i += 2;
        } else if (IsXmlCharacter(static_cast<unsigned char>(text[i]))) {
            out += text[i];
        }
    }
    out += "]]>";
    return out;
}

std::string WithLocation(const Failure& failure, const std::string& text) {
    return failure.location.empty() ? text : failure.location + "\n" + text;
}

void XmlProperties(std::string& out, const std::vector<Property>& properties) {
    for (const Property& p : properties) {
        out += " " + XmlAttribute(p.key) + "=\"" + XmlAttribute(p.value) + "\"";
    }
}

bool Failed(const TestRecord& test) { return !test.failures.empty(); }

void XmlTest(std::string& out, const std::string& suite, const TestRecord& test) {
    out += "    <testcase name=\"" + XmlAttribute(test.name) + "\"";
    if (!test.file.empty()) {
        out +=
            " file=\"" + XmlAttribute(test.file) + "\" line=\"" + std::to_string(test.line) + "\"";
    }
    out += std::string(" status=\"run\" result=\"") + (test.skipped ? "skipped" : "completed") +
           "\" time=\"" + Seconds(test.elapsedMillis) + "\" timestamp=\"" +
           LocalTimestamp(test.startMillis) + "\" classname=\"" + XmlAttribute(suite) + "\"";
    if (test.failures.empty() && test.properties.empty()) {
        out += " />\n";
        return;
    }
    out += ">\n";
    for (const Failure& f : test.failures) {
        out += "      <failure message=\"" + XmlAttribute(WithLocation(f, f.summary)) +
               "\" type=\"\">" + XmlCData(WithLocation(f, f.message)) + "</failure>\n";
    }
    if (!test.properties.empty()) {
        out += "      <properties>\n";
        for (const Property& p : test.properties) {
            out += "        <property name=\"" + XmlAttribute(p.key) + "\" value=\"" +
                   XmlAttribute(p.value) + "\"/>\n";
        }
        out += "      </properties>\n";
    }
    out += "    </testcase>\n";
}

// The suite the runner gives to failures outside the tests.
SuiteRecord OutsideTests(const RunRecord& run) {
    SuiteRecord suite{.name = "NonTestSuiteFailure", .startMillis = run.startMillis, .tests = {}};
    suite.tests.push_back(TestRecord{.name = "",
                                     .file = "",
                                     .line = 0,
                                     .startMillis = run.startMillis,
                                     .elapsedMillis = run.elapsedMillis,
                                     .skipped = false,
                                     .failures = run.outsideTests,
                                     .properties = {}});
    return suite;
}

std::vector<SuiteRecord> ReportedSuites(const RunRecord& run) {
    std::vector<SuiteRecord> suites;
    for (const SuiteRecord& s : run.suites) {
        if (!s.tests.empty()) suites.push_back(s);
    }
    if (!run.outsideTests.empty()) suites.push_back(OutsideTests(run));
    return suites;
}

struct Counts {
    int tests = 0;
    int failures = 0;
    int skipped = 0;
    std::int64_t elapsedMillis = 0;
};

Counts CountsOf(const SuiteRecord& suite) {
    Counts c;
    for (const TestRecord& t : suite.tests) {
        ++c.tests;
        c.failures += Failed(t) ? 1 : 0;
        c.skipped += t.skipped ? 1 : 0;
        c.elapsedMillis += t.elapsedMillis;
    }
    return c;
}

Counts CountsOf(const std::vector<SuiteRecord>& suites) {
    Counts all;
    for (const SuiteRecord& s : suites) {
        const Counts c = CountsOf(s);
        all.tests += c.tests;
        all.failures += c.failures;
        all.skipped += c.skipped;
    }
    return all;
}

boost::json::object JsonTest(const std::string& suite, const TestRecord& test) {
    boost::json::object o;
    o["name"] = test.name;
    if (!test.file.empty()) {
        o["file"] = test.file;
        o["line"] = test.line;
    }
    o["status"] = "RUN";
    o["result"] = test.skipped ? "SKIPPED" : "COMPLETED";
    o["timestamp"] = UtcTimestamp(test.startMillis);
    o["time"] = Seconds(test.elapsedMillis) + "s";
    o["classname"] = suite;
    for (const Property& p : test.properties) o[p.key] = p.value;
    if (!test.failures.empty()) {
        boost::json::array failures;
        for (const Failure& f : test.failures) {
            failures.push_back(
                boost::json::object{{"failure", WithLocation(f, f.message)}, {"type", ""}});
        }
        o["failures"] = std::move(failures);
    }
    return o;
}

}  // namespace

std::string Xml(const RunRecord& run) {
    const std::vector<SuiteRecord> suites = ReportedSuites(run);
    const Counts all = CountsOf(suites);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites tests=\"" + std::to_string(all.tests) + "\" failures=\"" +
           std::to_string(all.failures) + "\" disabled=\"0\" errors=\"0\" time=\"" +
           Seconds(run.elapsedMillis) + "\" timestamp=\"" + LocalTimestamp(run.startMillis) + "\"";
    XmlProperties(out, run.properties);
    out += " name=\"AllTests\">\n";
    for (const SuiteRecord& suite : suites) {
        const Counts c = CountsOf(suite);
        out += "  <testsuite name=\"" + XmlAttribute(suite.name) + "\" tests=\"" +
               std::to_string(c.tests) + "\" failures=\"" + std::to_string(c.failures) +
               "\" disabled=\"0\" skipped=\"" + std::to_string(c.skipped) +
               "\" errors=\"0\" time=\"" + Seconds(c.elapsedMillis) + "\" timestamp=\"" +
               LocalTimestamp(suite.startMillis) + "\">\n";
        for (const TestRecord& test : suite.tests) XmlTest(out, suite.name, test);
        out += "  </testsuite>\n";
    }
    out += "</testsuites>\n";
    return out;
}

// The counts, start and length that the run and each suite carry, in GoogleTest's order.
void PutJsonCounts(boost::json::object& o, const Counts& counts, std::int64_t startMillis,
                   std::int64_t elapsedMillis) {
    o["tests"] = counts.tests;
    o["failures"] = counts.failures;
    o["disabled"] = 0;
    o["errors"] = 0;
    o["timestamp"] = UtcTimestamp(startMillis);
    o["time"] = Seconds(elapsedMillis) + "s";
}

std::string Json(const RunRecord& run) {
    const std::vector<SuiteRecord> suites = ReportedSuites(run);
    const Counts all = CountsOf(suites);
    boost::json::object report;
    PutJsonCounts(report, all, run.startMillis, run.elapsedMillis);
    for (const Property& p : run.properties) report[p.key] = p.value;
    report["name"] = "AllTests";
    boost::json::array suitesJson;
    for (const SuiteRecord& suite : suites) {
        const Counts c = CountsOf(suite);
        boost::json::object s;
        s["name"] = suite.name;
        PutJsonCounts(s, c, suite.startMillis, c.elapsedMillis);
        boost::json::array tests;
        for (const TestRecord& test : suite.tests) tests.push_back(JsonTest(suite.name, test));
        s["testsuite"] = std::move(tests);
        suitesJson.push_back(std::move(s));
    }
    report["testsuites"] = std::move(suitesJson);
    return boost::json::serialize(report) + "\n";
}

std::optional<Destination> DestinationOf(std::string_view outputFlag, std::string_view program) {
    Destination d;
    std::string_view extension;
    if (outputFlag.starts_with("xml")) {
        d.format = Destination::Format::kXml;
        extension = ".xml";
    } else if (outputFlag.starts_with("json")) {
        d.format = Destination::Format::kJson;
        extension = ".json";
    } else {
        return std::nullopt;
    }
    std::string_view rest = outputFlag.substr(extension.size() - 1);
    if (rest.empty()) {
        d.path = "test_detail" + std::string(extension);
        return d;
    }
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) {
        d.path = "test_detail" + std::string(extension);
    } else if (rest.back() == '/') {
        d.path = std::string(rest) + std::filesystem::path(program).stem().string() +
                 std::string(extension);
    } else {
        d.path = std::string(rest);
    }
    return d;
}

Error Write(const Destination& destination, const RunRecord& run) {
    const std::filesystem::path path(destination.path);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const std::filesystem::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << (destination.format == Destination::Format::kXml ? Xml(run) : Json(run));
        out.close();
        if (!out) return Error::New("cannot write " + partial.string());
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) return Error::New("cannot rename " + partial.string() + ": " + ec.message());
    return {};
}

void Recorder::OnTestIterationStart(const ::testing::UnitTest& unitTest, int) {
    std::lock_guard lock(mutex_);
    run_ = RunRecord{};
    run_.startMillis = NowMillis();
    const ::testing::TestResult& own = unitTest.ad_hoc_test_result();
    for (int i = 0; i < own.test_property_count(); ++i) {
        run_.properties.push_back({own.GetTestProperty(i).key(), own.GetTestProperty(i).value()});
    }
    running_.reset();
    suiteRunning_.reset();
}

void Recorder::OnTestSuiteStart(const ::testing::TestSuite& suite) {
    std::lock_guard lock(mutex_);
    run_.suites.push_back(
        SuiteRecord{.name = suite.name(), .startMillis = NowMillis(), .tests = {}});
    suiteRunning_ = suite.name();
}

void Recorder::OnTestStart(const ::testing::TestInfo& test) {
    std::lock_guard lock(mutex_);
    running_ = TestRecord{.name = test.name(),
                          .file = test.file() != nullptr ? test.file() : "",
                          .line = test.line(),
                          .startMillis = NowMillis(),
                          .elapsedMillis = 0,
                          .skipped = false,
                          .failures = {},
                          .properties = {}};
}

void Recorder::OnTestPartResult(const ::testing::TestPartResult& part) {
    if (!part.failed()) return;
    Failure failure;
    if (part.file_name() == nullptr) {
        failure.location = "unknown file";
    } else if (part.line_number() < 0) {
        failure.location = part.file_name();
    } else {
        failure.location = std::string(part.file_name()) + ":" + std::to_string(part.line_number());
    }
    failure.summary = part.summary();
    failure.message = part.message();
    std::lock_guard lock(mutex_);
    if (running_) {
        running_->failures.push_back(std::move(failure));
    } else {
        run_.outsideTests.push_back(std::move(failure));
    }
}

void Recorder::OnTestEnd(const ::testing::TestInfo& test) {
    const ::testing::TestResult& result = *test.result();
    std::lock_guard lock(mutex_);
    if (!running_ || run_.suites.empty()) return;
    running_->startMillis = result.start_timestamp();
    running_->elapsedMillis = result.elapsed_time();
    running_->skipped = result.Skipped();
    for (int i = 0; i < result.test_property_count(); ++i) {
        running_->properties.push_back(
            {result.GetTestProperty(i).key(), result.GetTestProperty(i).value()});
    }
    run_.suites.back().tests.push_back(std::move(*running_));
    running_.reset();
}

void Recorder::OnTestSuiteEnd(const ::testing::TestSuite&) {
    std::lock_guard lock(mutex_);
    suiteRunning_.reset();
}

RunRecord Recorder::Cut(std::string_view message) const {
    std::lock_guard lock(mutex_);
    RunRecord run = run_;
    const std::int64_t now = NowMillis();
    run.elapsedMillis = now - run.startMillis;
    if (running_ && !run.suites.empty()) {
        TestRecord test = *running_;
        test.elapsedMillis = now - test.startMillis;
        test.failures.push_back(Failure{
            .location = "", .summary = std::string(message), .message = std::string(message)});
        run.suites.back().tests.push_back(std::move(test));
    } else {
        std::string text(message);
        text += suiteRunning_
                    ? ", outside its tests, in the set-up or tear-down of " + *suiteRunning_
                    : ", while no test ran";
        run.outsideTests.push_back(Failure{.location = "", .summary = text, .message = text});
    }
    return run;
}

}  // namespace platform::runreport
