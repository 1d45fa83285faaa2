/*
 * Checks TimeStretch on pure tones and silence. BestLag picks a lag, Shorten and Lengthen apply
 * it, and the result is tested for length, pitch and the largest step between samples, which would
 * reveal an audible seam.
 */
#include "kit/audio/time_stretch.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/testing/tone.h"

namespace webrtc {
namespace {

constexpr int kStretchRate = 48000;
constexpr double kPeriod = kStretchRate / 440.0;
// The largest step a 440 Hz tone of amplitude 8000 makes between samples, with some room.
constexpr double kStretchToneStep = 8000 * 2 * 3.14159265 * 440 / kStretchRate * 1.15;

// Returns how many samples `lag` is from the nearest whole number of periods. Six periods are
// 654.5 samples, so a lag of 655 gives about 0.45.
double DistanceToPeriodMultiple(size_t lag) {
    const double periods = static_cast<double>(lag) / kPeriod;
    return std::abs(periods - std::round(periods)) * kPeriod;
}

// For a tone, the chosen lag is a whole number of periods (the longest that fits), and the
// shortened or lengthened audio is the same tone without a seam.
TEST(TimeStretchTest, CutsAndRepeatsWholePeriodsOfATone) {
    for (size_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        TimeStretch stretch(kStretchRate, channels);
        test::SineGenerator sine(440, kStretchRate);
        const auto audio = sine.Next(2400, channels);
        const size_t lag = stretch.BestLag(audio, 120, 720);
        EXPECT_LT(DistanceToPeriodMultiple(lag), 1.5) << lag;
        // The last period before 720 must be used: six periods (654.5) pass, five (545.5) would
        // not.
        EXPECT_GT(lag, 720 - kPeriod);

        // Shorten works in place, so it gets a copy and Lengthen still sees the original.
        auto shortened = audio;
        const size_t short_length = stretch.Shorten(shortened, lag);
        ASSERT_EQ(short_length, audio.size() - lag * channels);
        // Shorten only returns the new length; what lies behind it is left over and must be
        // dropped.
        shortened.resize(short_length);
        std::vector<int16_t> lengthened(audio.size() + lag * channels);
        ASSERT_EQ(stretch.Lengthen(audio, lag, lengthened), lengthened.size());
        for (const auto* result : {&shortened, &lengthened}) {
            for (size_t c = 0; c < channels; ++c) {
                const auto mono = test::Channel(*result, channels, c);
                EXPECT_LT(test::MaxStep(mono), kStretchToneStep);
                EXPECT_NEAR(*test::EstimateFrequency(mono, kStretchRate), 440, 2);
            }
        }
    }
}

TEST(TimeStretchTest, TakesTheLongestLagInSilence) {
    TimeStretch stretch(kStretchRate, 1);
    std::vector<int16_t> silence(2000, 0);
    // Silence scores 1.0 at every lag, so the preference for long lags decides.
    EXPECT_EQ(stretch.BestLag(silence, 120, 700), 700u);
}

TEST(TimeStretchTest, WorksAtEveryOpusRate) {
    // The first three rates are searched at full resolution; 24000 Hz is halved first and then
    // refined.
    for (int rate : {8000, 12000, 16000, 24000}) {
        TimeStretch stretch(rate, 1);
        test::SineGenerator sine(300, rate);
        auto audio = sine.Next(static_cast<size_t>(rate / 10));
        // Lags run from 2.5 to 10 ms, and a 300 Hz period is 3.33 ms, so up to three periods fit.
        const size_t max_lag = static_cast<size_t>(rate / 100);
        const size_t lag = stretch.BestLag(audio, static_cast<size_t>(rate / 400), max_lag);
        const double period = rate / 300.0;
        const double periods = lag / period;
        EXPECT_LT(std::abs(periods - std::round(periods)) * period, 1.5) << rate;
        const size_t length = stretch.Shorten(audio, lag);
        audio.resize(length);
        EXPECT_LT(test::MaxStep(audio), 8000 * 2 * 3.1416 * 300 / rate * 1.2) << rate;
    }
}

}  // namespace
}  // namespace webrtc
