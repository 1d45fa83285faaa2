/*
 * Pins down the plain value types of the media code: the numbers behind the enumerators, the
 * mapping from device to stream type, and the copy and comparison behaviour of descriptions and
 * states. Each test stands alone, with no threads and no shared fixture.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "media/media_description.hpp"
#include "media/media_source.hpp"
#include "media/media_state.hpp"
#include "media/stream_types.hpp"

namespace sonorix::media {
namespace {

using Device = StreamTypes::Device;
using Type = StreamTypes::Type;

// The sources other than UNKNOWN are single bits, 1 to 32, while the other enumerations count up
// from 0. Inserting or reordering an enumerator shifts these numbers and fails here.
TEST(MediaTypes, NumbersSharedWithTheScript) {
    const std::vector<std::pair<int, int>> values = {
        {static_cast<int>(MediaSource::UNKNOWN), 0},
        {static_cast<int>(MediaSource::FILE), 1},
        {static_cast<int>(MediaSource::SHELL), 2},
        {static_cast<int>(MediaSource::FFMPEG), 4},
        {static_cast<int>(MediaSource::DEVICE), 8},
        {static_cast<int>(MediaSource::DESKTOP), 16},
        {static_cast<int>(MediaSource::EXTERNAL), 32},
        {static_cast<int>(StreamTypes::Mode::CAPTURE), 0},
        {static_cast<int>(StreamTypes::Mode::PLAYBACK), 1},
        {static_cast<int>(Device::MICROPHONE), 0},
        {static_cast<int>(Device::SPEAKER), 1},
        {static_cast<int>(Device::CAMERA), 2},
        {static_cast<int>(Device::SCREEN), 3},
        {static_cast<int>(Type::AUDIO), 0},
        {static_cast<int>(Type::VIDEO), 1},
        {static_cast<int>(StreamTypes::Status::ACTIVE), 0},
        {static_cast<int>(StreamTypes::Status::PAUSED), 1},
        {static_cast<int>(StreamTypes::Status::IDLING), 2},
    };
    for (size_t i = 0; i < values.size(); ++i) {
        // The index names the failing row, counted from 0: entry 4 is MediaSource::DEVICE.
        EXPECT_EQ(values[i].first, values[i].second) << "entry " << i;
    }
}

TEST(MediaTypes, StreamTypeOfEveryDevice) {
    const std::vector<std::pair<Device, Type>> cases = {
        {Device::MICROPHONE, Type::AUDIO},
        {Device::SPEAKER, Type::AUDIO},
        {Device::CAMERA, Type::VIDEO},
        {Device::SCREEN, Type::VIDEO},
    };
    for (const auto& [device, type] : cases) {
        EXPECT_EQ(StreamTypes::get_stream_type(device), type) << static_cast<int>(device);
    }
}

TEST(MediaTypes, StreamTypeOfAnUnknownDeviceThrows) {
    // 4 is the first value past SCREEN, -1 lies below the range and 100 far above it.
    for (int value : {4, -1, 100}) {
        try {
            StreamTypes::get_stream_type(static_cast<Device>(value));
            // FAIL returns from the test, so the values after the first one that does not throw
            // are not tried. An exception of another type is not caught here and fails the test as
            // well.
            FAIL() << "no exception for " << value;
        } catch (const InvalidParams& e) {
            EXPECT_STREQ(e.what(), "Invalid device kind");
        }
    }
}

TEST(MediaTypes, DescriptionsAreCopiedValues) {
    AudioDescription microphone(MediaSource::FILE, "/tmp/in.pcm", 48000, 2, true);
    VideoDescription camera(MediaSource::SHELL, "cat x", 1280, 720, 30);
    MediaDescription description(microphone, std::nullopt, camera, std::nullopt);
    // Changed after the description was built: had it kept references, the checks below would see
    // "changed" and 5 fps.
    microphone.input = "changed";
    camera.fps = 5;

    MediaDescription copy = description;
    // Asserted rather than expected, because reading through an empty optional is undefined.
    ASSERT_TRUE(copy.microphone.has_value());
    EXPECT_EQ(copy.microphone->input, "/tmp/in.pcm");
    EXPECT_EQ(copy.microphone->mediaSource, MediaSource::FILE);
    EXPECT_EQ(copy.microphone->sampleRate, 48000u);
    EXPECT_EQ(copy.microphone->channelCount, 2);
    EXPECT_TRUE(copy.microphone->keepOpen);
    EXPECT_FALSE(copy.speaker.has_value());
    ASSERT_TRUE(copy.camera.has_value());
    EXPECT_EQ(copy.camera->input, "cat x");
    EXPECT_EQ(copy.camera->width, 1280);
    EXPECT_EQ(copy.camera->height, 720);
    EXPECT_EQ(copy.camera->fps, 30);
    // The camera was built without the last argument, so this checks that keepOpen defaults to
    // false.
    EXPECT_FALSE(copy.camera->keepOpen);
    EXPECT_FALSE(copy.screen.has_value());
}

TEST(MediaTypes, NoDescriptionAtAll) {
    MediaDescription none(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(none.microphone || none.speaker || none.camera || none.screen);
}

TEST(MediaTypes, StatesDifferInAnyField) {
    const MediaState base{};
    EXPECT_EQ(base, MediaState{});
    // Sets one field per round on a fresh copy, so a comparison that left out a field would fail
    // at exactly that index; "field 2" is videoStopped. A new field needs both an array entry and
    // a higher bound.
    for (int field = 0; field < 5; ++field) {
        MediaState changed = base;
        // Built anew each round because the pointers refer to this round's `changed`.
        bool* fields[] = {&changed.muted, &changed.videoPaused, &changed.videoStopped,
                          &changed.presentationPaused, &changed.presentationStopped};
        *fields[field] = true;
        EXPECT_NE(changed, base) << "field " << field;
    }
}

} // namespace
} // namespace sonorix::media
