/*
 * Runs the set-up against a recorder instead of the process's tracing library, then compares which
 * calls were made, in what order and with what arguments. Because registration and sampling are
 * permanent in the real library, the recorder lets each case start from a clean slate. Separate
 * tests cover the enabling texts, the status buffer, a failed creation and the decoding of
 * settings; the final one uses the real library, with settings that enable nothing.
 */
#include "components/exporters/native/native_exporter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace agent = platform::trace::agent;
namespace native = runtime::exporters::native;
namespace trace = platform::trace;
using runtime::exporters::Metadata;
using runtime::exporters::TraceStatusBuffer;
using Properties = std::map<std::string, std::string>;

// Stands in for the process's tracing library: agent exporters are really
// created (so their options are really checked), but what is registered and
// applied is only recorded, in order.
class RecordingTracing final : public native::TracingLibrary {
  public:
    // The call and its options are noted before creation is tried, so a failed attempt still shows
    // up as "create".
    platform::Result<std::shared_ptr<trace::Exporter>> NewAgentExporter(
        const std::vector<agent::Option>& options) override {
        calls.push_back("create");
        createdWith.push_back(options);
        auto result = agent::NewExporter(options);
        created.push_back(result.value);
        return result;
    }
    void RegisterExporter(std::shared_ptr<trace::Exporter> exporter) override {
        calls.push_back("register");
        registered.push_back(std::move(exporter));
    }
    void ApplyConfig(const trace::Config& config) override {
        calls.push_back("apply");
        applied.push_back(config);
    }

    // One list for all three kinds of call, since the separate vectors below cannot show how calls
    // of different kinds follow one another.
    std::vector<std::string> calls;
    std::vector<std::vector<agent::Option>> createdWith;
    // Holds the same pointers the caller receives, so a test can check by identity that the
    // exporter registered is the one created.
    std::vector<std::shared_ptr<trace::Exporter>> created;
    std::vector<std::shared_ptr<trace::Exporter>> registered;
    std::vector<trace::Config> applied;
};

// The sequence when no buffer is given; a buffer adds a second "register" before "apply".
const std::vector<std::string> kEnabledCalls = {"create", "register", "apply"};
const trace::Config kSampleEverySpan{trace::Sampler::AlwaysSample()};

// Follows the order in which Init lists its options. Vectors compare element by element, so
// reordering them in Init would fail these tests even with equal contents.
std::vector<agent::Option> agentOptions(std::string id, std::string address) {
    return {agent::Insecure{}, agent::ServiceName{std::move(id)},
            agent::Address{std::move(address)}};
}

TEST(NativeExporter, OnlyATrueEnabledSetsUpTheAgentExporter) {
    struct Case {
        Properties properties;
        bool enabled;
        std::string address;  // handed to the agent exporter when enabled
    };
    // Letter case is free in keys but not in values: "ENABLED" with "TRUE" enables, while
    // "enabled" with "tRUE" does not.
    const Case cases[] = {
        {{{"Enabled", "true"}}, true, ""},
        {{{"enabled", "1"}}, true, ""},
        {{{"ENABLED", "TRUE"}}, true, ""},
        {{{"enabled", "t"}}, true, ""},
        {{{"enabled", "T"}}, true, ""},
        {{{"enabled", "True"}}, true, ""},
        {{{"enabled", "yes"}}, false, ""},
        {{{"enabled", "on"}}, false, ""},
        {{{"enabled", ""}}, false, ""},
        {{{"enabled", "false"}}, false, ""},
        {{{"enabled", "tRUE"}}, false, ""},
        {{{"enabled", " true"}}, false, ""},
        {{}, false, ""},
        {{{"agentEndpoint", "localhost:1"}}, false, ""},
        // Of two keys for one setting the later in byte order wins.
        {{{"Enabled", "false"}, {"enabled", "true"}}, true, ""},
        {{{"Enabled", "true"}, {"enabled", "false"}}, false, ""},
        {{{"Enabled", "true"}, {"AgentEndpoint", "collector.internal:4317"}},
         true,
         "collector.internal:4317"},
        {{{"enabled", "true"}, {"AGENTENDPOINT", "[::1]:55678"}}, true, "[::1]:55678"},
        {{{"Enabled", "true"}, {"AgentEndpoint", "127.0.0.1:9"}, {"exporterType", "string"}},
         true,
         "127.0.0.1:9"},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& [key, value] : c.properties) name += key + "=" + value + " ";
        SCOPED_TRACE(name);

        RecordingTracing tracing;
        const native::Exporter exporter(tracing);
        // An error tests as true when set, so success is expected here for the rows that enable
        // nothing as well.
        EXPECT_FALSE(exporter.Init("fakeID", "fakeAddress", Metadata{c.properties, nullptr}));
        if (!c.enabled) {
            EXPECT_TRUE(tracing.calls.empty());
            continue;
        }
        // Has to be fatal: if a call were absent, the reads at index 0 below would go past the end
        // of an empty vector.
        ASSERT_EQ(tracing.calls, kEnabledCalls);
        EXPECT_EQ(tracing.createdWith[0], agentOptions("fakeID", c.address));
        ASSERT_NE(tracing.created[0], nullptr);
        EXPECT_EQ(tracing.registered[0], tracing.created[0]);
        EXPECT_EQ(tracing.applied[0], kSampleEverySpan);
    }
}

TEST(NativeExporter, HostAddressAndBufferChangeNothingInTheAgentSetUp) {
    const Properties properties = {{"Enabled", "true"}, {"AgentEndpoint", "localhost:50001"}};
    // The last address has the form of a real endpoint but differs from the configured one, so
    // confusing the two would show in the recorded options.
    for (const char* hostAddress : {"", "fakeAddress", "10.0.0.7:50002"}) {
        SCOPED_TRACE(hostAddress);
        auto buffer = std::make_shared<TraceStatusBuffer>();
        RecordingTracing tracing;
        EXPECT_FALSE(native::Exporter(tracing).Init("app-7", hostAddress, {properties, buffer}));

        const std::vector<std::string> withBuffer = {"create", "register", "register", "apply"};
        ASSERT_EQ(tracing.calls, withBuffer);
        EXPECT_EQ(tracing.createdWith[0], agentOptions("app-7", "localhost:50001"));
        EXPECT_EQ(tracing.registered[0], tracing.created[0]);
        EXPECT_EQ(tracing.applied[0], kSampleEverySpan);

        // The second exporter writes each span's status into the caller's buffer.
        EXPECT_EQ(buffer->Read(), "");
        // The recorder passes registered exporters on to nobody, so the span has to be handed over
        // directly.
        trace::SpanData span;
        span.status.code = 13;
        tracing.registered[1]->ExportSpan(span);
        EXPECT_EQ(buffer->Read(), "13");
    }
}

TEST(NativeExporter, SettingsThatDoNotEnableLeaveTheBufferAlone) {
    auto buffer = std::make_shared<TraceStatusBuffer>();
    // A marker is needed because an empty buffer would look the same whether it was left alone or
    // cleared.
    buffer->Set("untouched");
    RecordingTracing tracing;
    EXPECT_FALSE(native::Exporter(tracing).Init("fakeID", "", {{{"Enabled", "on"}}, buffer}));
    EXPECT_TRUE(tracing.calls.empty());
    EXPECT_EQ(buffer->Read(), "untouched");
}

TEST(NativeExporter, AnAgentExporterThatCannotBeCreatedLeavesEverythingAsItWas) {
    // A host without a port, a socket path and port 0 are each refused at creation, so Init gets
    // no further.
    for (const char* address : {"localhost", "unix:/tmp/agent.sock", "localhost:0"}) {
        SCOPED_TRACE(address);
        RecordingTracing tracing;
        const auto error =
            native::Exporter(tracing).Init("fakeID", "",
                                           {{{"Enabled", "true"}, {"AgentEndpoint", address}},
                                            std::make_shared<TraceStatusBuffer>()});
        // The expected error comes from creating an exporter directly with the same address. This
        // shows that Init passes the error on unchanged, without tying the test to its wording.
        EXPECT_EQ(error, agent::NewExporter({agent::Address{address}}).error);
        EXPECT_TRUE(error);
        // Just the attempt is recorded: no registration follows, not even for the buffer that was
        // supplied.
        EXPECT_EQ(tracing.calls, std::vector<std::string>{"create"});
    }
}

TEST(NativeExporter, SettingsAreReadWithoutRegardToCase) {
    struct Case {
        Properties properties;
        native::nativeExporterMetadata settings;
    };
    // 'A' (65) sorts before 'a' (97), so "AGENTENDPOINT" is decoded first and the "b:2" of
    // "agentEndpoint" then replaces its "c:3". The last row shows that unknown keys are no error
    // and that "enabledx" does not pass for "enabled".
    const Case cases[] = {
        {{}, {}},
        {{{"AgentEndpoint", "a:1"}, {"Enabled", "maybe"}}, {"a:1", "maybe"}},
        {{{"agentendpoint", "a:1"}, {"eNaBlEd", "1"}}, {"a:1", "1"}},
        {{{"AGENTENDPOINT", "c:3"}, {"agentEndpoint", "b:2"}}, {"b:2", ""}},
        // Texts come through the JSON form unchanged.
        {{{"agentEndpoint", "<h\"o\\st>&:1"}, {"enabled", "\xc3\xa9"}},
         {"<h\"o\\st>&:1", "\xc3\xa9"}},
        {{{"exporterType", "string"}, {"enabledx", "true"}}, {}},
    };
    for (const auto& c : cases) {
        RecordingTracing tracing;
        const auto [settings, error] =
            native::Exporter(tracing).getNativeMetadata(Metadata{c.properties, nullptr});
        EXPECT_FALSE(error) << error.Text();
        EXPECT_EQ(settings, c.settings) << settings.AgentEndpoint << " " << settings.Enabled;
    }
}

TEST(NativeExporter, NewNativeExporterServesTheProcessTracingLibrary) {
    // Settings that enable nothing, so this process's tracing stays as it is.
    const auto before = trace::DefaultSampler();
    // Uses the default constructor, so no recorder stands between Init and the real library; an
    // enabling text here would change sampling for the rest of the process.
    auto exporter = native::NewNativeExporter();
    ASSERT_NE(exporter, nullptr);
    EXPECT_FALSE(exporter->Init("fakeID", "fakeAddress", {{{"Enabled", "false"}}, nullptr}));
    EXPECT_EQ(trace::DefaultSampler(), before);
}

}  // namespace
