/*
 * Checks the JSON text that names a device from both ends: the functions that write it, compared
 * character for character, and the base module's constructor that parses it again. Module opens
 * the constructor's results to the tests, which pass in the text wrapped in an AudioDescription. A
 * refusal shows as a MediaDeviceError with a fixed text, whether the text cannot be used or names
 * the wrong direction.
 */
#include <gtest/gtest.h>

#include <string>

#include "exceptions/exceptions.hpp"
#include "media/devices/base_device_module.hpp"
#include "media/devices/device_metadata.hpp"

namespace sonorix::media::devices {
namespace {

TEST(DeviceMetadata, CompactTextWithMembersInOrder) {
    EXPECT_EQ(audio_device_metadata(true, "BuiltInMic"), R"({"is_microphone":true,"uid":"BuiltInMic"})");
    EXPECT_EQ(audio_device_metadata(false, "hw:0,0"), R"({"is_microphone":false,"uid":"hw:0,0"})");
    EXPECT_EQ(screen_metadata(), R"({"id":0,"display_id":0})");
    EXPECT_EQ(camera_metadata("/dev/video0"), R"({"id":"/dev/video0"})");
}

TEST(DeviceMetadata, TextInsideIsEscaped) {
    // The input is cam "1"\x once C++ has read the literal; both quotes and the backslash each
    // gain a backslash in the JSON.
    EXPECT_EQ(camera_metadata("cam \"1\"\\x"), R"({"id":"cam \"1\"\\x"})");
}

class Module : public BaseDeviceModule {
public:
    using BaseDeviceModule::BaseDeviceModule;
    uint32_t rate() const { return sampleRate; }
    uint8_t channels() const { return channelCount; }
    bool records() const { return capture; }
    std::string uid() { return metadata["uid"].get<std::string>(); }
};

AudioDescription device_description(const std::string& input) {
    return AudioDescription(MediaSource::DEVICE, input, 48000, 2);
}

TEST(BaseDeviceModule, ReadsTheMetadataBack) {
    Module microphone(device_description(audio_device_metadata(true, "mic-1")), true);
    EXPECT_EQ(microphone.rate(), 48000u);
    EXPECT_EQ(microphone.channels(), 2);
    EXPECT_TRUE(microphone.records());
    EXPECT_EQ(microphone.uid(), "mic-1");

    Module speaker(device_description(audio_device_metadata(false, "out")), false);
    EXPECT_FALSE(speaker.records());
    EXPECT_EQ(speaker.uid(), "out");
}

TEST(BaseDeviceModule, RefusesBadMetadata) {
    struct Case {
        std::string input;
        bool capture;
        const char* message;
    };
    // The flag must be a JSON boolean: the text "true" and the number 1 are not converted. A
    // well-formed flag that disagrees with capture gets the other message, in both directions.
    const Case cases[] = {
        {audio_device_metadata(false, "spk"), true, "Using microphone as speaker or vice versa"},
        {audio_device_metadata(true, "mic"), false, "Using microphone as speaker or vice versa"},
        {"not json", true, "Invalid device metadata"},
        {"", true, "Invalid device metadata"},
        {R"({"is_microphone":"true","uid":"mic"})", true, "Invalid device metadata"},
        {R"({"uid":"mic"})", true, "Invalid device metadata"},
        {R"([true])", true, "Invalid device metadata"},
        {R"({"is_microphone":1})", true, "Invalid device metadata"},
        {screen_metadata(), true, "Invalid device metadata"},
    };
    for (const auto& c : cases) {
        try {
            Module module(device_description(c.input), c.capture);
            // This does not leave the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.input;
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.input;
        }
    }
}

} // namespace
} // namespace sonorix::media::devices
