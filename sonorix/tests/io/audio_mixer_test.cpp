/*
 * Checks how 16-bit little-endian frames, one per SSRC, are mixed into a single frame: each sample
 * position becomes the sum of the sources divided by their number, with the fraction dropped. Four
 * of the tests fill an AudioFrames map, call mix_audio_frames with the output size in bytes and
 * read the result back through sample(). The last one goes through send_frames() of a mixer
 * instead, where the sink gives the size and on_data() receives the mix.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io/audio_mixer.hpp"
#include "io_test_support.hpp"

namespace sonorix::io {
namespace {

using testing::TestSink;

// One source's frame: every sample set to the given value, little-endian.
std::pair<std::unique_ptr<uint8_t[]>, size_t> constant_frame(int16_t value, size_t bytes) {
    auto data = std::make_unique<uint8_t[]>(bytes);
    // With an odd size the last byte keeps the zero that make_unique gave it.
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        const auto bits = static_cast<uint16_t>(value);
        data[i] = static_cast<uint8_t>(bits & 0xff);
        data[i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return {std::move(data), bytes};
}

int16_t sample(const FrameBuffer& frame, size_t index) {
    // The bytes are joined as an int, and the cast to 16 bits brings the sign back: 0xfd and 0xff
    // make 0xfffd, which is -3.
    return static_cast<int16_t>(frame[2 * index] | frame[2 * index + 1] << 8);
}

TEST(AudioMixer, AveragesTheSourcesSampleBySample) {
    struct Case {
        std::vector<int16_t> sources;
        int16_t mixed;
    };
    // The sum needs more than 16 bits, and the division rounds toward zero: 32767 + 32767 = 65534
    // gives 32767, 997 / 2 gives 498, and -7 / 2 gives -3, where a shift would give -4.
    const Case cases[] = {
        {{1234}, 1234},
        {{-32768}, -32768},
        {{1000, -3}, 498},
        {{32767, 32767}, 32767},
        {{-32768, -32768}, -32768},
        {{-1, -1, 0}, 0},
        {{-7, 0}, -3},
        {{32767, 0}, 16383},
        {{100, 200, 300, 400}, 250},
    };
    constexpr size_t kFrame = 960;
    for (const auto& c : cases) {
        AudioFrames frames;
        uint32_t ssrc = 1;
        for (int16_t value : c.sources) {
            frames.emplace(ssrc++, constant_frame(value, kFrame));
        }
        const FrameBuffer mixed = mix_audio_frames(frames, kFrame);
        ASSERT_EQ(mixed.size(), kFrame);
        for (size_t k = 0; k < kFrame / 2; ++k) {
            ASSERT_EQ(sample(mixed, k), c.mixed) << "sources " << c.sources.size() << " sample " << k;
        }
    }
}

TEST(AudioMixer, MixesEachSamplePositionOnItsOwn) {
    constexpr size_t kFrame = 8;
    AudioFrames frames;
    auto a = constant_frame(0, kFrame);
    auto b = constant_frame(0, kFrame);
    const int16_t left[] = {10, -20, 30, 32767};
    const int16_t right[] = {20, -40, -30, 32767};
    for (size_t k = 0; k < 4; ++k) {
        std::memcpy(a.first.get() + 2 * k, &left[k], 2);
        std::memcpy(b.first.get() + 2 * k, &right[k], 2);
    }
    frames.emplace(7, std::move(a));
    frames.emplace(9, std::move(b));
    const FrameBuffer mixed = mix_audio_frames(frames, kFrame);
    EXPECT_EQ(sample(mixed, 0), 15);
    EXPECT_EQ(sample(mixed, 1), -30);
    EXPECT_EQ(sample(mixed, 2), 0);
    EXPECT_EQ(sample(mixed, 3), 32767);
}

TEST(AudioMixer, NoSourceGivesSilence) {
    const FrameBuffer mixed = mix_audio_frames({}, 1920);
    EXPECT_EQ(mixed, FrameBuffer(1920, 0));
}

TEST(AudioMixer, ShortEntryIsReadOnlyAsFarAsItReaches) {
    AudioFrames frames;
    frames.emplace(1, constant_frame(100, 8));
    frames.emplace(2, constant_frame(300, 4)); // two samples instead of four
    const FrameBuffer mixed = mix_audio_frames(frames, 8);
    EXPECT_EQ(sample(mixed, 0), 200);
    EXPECT_EQ(sample(mixed, 1), 200);
    // The divisor stays the number of entries, so a source counts as silence past its end: (100 +
    // 300) / 2 = 200 before it, 100 / 2 = 50 after it.
    EXPECT_EQ(sample(mixed, 2), 50);
    EXPECT_EQ(sample(mixed, 3), 50);
}

class RecordingMixer : public AudioMixer {
public:
    // BaseIO is a virtual base, so the most derived class has to pass it the sink itself.
    explicit RecordingMixer(media::BaseSink* sink) : BaseIO(sink), AudioMixer(sink) {}
    void open() override {}
    void on_data(FrameBuffer frame) override { frames.push_back(std::move(frame)); }
    void detach_sink() { sink = nullptr; }
    std::vector<FrameBuffer> frames;
};

TEST(AudioMixer, SendFramesHandsOneFrameOfTheSinkSize) {
    TestSink sink(1920, testing::kAudioFrameTime);
    RecordingMixer mixer(&sink);
    AudioFrames frames;
    frames.emplace(5, constant_frame(-400, 1920));
    mixer.send_frames(frames);
    // An empty map still produces a frame, one of silence.
    mixer.send_frames({});
    ASSERT_EQ(mixer.frames.size(), 2u);
    EXPECT_EQ(mixer.frames[0].size(), 1920u);
    EXPECT_EQ(sample(mixer.frames[0], 959), -400);
    EXPECT_EQ(mixer.frames[1], FrameBuffer(1920, 0));

    // With no sink to size the frame, send_frames() hands nothing on, so the count stays at two.
    mixer.detach_sink();
    mixer.send_frames(frames);
    EXPECT_EQ(mixer.frames.size(), 2u);
}

} // namespace
} // namespace sonorix::io
