// Descriptor in a process whose start-up has not run: a schema message gives
// its file's own stored bytes, never what the registry holds under that name.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/message.h"
#include "platform/proto/registry.h"

namespace {

using google::protobuf::Message;
using platform::proto::DescriptorReference;

// Pairs each schema's Descriptor function with the accessor of its stored bytes; index is the
// message's place among the file's top-level messages.
struct Case {
    const char* fileName;
    const Message* message;
    int index;
    DescriptorReference (*descriptor)(const Message&);
    std::span<const std::uint8_t> (*stored)();
};

// Looks the descriptor up before and after a foreign entry is put in the registry under the same
// file name; both answers must be the same.
TEST(Descriptor, GivesTheFilesOwnBytesWhateverTheRegistryHolds) {
    const Case cases[] = {
        {"tolm.proto", &tolm::State::default_instance(), tolm::State::descriptor()->index(),
         runtime::tolm::Descriptor, runtime::tolm::CompressedDescriptor},
        {"tolmclient.proto", &tolmclient::CloudEventEnvelope::default_instance(), 0,
         runtime::tolmclient::Descriptor, runtime::tolmclient::CompressedDescriptor},
        {"tolminternal.proto", &tolminternal::LocalCallEnvelope::default_instance(),
         tolminternal::LocalCallEnvelope::descriptor()->index(), runtime::tolminternal::Descriptor,
         runtime::tolminternal::CompressedDescriptor},
    };
    // Static storage lets these bytes outlive the test, as the process-wide registry they are
    // given to does.
    static constexpr std::array<std::uint8_t, 3> kReplacement{1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // The test means something only while the registry lacks the file, so it stops here in a
        // process that has already registered it.
        ASSERT_FALSE(platform::proto::GlobalRegistry().FindFile(c.fileName).has_value())
            << "start-up has run";
        const auto before = c.descriptor(*c.message);
        // Comparing data pointers, not contents, shows that the reference points at the stored
        // array itself and not at an equal copy.
        EXPECT_EQ(before.compressedFile.data(), c.stored().data());
        EXPECT_EQ(before.compressedFile.size(), c.stored().size());
        EXPECT_FALSE(before.compressedFile.empty());
        EXPECT_EQ(before.indexPath, std::vector<int>{c.index});

        // From here a Descriptor that consulted the registry would return the three replacement
        // bytes, and the pointer check below would fail.
        platform::proto::GlobalRegistry().RegisterFile(c.fileName, kReplacement);
        const auto after = c.descriptor(*c.message);
        EXPECT_EQ(after.compressedFile.data(), c.stored().data());
        EXPECT_EQ(after.indexPath, std::vector<int>{c.index});
    }
}

// Passing a tolm message to the tolmclient function gives an empty reference, with neither bytes
// nor an index, instead of an index that would point at an unrelated message.
TEST(Descriptor, AMessageOfAnotherFileHasNoPlaceInThisOne) {
    const auto reference = runtime::tolmclient::Descriptor(tolm::State::default_instance());
    EXPECT_TRUE(reference.compressedFile.empty());
    EXPECT_TRUE(reference.indexPath.empty());
}

}  // namespace
