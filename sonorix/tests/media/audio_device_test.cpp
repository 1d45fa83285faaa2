// The audio device module over a fake backend (listing, opening and its failures, capture,
// playout, pausing, device failures) and over real ALSA: the null device and file devices made
// by a configuration of the test's own.
#include "media/devices/audio_device_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "io_test_support.hpp"
#include "media/audio_sink.hpp"
#include "media/devices/alsa_audio_backend.hpp"
#include "media/devices/device_metadata.hpp"
#include "media/devices/media_device.hpp"
#include "media/devices/playout_queue.hpp"
#include "media/media_source_factory.hpp"

namespace sonorix::media::devices {
namespace {

using testing::FakePacingClock;
using testing::GatedClock;
using testing::Waitable;

// Ten milliseconds at this rate is 480 samples per channel. With two bytes per sample that makes
// 480 * 2 * 2 = 1920 bytes for a stereo frame and 480 * 2 = 960 for a mono one, so a change of
// rate must change both sizes below.
constexpr uint32_t kRate = 48000;
constexpr size_t kStereoFrame = 1920;
constexpr size_t kMonoFrame = 960;

// Builds the description that the modules and the sinks are configured with. The direction and uid
// travel inside the metadata string, while the rate is fixed, so the frame size follows from
// `channels` alone: 1920 bytes by default, 960 when a test asks for one channel.
AudioDescription device(bool microphone, const std::string& uid, uint8_t channels = 2) {
    return AudioDescription(MediaSource::DEVICE, audio_device_metadata(microphone, uid), kRate,
                            channels);
}

// A backend whose one stream is driven by the test in place of a device thread.
class FakeAudioBackend : public AudioBackend {
public:
    // Clears the owner's pointer when destroyed, which is how a test sees that the module let go
    // of its stream. The backend therefore has to outlive every stream it made.
    struct Stream : AudioStream {
        explicit Stream(FakeAudioBackend& owner) : owner(owner) {}
        ~Stream() override { owner.stream = nullptr; }
        FakeAudioBackend& owner;
    };

    std::vector<AudioDeviceEntry> devices() override { return entries; }
    std::unique_ptr<AudioStream> open(const AudioStreamConfig& config,
                                      AudioStreamCallbacks callbacks) override {
        // Counted and recorded before the failure below, so a failed attempt shows in `opens` too
        // and a test can tell whether a later open reached the backend again.
        ++opens;
        opened = config;
        if (failAt) {
            throw AudioStreamError(*failAt, "fake failure");
        }
        // The parameter hides the member of the same name, hence `this->`. The callbacks are kept
        // only when the open succeeds, so capture() and play() need a successful open first.
        this->callbacks = std::move(callbacks);
        auto made = std::make_unique<Stream>(*this);
        stream = made.get();
        return made;
    }

    // What the device does, on the test's thread.
    void capture(const std::vector<uint8_t>& bytes) {
        callbacks.captured(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> play() {
        // Starts from a non-zero pattern, so a fill callback that left bytes untouched could not
        // pass for one that wrote silence.
        std::vector<uint8_t> buffer(opened->bufferBytes, 0xee);
        callbacks.fill(buffer.data(), buffer.size());
        return buffer;
    }

    std::vector<AudioDeviceEntry> entries;
    // Empty means that open() succeeds; otherwise it throws with this step.
    std::optional<AudioStreamError::Step> failAt;
    std::optional<AudioStreamConfig> opened;
    AudioStreamCallbacks callbacks;
    // Not owning: the caller of open() holds the stream, and its destructor sets this back to
    // null.
    Stream* stream = nullptr;
    int opens = 0;
};

// Collects what a reader delivers, possibly on a device's own thread. The getters return copies
// made under the lock, so a test can go through a result while more frames keep arriving.
class Delivered : public Waitable {
public:
    void attach(io::BaseReader& reader, const wrtc::utils::PacingClock* clock = nullptr) {
        // The callbacks hold `this`, so a Delivered must outlive the reader it is attached to. The
        // tests declare it before the module, which makes it the later of the two to be destroyed.
        reader.on_data([this, clock](io::FrameBuffer frame, wrtc::models::FrameData data) {
            // Read before entering update(), so that waiting for the lock does not count into the
            // arrival time. Without a clock each time is the epoch and says nothing.
            const auto at = clock != nullptr ? clock->now() : std::chrono::steady_clock::time_point{};
            update([&] {
                frames_.push_back(std::move(frame));
                data_.push_back(data);
                times_.push_back(at);
            });
        });
        reader.on_eof([this] { update([&] { ++ends_; }); });
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<io::FrameBuffer> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<wrtc::models::FrameData> data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    int ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    bool wait_for(size_t count) const {
        // Looks at frames_ directly rather than through count(), which would take the mutex
        // itself.
        return wait([&] { return frames_.size() >= count; });
    }

private:
    // The three vectors grow together in one update, so the same index in each belongs to the same
    // frame.
    std::vector<io::FrameBuffer> frames_;
    std::vector<wrtc::models::FrameData> data_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    int ends_ = 0;
};

// Builds the frames of one send, keyed by source. Each source gets a heap copy of its own, and the
// size is stored beside it because the array pointer does not carry one.
io::AudioFrames batch(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& sources) {
    io::AudioFrames frames;
    for (const auto& [ssrc, bytes] : sources) {
        auto data = std::make_unique<uint8_t[]>(bytes.size());
        std::memcpy(data.get(), bytes.data(), bytes.size());
        frames.emplace(ssrc, std::make_pair(std::move(data), bytes.size()));
    }
    return frames;
}

// A frame whose 16-bit samples are all `value`.
std::vector<uint8_t> level(size_t bytes, int16_t value) {
    std::vector<uint8_t> frame(bytes);
    // Low byte first: 1000 is 0x03e8 and becomes e8 03, -7 is 0xfff9 and becomes f9 ff. With an
    // odd size the last byte stays zero.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        frame[i] = static_cast<uint8_t>(value & 0xff);
        frame[i + 1] = static_cast<uint8_t>((value >> 8) & 0xff);
    }
    return frame;
}

class AudioDeviceModuleTest : public ::testing::Test {
protected:
    // Gives the sink 48 kHz stereo, so modules using it work in 1920-byte frames. The speaker
    // tests share this sink although its description names a microphone.
    AudioDeviceModuleTest() { sink.set_config(device(true, "mic")); }
    AudioSink sink;
    FakeAudioBackend backend;
};

TEST_F(AudioDeviceModuleTest, ListsEveryDirectionOfEveryDeviceWithAName) {
    // The fields are uid, name, input channels and output channels. A direction is listed when its
    // channel count is not zero, the microphone first, so "both" gives two results. An empty uid
    // removes the entry, an empty name does not, and no channels gives nothing: five entries make
    // four results.
    backend.entries = {
        {"both", "Headset", 1, 2},
        {"", "No uid", 2, 2},
        {"out", "", 0, 2},
        {"none", "No channels", 0, 0},
        {"in", "Line in", 4, 0},
    };
    const auto listed = AudioDeviceModule::get_devices(backend);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Headset", R"({"is_microphone":true,"uid":"both"})"},
        {"Headset", R"({"is_microphone":false,"uid":"both"})"},
        {"", R"({"is_microphone":false,"uid":"out"})"},
        {"Line in", R"({"is_microphone":true,"uid":"in"})"},
    };
    // Fatal on purpose: the loop indexes both lists by the same count.
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(listed[i].name, expected[i].first);
        EXPECT_EQ(listed[i].metadata, expected[i].second);
    }
}

TEST_F(AudioDeviceModuleTest, RefusesMetadataWithoutAUid) {
    // A uid with a NUL would open the device named by the text before it.
    const std::string inputs[] = {R"({"is_microphone":true})", R"({"is_microphone":true,"uid":7})",
                                  R"({"is_microphone":true,"uid":"in\u0000x"})"};
    for (const auto& input : inputs) {
        const AudioDescription description(MediaSource::DEVICE, input, kRate, 2);
        try {
            // The constructor itself has to refuse the metadata, so no open() is needed and
            // reaching the next line is the failure.
            AudioDeviceModule module(&description, true, &sink, backend);
            ADD_FAILURE() << input;
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), "Invalid device metadata");
        }
    }
    // The metadata is valid here, but it describes a speaker while the module is asked to capture.
    const auto speaker = device(false, "spk");
    EXPECT_THROW(AudioDeviceModule(&speaker, true, &sink, backend), MediaDeviceError);
}

TEST_F(AudioDeviceModuleTest, OpenFailuresHaveTheirTextsAndASecondOpenDoesNothing) {
    using Step = AudioStreamError::Step;
    struct Case {
        // Empty in the one case where the backend would succeed and the refusal comes from the
        // sink instead.
        std::optional<Step> step;
        bool capture;
        // Whether the module gets the fixture's configured sink or one that was never given a
        // format.
        bool configured;
        const char* message;
    };
    const Case cases[] = {
        {std::nullopt, true, false, "Invalid audio frame size"},
        {Step::DEVICE_NOT_FOUND, true, true, "Audio device not found"},
        {Step::CREATE, true, true, "Failed to create input audio queue"},
        {Step::CREATE, false, true, "Failed to create output audio queue"},
        {Step::ALLOCATE, false, true, "Failed to allocate audio queue buffer"},
        {Step::START, true, true, "Failed to start audio queue"},
    };
    for (const Case& c : cases) {
        // A fresh backend for each case, so its open count starts at zero.
        FakeAudioBackend failing;
        failing.failAt = c.step;
        AudioSink unconfigured;
        const auto description = device(c.capture, "gone");
        AudioDeviceModule module(&description, c.capture, c.configured ? &sink : &unconfigured,
                                 failing);
        try {
            module.open();
            ADD_FAILURE() << c.message;
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        if (!c.configured) {
            continue;  // nothing was started: the next open tries again
        }
        const int opens = failing.opens;
        // After a failure in the backend the module does not try again: the second call returns
        // quietly and the count stays where the first attempt left it.
        EXPECT_NO_THROW(module.open()) << c.message;
        EXPECT_EQ(failing.opens, opens) << c.message;
    }
}

TEST_F(AudioDeviceModuleTest, CapturedBuffersBecomeFramesOfTheSinkSizeWhileEnabled) {
    const auto description = device(true, "mic");
    Delivered delivered;
    AudioDeviceModule module(&description, true, &sink, backend);
    delivered.attach(module);
    module.open();
    ASSERT_TRUE(backend.opened);
    EXPECT_TRUE(backend.opened->capture);
    EXPECT_EQ(backend.opened->uid, "mic");
    EXPECT_EQ(backend.opened->sampleRate, kRate);
    EXPECT_EQ(backend.opened->channels, 2);
    EXPECT_EQ(backend.opened->bufferBytes, kStereoFrame);
    EXPECT_EQ(backend.opened->bufferCount, 3u);

    backend.capture(level(kStereoFrame, 1000));
    // 100 bytes arrive and 1820 zero bytes complete the frame.
    backend.capture(level(100, -7));  // a short buffer is padded with silence
    EXPECT_TRUE(module.set_enabled(false));
    backend.capture(level(kStereoFrame, 55));  // paused: nothing goes out
    EXPECT_TRUE(module.set_enabled(true));
    backend.capture(level(kStereoFrame, 3));

    const auto frames = delivered.frames();
    // Four buffers were captured but one fell into the pause, and it must not turn up after
    // resuming either.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], level(kStereoFrame, 1000));
    std::vector<uint8_t> padded(kStereoFrame, 0);
    const auto shortBuffer = level(100, -7);
    std::copy(shortBuffer.begin(), shortBuffer.end(), padded.begin());
    EXPECT_EQ(frames[1], padded);
    EXPECT_EQ(frames[2], level(kStereoFrame, 3));
    for (const auto& data : delivered.data()) {
        // Captured frames carry default metadata.
        EXPECT_EQ(data, wrtc::models::FrameData());
    }
}

TEST_F(AudioDeviceModuleTest, SpeakerPlaysMixedFramesInOrderAndSilenceWhenDry) {
    const auto description = device(false, "");
    AudioDeviceModule module(&description, false, &sink, backend);
    // If this were kept, the first play() below would return 500 in place of the mean.
    module.send_frames(batch({{1, level(kStereoFrame, 500)}}));  // before open: dropped
    module.open();
    ASSERT_TRUE(backend.opened);
    EXPECT_FALSE(backend.opened->capture);
    EXPECT_EQ(backend.opened->uid, "");  // the default device

    // Two sources in one send are mixed into one frame, (100 + 300) / 2 = 200 per sample. The next
    // send is a frame of its own and, with a single source, comes out unchanged.
    module.send_frames(batch({{1, level(kStereoFrame, 100)}, {2, level(kStereoFrame, 300)}}));
    module.send_frames(batch({{9, level(kStereoFrame, -40)}}));
    EXPECT_EQ(backend.play(), level(kStereoFrame, 200));  // the mean of both sources
    EXPECT_EQ(backend.play(), level(kStereoFrame, -40));
    // Both frames are used up, so the third buffer must be overwritten with zeros; any 0xee left
    // from play() would fail this.
    EXPECT_EQ(backend.play(), std::vector<uint8_t>(kStereoFrame, 0));
}

TEST_F(AudioDeviceModuleTest, ADeviceThatFailsEndsTheStreamAndDestructionStopsIt) {
    const auto description = device(true, "mic");
    Delivered delivered;
    auto module = std::make_unique<AudioDeviceModule>(&description, true, &sink, backend);
    delivered.attach(*module);
    module->open();
    // Without a stream here the null check at the end would prove nothing.
    ASSERT_NE(backend.stream, nullptr);
    // The device's failure reaches the reader as an end of stream, exactly once.
    backend.callbacks.failed("unplugged");
    EXPECT_EQ(delivered.ends(), 1);
    module.reset();
    EXPECT_EQ(backend.stream, nullptr);
}

TEST(PlayoutQueueTest, BoundedByDroppingTheOldest) {
    PlayoutQueue queue;
    // Each frame holds its own number. Three more than the limit are pushed, so 0, 1 and 2 are
    // dropped and 3 is the oldest left. The counter is 8 bits wide, so the loop ends only while
    // kMaxFrames is at most 252.
    for (uint8_t i = 0; i < PlayoutQueue::kMaxFrames + 3; ++i) {
        queue.push({i});
    }
    EXPECT_EQ(queue.size(), PlayoutQueue::kMaxFrames);
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.pull(), PlayoutQueue::Frame{3});
}

// The device against the call's clock: `pushes` frames arrive per `pulls` pulls of the device,
// for ten seconds, after `start` frames were already waiting.
struct DriftCase {
    int pushes;
    int pulls;
    // Frames queued before the first pull, the backlog the case begins with.
    int start;
    uint64_t minDropped;
    uint64_t maxDropped;
    // Upper bound for the frames still queued after the last pull.
    size_t maxSize;  // at the end
};

// A pull stands for 10 ms, so 1000 pulls are ten seconds. In step, a backlog of 8 would stay at 8
// for good; seven drops bring it to 1. At 101/100 there are 1010 pushes, and each of the ten
// surplus frames is either dropped or still queued at the end. At 100/101 there are 990 pushes
// plus the one waiting, so at least nine pulls find the queue empty.
TEST(PlayoutQueueTest, DriftIsCorrectedWithoutDroppingWhatIsNeeded) {
    const DriftCase cases[] = {
        // Clocks in step with no or a short backlog: nothing is dropped.
        {1, 1, 0, 0, 0, 0},
        {1, 1, 1, 0, 0, 1},
        // A standing backlog of 8: one frame a second goes until the target is reached.
        {1, 1, 8, 7, 7, 1},
        // Remote audio 1% fast: the growing backlog is trimmed about once a second.
        {101, 100, 0, 6, 10, 2},
        // The device 1% fast: the queue runs dry now and then; nothing is dropped.
        {100, 101, 1, 0, 0, 1},
    };
    for (const DriftCase& c : cases) {
        PlayoutQueue queue;
        // Wraps after 255, which does no harm because only counts are checked here, not contents.
        uint8_t next = 0;
        for (int i = 0; i < c.start; ++i) queue.push({next++});
        int credit = 0;
        for (int pull = 0; pull < 1000; ++pull) {
            // Whole-number credit keeps the ratio exact without rounding. At 101/100 each pull
            // brings one push and leaves one credit over, until the 100th pull has 200 and pushes
            // twice. At 100/101 the first pull has only 100 and pushes nothing.
            credit += c.pushes;
            while (credit >= c.pulls) {
                queue.push({next++});
                credit -= c.pulls;
            }
            queue.pull();
        }
        const std::string name = std::to_string(c.pushes) + "/" + std::to_string(c.pulls) +
                                 " from " + std::to_string(c.start);
        EXPECT_GE(queue.dropped(), c.minDropped) << name;
        EXPECT_LE(queue.dropped(), c.maxDropped) << name;
        EXPECT_LE(queue.size(), c.maxSize) << name;
    }
}

// ALSA itself, through a configuration that only this test reads.
class AlsaTest : public ::testing::Test {
protected:
    // Runs once for the suite. The directory comes first because the configuration text contains
    // the paths of the files in it.
    static void SetUpTestSuite() {
        dir = new io::testing::TempDir();
        tonePath = dir->path("tone.raw");
        speakerPath = dir->path("speaker.raw");
        std::vector<uint8_t> tone;
        // One second of a 440 Hz sine as raw 16-bit mono, low byte first: 48000 samples, 96000
        // bytes.
        for (int i = 0; i < static_cast<int>(kRate); ++i) {
            const auto sample = static_cast<int16_t>(
                std::lround(12000 * std::sin(2 * M_PI * 440 * i / static_cast<double>(kRate))));
            tone.push_back(static_cast<uint8_t>(sample & 0xff));
            tone.push_back(static_cast<uint8_t>((sample >> 8) & 0xff));
        }
        dir->write("tone.raw", tone);
        // None of these devices needs hardware, since the file devices sit on top of the null one.
        // "tone" captures from its infile and throws playback away, while "speaker" writes
        // playback to a file the test can read. The hints make the devices appear in listings,
        // with the description as their name.
        const std::string config =
            "pcm.null { type null hint { show on description \"Discard all samples\" } }\n"
            "pcm.tone { type file slave.pcm null file \"/dev/null\" infile \"" + tonePath +
            "\" format \"raw\" hint { show on description \"Test tone\" } }\n"
            "pcm.speaker { type file slave.pcm null file \"" + speakerPath +
            "\" format \"raw\" hint { show on description \"File speaker\" } }\n";
        const std::string configPath = dir->write("asound.conf", std::vector<uint8_t>(config.begin(), config.end()));
        // ALSA looks at this variable when it loads its configuration, so it has to be set before
        // a test lists or opens a device. It takes the place of the system's configuration, which
        // keeps the results independent of the machine's sound cards.
        setenv("ALSA_CONFIG_PATH", configPath.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("ALSA_CONFIG_PATH");
        delete dir;
        dir = nullptr;
    }

    // Static because the suite's set-up is static and its tests share one directory.
    static inline io::testing::TempDir* dir = nullptr;
    static inline std::string tonePath;
    static inline std::string speakerPath;
};

TEST_F(AlsaTest, ListsTheConfiguredDevicesBothWays) {
    const auto listed = MediaDevice::get_audio_devices();
    // Name and metadata must match in the same entry. Other listed devices are ignored.
    const auto has = [&](const std::string& name, bool microphone, const std::string& uid) {
        for (const auto& info : listed) {
            if (info.name == name && info.metadata == audio_device_metadata(microphone, uid)) {
                return true;
            }
        }
        return false;
    };
    for (const bool microphone : {true, false}) {
        EXPECT_TRUE(has("Discard all samples", microphone, "null")) << microphone;
        EXPECT_TRUE(has("Test tone", microphone, "tone")) << microphone;
        EXPECT_TRUE(has("File speaker", microphone, "speaker")) << microphone;
    }
}

TEST_F(AlsaTest, FileDeviceDeliversItsToneInTenMillisecondFramesAtThePace) {
    // The backend paces its device by this clock, and Delivered reads the same one, so the gaps
    // measured below are those of the pacing and not of the machine's load.
    FakePacingClock clock;
    AlsaAudioBackend backend(clock);
    AudioSink mono;
    const auto description = device(true, "tone", 1);
    // One channel, so the sink asks for 960-byte frames, matching the mono tone file.
    mono.set_config(description);
    Delivered delivered;
    AudioDeviceModule module(&description, true, &mono, backend);
    delivered.attach(module, &clock);
    module.open();
    constexpr size_t kFrames = 50;
    // The device keeps running after this, so more than 50 frames may be there; the checks use
    // just the first 50.
    ASSERT_TRUE(delivered.wait_for(kFrames));

    const auto frames = delivered.frames();
    const auto tone = io::testing::read_file(tonePath);
    for (size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(frames[i].size(), kMonoFrame);
        // Frame i must equal the file's bytes from i * 960 on, so a skipped, repeated or shifted
        // frame fails. Fifty frames cover 48000 bytes, half of the file, so its end is not
        // reached.
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), tone.begin() + i * kMonoFrame))
            << "frame " << i;
    }
    // One frame per 10 ms, within the 1% by which a device without a clock may run ahead.
    const auto times = delivered.times();
    for (size_t i = 1; i < kFrames; ++i) {
        const auto gap = times[i] - times[i - 1];
        // One percent off 10 ms is 9.9 ms; the lower bound leaves another 50 microseconds of
        // slack. No gap may be longer than 10 ms.
        EXPECT_GE(gap, std::chrono::microseconds(9850)) << i;
        EXPECT_LE(gap, std::chrono::microseconds(10000)) << i;
    }
}

TEST_F(AlsaTest, NullDeviceRecordsSilence) {
    FakePacingClock clock;
    AlsaAudioBackend backend(clock);
    const auto description = device(true, "null");
    AudioSink stereo;
    stereo.set_config(description);
    Delivered delivered;
    AudioDeviceModule module(&description, true, &stereo, backend);
    delivered.attach(module);
    module.open();
    ASSERT_TRUE(delivered.wait_for(5));
    for (const auto& frame : delivered.frames()) {
        EXPECT_EQ(frame, std::vector<uint8_t>(kStereoFrame, 0));
    }
}

TEST_F(AlsaTest, SpeakerWritesWhatItWasGivenAfterItsSilentStart) {
    // Holds the device at its sleeps until the test lets it go on, so frames are sent in step with
    // the device and the positions in the file are predictable.
    GatedClock clock;
    AlsaAudioBackend backend(clock);
    AudioSink stereo;
    const auto description = device(false, "speaker");
    stereo.set_config(description);
    auto module = std::make_unique<AudioDeviceModule>(&description, false, &stereo, backend);
    module->open();
    // Once the device sleeps, its silent start is behind it and the frames sent from here on come
    // after that silence.
    ASSERT_TRUE(clock.wait_for_sleeper());
    std::vector<std::vector<uint8_t>> given;
    for (int16_t i = 1; i <= 5; ++i) {
        std::vector<uint8_t> frame(kStereoFrame);
        // Each byte is its index times the frame number, modulo 256, so the five frames differ
        // from each other and a swapped or shifted one is noticed.
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = static_cast<uint8_t>(b * i);
        given.push_back(frame);
        module->send_frames(batch({{7, frame}}));
        // One frame is sent before each step, so the queue has something to play and no silence
        // gets between the frames.
        ASSERT_TRUE(clock.step());
    }
    // Lifts the gate first, so that the device is not left waiting for a step while the module is
    // destroyed.
    clock.open();
    // Ends the stream before the file is read, so the file is no longer being written.
    module.reset();

    const auto written = io::testing::read_file(speakerPath);
    // Three silent buffers and five given frames, 15360 bytes. More may follow, as the device can
    // go on playing after the last step.
    ASSERT_GE(written.size(), 8 * kStereoFrame);
    EXPECT_TRUE(std::all_of(written.begin(), written.begin() + 3 * kStereoFrame,
                            [](uint8_t b) { return b == 0; }));
    for (size_t i = 0; i < given.size(); ++i) {
        // The given frames start right behind the 5760 bytes of silence; the fifth, for example,
        // begins at 7 * 1920 = 13440.
        EXPECT_TRUE(std::equal(given[i].begin(), given[i].end(),
                               written.begin() + (3 + i) * kStereoFrame))
            << "frame " << i;
    }
}

TEST_F(AlsaTest, TheSourceFactoryMakesMicrophonesAndSpeakers) {
    AudioSink stereo;
    stereo.set_config(device(true, "null"));
    // Has to exist before the factory calls, whose info lines it collects.
    webrtc::LogCapture capture(webrtc::LS_INFO);
    const auto microphone = MediaSourceFactory::from_input(device(true, "null"), &stereo);
    EXPECT_NE(dynamic_cast<AudioDeviceModule*>(microphone.get()), nullptr);
    const auto speaker = MediaSourceFactory::from_audio_output(device(false, "null"), &stereo);
    EXPECT_NE(dynamic_cast<AudioDeviceModule*>(speaker.get()), nullptr);
    speaker->open();
    // Exactly one line per module in the order they were made; opening the speaker adds none.
    EXPECT_EQ(testing::lines_with(capture, "Using ALSA"),
              (std::vector<std::string>{"Using ALSA audio module for input",
                                        "Using ALSA audio module for output"}));
    try {
        // Speaker metadata given as an input: the factory call itself must throw, before anything
        // is opened.
        MediaSourceFactory::from_input(device(false, "null"), &stereo);
        ADD_FAILURE();
    } catch (const MediaDeviceError& e) {
        EXPECT_STREQ(e.what(), "Using microphone as speaker or vice versa");
    }
}

// A uid that was asked for by name must not fall back to some other device, in either direction.
TEST_F(AlsaTest, ANamedDeviceThatDoesNotExistIsAnError) {
    AlsaAudioBackend backend;
    for (const bool microphone : {true, false}) {
        const auto description = device(microphone, "no_such_device");
        AudioSink stereo;
        // The sink is configured so that open() gets past the frame size check and the error comes
        // from the device lookup.
        stereo.set_config(description);
        AudioDeviceModule module(&description, microphone, &stereo, backend);
        try {
            module.open();
            ADD_FAILURE() << "opened";
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), "Audio device not found");
        }
    }
}

} // namespace
} // namespace sonorix::media::devices
