/*
 * Exercises two sample-rate converters by pushing generated sines through them in 10 ms blocks,
 * joining the output and measuring its length, frequency, level and largest step between samples.
 * Resampler holds one rate pair and channel count, set by its constructor, Reset or ResetIfNeeded
 * before Push, and answers 0 or -1. RemixResampler takes both formats with each Convert call, can
 * also change the channel count, and answers with frames per channel or -1. Both carry state from
 * block to block, so one object serves a whole stream and each table case starts with a fresh one.
 */
#include <algorithm>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/remix_resampler.h"
#include "kit/audio/resampler.h"
#include "kit/audio/testing/tone.h"

namespace webrtc {
namespace {

TEST(ResamplerTest, SupportsExactlyTheListedRatiosInWholeKiloHertz) {
    // The expectations follow from rates cut to whole kilohertz: 44100 to 8000 counts as 44:8, or
    // 11:2, and passes, while 48000 to 44100 counts as 48:44, or 12:11, and does not. 999 Hz
    // becomes 0 kHz. The rows with 3 and 0 channels use ratios that pass elsewhere in the table,
    // so there the channel count is what gets refused.
    struct Case {
        int in, out;
        size_t channels;
        bool supported;
    } cases[] = {
        {48000, 48000, 1, true},   {16000, 48000, 1, true},  {32000, 48000, 2, true},
        {48000, 16000, 2, true},   {8000, 96000, 1, true},   {96000, 8000, 1, true},
        {48000, 96000, 1, true},   {48000, 32000, 1, true},  {44100, 8000, 1, true},
        {44100, 16000, 1, true},   {44100, 32000, 1, true},  {8000, 44100, 1, true},
        {16000, 44100, 1, true},   {32000, 44100, 1, true},  {44100, 22050, 1, true},
        {22050, 44100, 1, true},   {44100, 64000, 1, true},  {44100, 128000, 2, true},
        {48000, 44100, 1, false},  {44100, 48000, 1, false}, {16000, 24000, 3, false},
        {16000, 48000, 0, false},  {8000, 40000, 1, false},  {48000, 8000, 1, true},
        {12000, 16000, 1, false},  {999, 48000, 1, false},   {-16000, 48000, 1, false},
        {11025, 44100, 1, true},  {8000, 176400, 1, false}, {44100, 96000, 1, false},
    };
    for (const auto& c : cases) {
        Resampler resampler;
        EXPECT_EQ(resampler.Reset(c.in, c.out, c.channels), c.supported ? 0 : -1)
            << c.in << " -> " << c.out << " x" << c.channels;
        // The static query has to give the same answer as Reset, so callers can ask before they
        // own a resampler.
        EXPECT_EQ(Resampler::IsSupported(c.in, c.out, c.channels), c.supported);
    }
}

// Every block comes out whole, the first included, the tone keeps its frequency and level,
// and nothing is written past the given room.
TEST(ResamplerTest, ConvertsBlocksWholeAndKeepsTheTone) {
    struct Case {
        int in, out;
        size_t channels;
    } cases[] = {{16000, 48000, 1}, {48000, 16000, 2}, {32000, 48000, 2}, {8000, 48000, 1},
                 {48000, 24000, 1}, {48000, 48000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " x" << c.channels);
        Resampler resampler;
        // On a new object there is nothing to keep, so ResetIfNeeded must prepare it just as Reset
        // would.
        ASSERT_EQ(resampler.ResetIfNeeded(c.in, c.out, c.channels), 0);
        test::SineGenerator sine(1000, c.in);
        // Sizes passed to Push count samples of all channels: 10 ms of stereo at 48000 Hz is 480 *
        // 2 = 960.
        const size_t out_block = static_cast<size_t>(c.out / 100) * c.channels;
        std::vector<int16_t> all;
        for (int block = 0; block < 50; ++block) {
            const auto in = sine.Next(static_cast<size_t>(c.in / 100), c.channels);
            // The eight spare samples hold a marker of 23130, far above the tone's peak of 8000,
            // so a stray tone sample cannot pass for it. Push is told only about out_block.
            std::vector<int16_t> out(out_block + 8, 0x5a5a);
            size_t written = 0;
            ASSERT_EQ(resampler.Push(in.data(), in.size(), out.data(), out_block, written), 0);
            ASSERT_EQ(written, out_block);
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(out_block), out.end(),
                                    [](int16_t s) { return s == 0x5a5a; }));
            all.insert(all.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(written));
        }
        for (size_t ch = 0; ch < c.channels; ++ch) {
            const auto mono = test::Channel(all, c.channels, ch);
            // Drops the first fifth, 10 of the 50 blocks or 100 ms, so that the filter's start-up
            // does not disturb the measurements.
            const auto steady = std::span<const int16_t>(mono).subspan(mono.size() / 5);
            EXPECT_NEAR(*test::EstimateFrequency(steady, c.out), 1000, 2);
            // A sine of amplitude 8000 has an RMS of 8000 / sqrt(2), about 5657.
            EXPECT_NEAR(test::Rms(steady), 8000 / std::sqrt(2), 400);
            // No click at the block seams: a 1 kHz tone moves at most this much per sample.
            EXPECT_LT(test::MaxStep(steady), 8000 * 2 * 3.1416 * 1000 / c.out * 1.2);
        }
    }
}

TEST(ResamplerTest, CutsOutputAtTheRoomGiven) {
    Resampler resampler(16000, 48000, 2);
    // 160 stereo frames would become 960 samples at 48000 Hz, far more than the 100 offered. Push
    // still succeeds, reports what it wrote and leaves the sample after the room alone.
    std::vector<int16_t> in(320, 1000), out(101, 0x5a5a);
    size_t written = 0;
    ASSERT_EQ(resampler.Push(in.data(), in.size(), out.data(), 100, written), 0);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(out[100], 0x5a5a);
}

TEST(ResamplerTest, RefusesPushWhenUnpreparedOrOnPartialFrames) {
    Resampler resampler;
    std::vector<int16_t> in(320), out(960);
    // Starts at a value other than zero to show that a failing Push clears it.
    size_t written = 7;
    EXPECT_EQ(resampler.Push(in.data(), in.size(), out.data(), out.size(), written), -1);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(resampler.Reset(16000, 48000, 2), 0);
    // 319 samples leave the last stereo frame without its second channel.
    EXPECT_EQ(resampler.Push(in.data(), 319, out.data(), out.size(), written), -1);
    // A refused reset leaves it unprepared.
    ASSERT_EQ(resampler.Reset(48000, 44100, 2), -1);
    EXPECT_EQ(resampler.Push(in.data(), in.size(), out.data(), out.size(), written), -1);
    // Asking again for the format just refused must fail again; it must not count as unchanged and
    // return 0.
    EXPECT_EQ(resampler.ResetIfNeeded(48000, 44100, 2), -1);
}

// ResetIfNeeded keeps the filter state while the rates in whole kHz and the channel count stay
// the same (44100 and 44000 are both 44 kHz); a real change starts over.
TEST(ResamplerTest, ResetIfNeededKeepsStateUnlessTheKiloHertzChange) {
    // Converts one 10 ms block per rate pair with a single resampler and returns the joined
    // output. The tone is generated at 16000 Hz whatever input rate is named, so runs differ only
    // through what the resampler does with the rates.
    auto run = [](const std::vector<std::pair<int, int>>& rates_per_block) {
        Resampler resampler;
        test::SineGenerator sine(700, 16000);
        std::vector<int16_t> all;
        for (const auto& [in, out] : rates_per_block) {
            EXPECT_EQ(resampler.ResetIfNeeded(in, out, 1), 0);
            const auto block = sine.Next(160);
            // Each block adds 480 samples, including zeros where the output rate leaves room
            // unfilled, so that all runs have equal length.
            std::vector<int16_t> converted(480);
            size_t written = 0;
            EXPECT_EQ(resampler.Push(block.data(), block.size(), converted.data(), 480, written),
                      0);
            all.insert(all.end(), converted.begin(), converted.end());
        }
        return all;
    };
    const auto steady = run({{16000, 48000}, {16000, 48000}, {16000, 48000}});
    // 16999 and 48999 cut down to 16 and 48 kHz, so no reset happens and the output matches to the
    // sample.
    EXPECT_EQ(run({{16000, 48000}, {16999, 48000}, {16000, 48999}}), steady);
    EXPECT_NE(run({{16000, 48000}, {16000, 32000}, {16000, 48000}}), steady);
}

TEST(RemixResamplerTest, EveryBlockIsExactlyItsShareAtTheOutputRate) {
    struct Case {
        int in_rate;
        size_t in_channels;
        int out_rate;
        size_t out_channels;
    } cases[] = {
        {44100, 1, 48000, 1}, {44100, 2, 48000, 2}, {8000, 1, 48000, 2},  {16000, 2, 48000, 1},
        {24000, 1, 48000, 1}, {32000, 2, 48000, 2}, {48000, 2, 96000, 2}, {48000, 1, 48000, 1},
        {96000, 2, 48000, 1}, {22050, 1, 48000, 1}, {11025, 2, 16000, 1}, {48000, 6, 48000, 2},
        {44100, 4, 48000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_rate << "x" << c.in_channels << " -> "
                                        << c.out_rate << "x" << c.out_channels);
        // This converter also takes pairs that Resampler refuses, such as 44100 to 48000.
        RemixResampler converter;
        test::SineGenerator sine(440, c.in_rate);
        // 10 ms, or the whole samples of it (220 at 22050 Hz): the output follows the input's
        // exact duration, so those blocks alternate around their share.
        const size_t in_block = static_cast<size_t>(c.in_rate / 100);
        uint64_t in_total = 0;
        std::vector<int16_t> all;
        for (int block = 0; block < 100; ++block) {
            const auto in = sine.Next(in_block, c.in_channels);
            // The share is the output due for all input so far, rounded down, less the frames
            // already received, so rounding never builds up. At 22050 Hz the first 220 frames are
            // worth 478.9 and give 478; after 440 frames 957 are due, so the second block gives
            // 479.
            const uint64_t due = (in_total + in_block) * static_cast<uint64_t>(c.out_rate) /
                                     static_cast<uint64_t>(c.in_rate) -
                                 all.size() / c.out_channels;
            in_total += in_block;
            std::vector<int16_t> out(static_cast<size_t>(c.out_rate / 100 + 1) * c.out_channels);
            const int n = converter.Convert(in.data(), in_block, c.in_rate, c.in_channels,
                                            c.out_rate, c.out_channels, out.data(), out.size());
            ASSERT_EQ(n, static_cast<int>(due));
            // When 10 ms is a whole number of input frames, the share is exact from the first
            // block on: 441 frames at 44100 Hz give 480 at 48000 Hz.
            if (c.in_rate % 100 == 0) {
                ASSERT_EQ(n, c.out_rate / 100);
            }
            all.insert(all.end(), out.begin(), out.begin() + n * static_cast<int>(c.out_channels));
        }
        for (size_t ch = 0; ch < c.out_channels; ++ch) {
            const auto mono = test::Channel(all, c.out_channels, ch);
            const auto steady = std::span<const int16_t>(mono).subspan(mono.size() / 10);
            EXPECT_NEAR(*test::EstimateFrequency(steady, c.out_rate), 440, 0.5);
            // Mixing averages channels instead of summing them, so the expected level is the same
            // for every channel count.
            EXPECT_NEAR(test::Rms(steady), 8000 / std::sqrt(2), 300);
            // The steepest slope of the tone, about 461 per sample at 48000 Hz, with a fifth
            // added: 553. A jump between blocks would exceed it.
            EXPECT_LT(test::MaxStep(steady), 8000 * 2 * 3.1416 * 440 / c.out_rate * 1.2);
        }
    }
}

TEST(RemixResamplerTest, MixesChannelsAsDocumented) {
    // One frame of six channels and one of two, at the same rate so nothing else changes.
    const std::vector<int16_t> six = {600, -300, 300, 900, 0, 300};
    const std::vector<int16_t> two = {-3, 0};
    RemixResampler converter;
    int16_t out[2];
    ASSERT_EQ(converter.Convert(six.data(), 1, 48000, 6, 48000, 2, out, 2), 1);
    // With more than two inputs, channels 0, 2 and 4 are averaged into the left output and 1, 3
    // and 5 into the right.
    EXPECT_EQ(out[0], (600 + 300 + 0) / 3);
    EXPECT_EQ(out[1], (-300 + 900 + 300) / 3);
    ASSERT_EQ(converter.Convert(six.data(), 1, 48000, 6, 48000, 1, out, 2), 1);
    EXPECT_EQ(out[0], 1800 / 6);
    ASSERT_EQ(converter.Convert(two.data(), 1, 48000, 2, 48000, 1, out, 2), 1);
    EXPECT_EQ(out[0], -1);  // truncated toward zero
    const int16_t mono = 1234;
    ASSERT_EQ(converter.Convert(&mono, 1, 48000, 1, 48000, 2, out, 2), 1);
    EXPECT_EQ(out[0], 1234);
    EXPECT_EQ(out[1], 1234);
}

TEST(RemixResamplerTest, RefusesUnsupportedFormatsAndSmallOutputs) {
    RemixResampler converter;
    // Room for 480 frames of nine channels in and 960 frames of three out, so the refused channel
    // counts are not a matter of buffer size.
    std::vector<int16_t> in(480 * 9), out(960 * 3);
    EXPECT_EQ(converter.Convert(in.data(), 480, 48000, 9, 48000, 2, out.data(), out.size()), -1);
    EXPECT_EQ(converter.Convert(in.data(), 480, 48000, 2, 48000, 3, out.data(), out.size()), -1);
    EXPECT_EQ(converter.Convert(in.data(), 480, 0, 2, 48000, 2, out.data(), out.size()), -1);
    EXPECT_EQ(converter.Convert(in.data(), 480, 48000, 2, 500000, 2, out.data(), out.size()), -1);
    // Doubling the rate gives 960 stereo frames, or 1920 samples. One sample less is refused
    // outright, where Resampler::Push would cut the output. The result counts frames, hence 960.
    EXPECT_EQ(converter.Convert(in.data(), 480, 48000, 1, 96000, 2, out.data(), 1919), -1);
    EXPECT_EQ(converter.Convert(in.data(), 480, 48000, 1, 96000, 2, out.data(), 1920), 960);
}

TEST(RemixResamplerTest, ConvertsFrames) {
    RemixResampler converter;
    test::SineGenerator sine(440, 16000);
    AudioFrame in, out;
    const auto samples = sine.Next(160, 2);
    in.UpdateFrame(1234, samples.data(), 160, 16000, 2);
    ASSERT_TRUE(converter.Convert(in, 48000, 1, &out));
    EXPECT_EQ(out.samples_per_channel_, 480u);
    EXPECT_EQ(out.num_channels_, 1u);
    EXPECT_EQ(out.sample_rate_hz_, 48000);
    // The timestamp is carried over as it was, not rescaled to the new rate.
    EXPECT_EQ(out.timestamp_, 1234u);
    EXPECT_FALSE(out.muted());
}

}  // namespace
}  // namespace webrtc
