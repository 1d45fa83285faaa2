// The media source factory picks a reader or writer by the description's one media source bit,
// and refuses everything else with its fixed texts.
#include "media/media_source_factory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "exceptions/exceptions.hpp"
#include "io/audio_file_writer.hpp"
#include "io/audio_shell_writer.hpp"
#include "io/file_reader.hpp"
#include "io/shell_reader.hpp"
#include "io_test_support.hpp"
#include "media/audio_sink.hpp"
#include "media/video_sink.hpp"
#include "media_test_support.hpp"

namespace sonorix::media {
namespace {

using testing::lines_with;

enum class Kind { AUDIO, VIDEO };

// The source is a plain number so that a case can pass values that are not one valid source, such
// as 0 or 3. Only video uses the width; the other values are fixed and acceptable, so a refusal
// comes from the source, the input text or the width.
std::unique_ptr<BaseMediaDescription> describe(Kind kind, int32_t source, const std::string& input,
                                               int16_t width = 640) {
    const auto mediaSource = static_cast<MediaSource>(source);
    if (kind == Kind::AUDIO) {
        return std::make_unique<AudioDescription>(mediaSource, input, 48000, 2);
    }
    return std::make_unique<VideoDescription>(mediaSource, input, width, 360, 30);
}

// Runs fn and returns the dynamic type and message of what it threw ("" when nothing).
std::pair<std::string, std::string> thrown(const std::function<void()>& fn) {
    // An exception of another type passes through and fails the test, rather than being reported
    // as nothing thrown.
    try {
        fn();
    } catch (const InvalidParams& e) {
        return {"InvalidParams", e.what()};
    } catch (const FFmpegError& e) {
        return {"FFmpegError", e.what()};
    } catch (const MediaDeviceError& e) {
        return {"MediaDeviceError", e.what()};
    }
    return {"", ""};
}

// One refused description and what it must meet. The width matters only to video rows of the
// inputs test; the outputs test leaves it at describe's default.
struct RefusalCase {
    Kind kind;
    int32_t source;
    int16_t width;
    const char* exception;
    const char* message;
    bool logged;  // at error level, by the factory
};

TEST(MediaSourceFactoryTest, InputsRefusedWithTheirTexts) {
    // 0 names no source and 3 is 1 | 2, two at once; 32 and 64 are single bits but are refused the
    // same way. The row with source 3 and width 0 has two faults, and its text shows which check
    // comes first.
    const RefusalCase cases[] = {
        {Kind::AUDIO, 0, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 3, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 32, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 64, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::VIDEO, 32, 640, "InvalidParams", "Invalid input mode", true},
        // The size is checked before the source: a FILE camera of 0 x 360.
        {Kind::VIDEO, 1, 0, "InvalidParams", "Invalid video resolution or fps", true},
        {Kind::VIDEO, 3, 0, "InvalidParams", "Invalid video resolution or fps", true},
        {Kind::AUDIO, 4, 640, "FFmpegError", "FFmpeg encoder is not yet supported", true},
        {Kind::AUDIO, 16, 640, "InvalidParams", "Invalid media type", false},
        // Devices are named by their metadata; "x" is none.
        {Kind::AUDIO, 8, 640, "MediaDeviceError", "Invalid device metadata", false},
        {Kind::VIDEO, 8, 640, "MediaDeviceError", "Invalid device metadata", false},
    };
    for (const RefusalCase& c : cases) {
        AudioSink sink;
        // A new capture for each case, begun before the call, keeps an earlier case's line out of
        // this one's count.
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        const auto description = describe(c.kind, c.source, "x", c.width);
        const auto [type, message] =
            thrown([&] { MediaSourceFactory::from_input(*description, &sink); });
        EXPECT_EQ(type, c.exception) << c.source;
        EXPECT_EQ(message, c.message) << c.source;
        // A logged refusal must leave exactly one line, so logging it twice fails as well.
        EXPECT_EQ(lines_with(capture, c.message).size(), c.logged ? 1u : 0u) << c.source;
    }
}

TEST(MediaSourceFactoryTest, VideoBeyondWhatACallCarriesIsRefusedFromEverySource) {
    struct Case {
        int32_t source;
        int16_t width, height;
        uint8_t fps;
    };
    // Each value within its own bound; together past 8192 x 4320 pixels 30 times a second.
    const Case cases[] = {
        {1, 8192, 8192, 120}, {2, 8192, 8192, 120}, {8, 8192, 4320, 31},
        {16, 7680, 4320, 60}, {1, 8192, 4321, 30},
    };
    // The limit is 8192 x 4320 x 30 = 1,061,683,200 pixels a second. One more row of pixels, 8192
    // x 4321 x 30, gives 1,061,928,960 and is refused. 8192 x 8192 x 120 is 8,053,063,680, which
    // would wrap to a negative number in signed 32 bits and pass as small, so the product needs a
    // wider type.
    for (const Case& c : cases) {
        VideoSink sink;
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        // The input is no device metadata either, yet source 8 must still meet the size text: the
        // size is checked before the metadata is read.
        const VideoDescription description(static_cast<MediaSource>(c.source), "cat /dev/zero",
                                           c.width, c.height, c.fps);
        const auto [type, message] =
            thrown([&] { MediaSourceFactory::from_input(description, &sink); });
        EXPECT_EQ(type, "InvalidParams") << c.source << " " << c.width << "x" << c.height;
        EXPECT_EQ(message, "Invalid video resolution or fps") << c.source;
        EXPECT_EQ(lines_with(capture, "Invalid video resolution or fps").size(), 1u) << c.source;
    }
    // The largest that fits: 8K at 30 fps, made into a command reader.
    VideoSink sink;
    const VideoDescription largest(MediaSource::SHELL, "true", 8192, 4320, 30);
    sink.set_config(largest);
    // The reader is a temporary that lives until this check is done, and so is gone before the
    // sink it was given.
    EXPECT_NE(dynamic_cast<io::ShellReader*>(MediaSourceFactory::from_input(largest, &sink).get()),
              nullptr);
}

TEST(MediaSourceFactoryTest, OutputsRefusedWithTheirTexts) {
    // An output can meet another refusal than an input of the same source: 16 is an invalid input
    // mode here, logged, but an invalid media type for audio input, not logged. Source 8 differs
    // by kind: audio fails on its metadata "x", video on its type.
    const RefusalCase cases[] = {
        {Kind::AUDIO, 0, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 3, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 32, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 16, 640, "InvalidParams", "Invalid input mode", true},
        {Kind::AUDIO, 4, 640, "FFmpegError", "FFmpeg encoder is not yet supported", true},
        {Kind::AUDIO, 8, 640, "MediaDeviceError", "Invalid device metadata", false},
        {Kind::VIDEO, 8, 640, "MediaDeviceError", "Unsupported media type", false},
    };
    for (const RefusalCase& c : cases) {
        AudioSink sink;
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        const auto description = describe(c.kind, c.source, "x");
        const auto [type, message] =
            thrown([&] { MediaSourceFactory::from_audio_output(*description, &sink); });
        EXPECT_EQ(type, c.exception) << c.source;
        EXPECT_EQ(message, c.message) << c.source;
        EXPECT_EQ(lines_with(capture, c.message).size(), c.logged ? 1u : 0u) << c.source;
    }
}

TEST(MediaSourceFactoryTest, FileAndShellMakeTheirReadersAndWriters) {
    io::testing::TempDir dir;
    const std::string input = dir.write("in.pcm", std::vector<uint8_t>(1920, 0));
    const std::string output = dir.path("out.pcm");
    // Declared before the readers and writers, so it is destroyed after them; each was made with a
    // pointer to it.
    AudioSink sink;
    sink.set_config(AudioDescription(MediaSource::FILE, input, 48000, 2));
    // Info level, since the factory's choices are logged there and not as errors.
    webrtc::LogCapture capture(webrtc::LS_INFO);

    // The description is a temporary that ends with this statement while the reader lives to the
    // end of the test, so the reader must not keep a reference to it. The same holds for the three
    // made below.
    const auto file = MediaSourceFactory::from_input(*describe(Kind::AUDIO, 1, input), &sink);
    EXPECT_NE(dynamic_cast<io::FileReader*>(file.get()), nullptr);
    const auto shell = MediaSourceFactory::from_input(*describe(Kind::AUDIO, 2, "true"), &sink);
    EXPECT_NE(dynamic_cast<io::ShellReader*>(shell.get()), nullptr);
    const auto fileOut =
        MediaSourceFactory::from_audio_output(*describe(Kind::AUDIO, 1, output), &sink);
    EXPECT_NE(dynamic_cast<io::AudioFileWriter*>(fileOut.get()), nullptr);
    const auto shellOut =
        MediaSourceFactory::from_audio_output(*describe(Kind::AUDIO, 2, "cat >/dev/null"), &sink);
    EXPECT_NE(dynamic_cast<io::AudioShellWriter*>(shellOut.get()), nullptr);

    // The whole list is compared, so the order of the four calls counts, and an extra or missing
    // line fails.
    EXPECT_EQ(lines_with(capture, "Using "),
              (std::vector<std::string>{
                  "Using file reader for " + input, "Using shell reader for true",
                  "Using file writer for " + output, "Using shell writer for cat >/dev/null"}));
}

TEST(MediaSourceFactoryTest, AReaderThatCannotBeMadeLeavesNothingBehind) {
    AudioSink sink;
    const auto description = describe(Kind::AUDIO, 1, "/nonexistent/in.pcm");
    // FileError is not among the types thrown() catches, so it is checked here directly. The call
    // returns no reader to hold, and the sink is destroyed after the failed construction has
    // unwound.
    EXPECT_THROW(MediaSourceFactory::from_input(*description, &sink), FileError);
}

} // namespace
} // namespace sonorix::media
