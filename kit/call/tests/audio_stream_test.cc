// Audio send stream -> simulated network -> audio receive stream, on the kit's fake clock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/testing/tone.h"
#include "kit/call/tests/audio_stream_test_support.h"

namespace webrtc::test {
namespace {

constexpr int kBurstMs = 300;
constexpr int kGapMs = 200;
constexpr int kRampMs = 5;

// 440 Hz in bursts of 300 ms every 500 ms (after 200 ms of silence), with 5 ms raised-cosine
// edges.
class BurstSource {
public:
    explicit BurstSource(int rate) : rate_(rate) {}

    std::vector<int16_t> Next(size_t samples, size_t channels) {
        std::vector<int16_t> out(samples * channels);
        for (size_t i = 0; i < samples; ++i, ++t_) {
            const double ms = 1000.0 * static_cast<double>(t_) / rate_;
            // Each period starts with the gap, so every burst has silence before it.
            const double in_burst = std::fmod(ms, kBurstMs + kGapMs) - kGapMs;
            double gain = 0;
            if (in_burst >= 0) {
                const double edge = std::min(in_burst, kBurstMs - in_burst) / kRampMs;
                gain = edge >= 1 ? 1 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge);
            }
            const double phase = 2 * std::numbers::pi * 440 * static_cast<double>(t_) / rate_;
            const auto v = static_cast<int16_t>(std::lround(8000 * gain * std::sin(phase)));
            for (size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
        return out;
    }

private:
    int rate_;
    size_t t_ = 0;
};

struct Burst {
    double start_ms;
    double end_ms;
};

// Bursts of sound in 48 kHz audio: edges where the 1 ms peak envelope crosses 2000 after (or
// before) at least 100 ms below 300.
std::vector<Burst> FindBursts(std::span<const int16_t> audio) {
    std::vector<int> envelope;
    for (size_t i = 0; i + 48 <= audio.size(); i += 48) {
        int peak = 0;
        for (size_t k = i; k < i + 48; ++k) peak = std::max(peak, std::abs(int{audio[k]}));
        envelope.push_back(peak);
    }
    std::vector<Burst> bursts;
    int quiet = 0;             // blocks below 300 in a row, up to now
    int quiet_before = 0;      // the length of the last such run that has ended
    bool in_burst = false;
    double start = 0, last_loud = 0;
    for (size_t ms = 0; ms < envelope.size(); ++ms) {
        if (envelope[ms] < 300) {
            ++quiet;
            if (in_burst && quiet == 100) {
                bursts.push_back({start, last_loud});
                in_burst = false;
            }
            continue;
        }
        if (quiet > 0) quiet_before = quiet;
        quiet = 0;
        if (envelope[ms] > 2000) {
            if (!in_burst && quiet_before >= 100) {
                in_burst = true;
                start = static_cast<double>(ms);
            }
            last_loud = static_cast<double>(ms);
        }
    }
    return bursts;
}

AudioReceiveStream::Config ReceiveConfig() {
    AudioReceiveStream::Config config;
    config.jitter_buffer_min_delay_ms = 50;
    config.jitter_buffer_fast_accelerate = true;
    return config;
}

struct NetworkCase {
    const char* name;
    double loss;
    double burst_length;
    int jitter_ms;
};

// A 440 Hz tone captured at 44.1 kHz stereo goes out as 60 ms Opus packets with FEC (as the
// channels configure it), crosses the network, and plays through the jitter buffer (50 ms
// minimum, fast accelerate), the mixer and the device transport. Every pull gives exactly one
// frame to the raw sink. Each burst of the tone comes out once, at 440 Hz and about its own
// length (nothing dropped or played twice), after a bounded delay. Loss cuts into some bursts
// (a lost first packet delays the onset, concealment is not the tone), so there most, not all,
// bursts must be perfect. The measured delays (onset to onset) are printed per case; they were:
//   clean                                        128 ms every burst
//   jitter 0-80 ms, reordering                   162 ms every burst
//   5% loss, jitter 0-40 ms, reordering          median 133 ms, max 227 ms (a lost onset)
//   20% loss, jitter 0-80 ms, reordering         median 159 ms, max 312 ms
//   5% loss in bursts of 3, jitter 0-80 ms       median 159 ms, max 214 ms
TEST(AudioStreamTest, ToneCrossesLossyJitteryNetworkIntact) {
    const NetworkCase cases[] = {
        {"clean", 0, 1, 0},
        {"jitter 0-80 ms, reordering", 0, 1, 80},
        {"5% loss, jitter 0-40 ms, reordering", 0.05, 1, 40},
        {"20% loss, jitter 0-80 ms, reordering", 0.20, 1, 80},
        {"5% loss in bursts of 3, jitter 0-80 ms, reordering", 0.05, 3, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkConfig forward{.delay = TimeDelta::Millis(20),
                                 .jitter = TimeDelta::Millis(c.jitter_ms),
                                 .allow_reordering = c.jitter_ms > 0,
                                 .loss = c.loss,
                                 .mean_burst_length = c.burst_length};
        AudioSendStream::Config send_config;
        send_config.extensions = {{RtpExtension::kAudioLevelUri, 1},
                                  {RtpExtension::kTransportSequenceNumberUri, 3}};
        send_config.codec = {.num_channels = 1, .frame_size_ms = 60, .fec = true};
        AudioLink link(forward, {.delay = TimeDelta::Millis(20)}, 42, send_config,
                       ReceiveConfig());
        link.send->Start();
        BurstSource source(44100);
        BurstSource reference(48000);
        std::vector<int16_t> sent;
        link.network.AddPeriodic(TimeDelta::Millis(10), [&] {
            auto frame = std::make_unique<AudioFrame>();
            const auto pcm = source.Next(441, 2);
            frame->UpdateFrame(0, pcm.data(), 441, 44100, 2);
            link.send->SendAudioData(std::move(frame));
            const auto ideal = reference.Next(480, 1);
            sent.insert(sent.end(), ideal.begin(), ideal.end());
        });
        link.network.AddPeriodic(TimeDelta::Millis(10), [&] { link.Pull(); });
        link.network.RunFor(TimeDelta::Seconds(12));

        EXPECT_EQ(link.pulls, 1201);
        EXPECT_EQ(link.sink.frames, link.pulls);
        ASSERT_EQ(link.sink.samples.size(), static_cast<size_t>(link.pulls) * 480);

        const auto in = FindBursts(sent);
        const auto out = FindBursts(link.sink.samples);
        // The 24th burst is still sounding when the run ends, so it is not counted.
        ASSERT_EQ(in.size(), 23u);
        EXPECT_EQ(out.size(), in.size());
        std::vector<double> delays;
        int wrong_length = 0, wrong_pitch = 0;
        double worst_pitch = 0;
        for (const Burst& b : out) {
            const auto source_burst = std::find_if(
                in.rbegin(), in.rend(), [&](const Burst& s) { return s.start_ms <= b.start_ms; });
            ASSERT_NE(source_burst, in.rend());
            delays.push_back(b.start_ms - source_burst->start_ms);
            const double length = b.end_ms - b.start_ms;
            const double expected = source_burst->end_ms - source_burst->start_ms;
            // A jitter buffer stretch moves an edge by a pitch period or a few.
            if (std::abs(length - expected) > (c.jitter_ms > 0 ? 45 : 5)) ++wrong_length;
            const size_t from = static_cast<size_t>(std::max(0.0, b.start_ms + 50)) * 48;
            const double frequency = DominantFrequency(
                std::span<const int16_t>(link.sink.samples).subspan(from, 200 * 48), 48000, 100,
                2000);
            if (std::abs(frequency - 440) > 3) ++wrong_pitch;
            worst_pitch = std::max(worst_pitch, std::abs(frequency - 440));
        }
        std::sort(delays.begin(), delays.end());
        const double median = delays[delays.size() / 2];
        const double max = delays.back();
        std::printf("[ delay    ] %s: %zu bursts, delay median %.0f ms, max %.0f ms\n", c.name,
                    out.size(), median, max);
        // Packetizing (up to 60 ms), the network (20 ms plus jitter), the buffer's target (50
        // ms or the jitter plus 10 ms) and the codec's look-ahead; a lost first packet or two
        // of a burst add their duration.
        const double nominal = 60 + 20 + c.jitter_ms + std::max(50, c.jitter_ms + 10) + 10;
        EXPECT_LE(median, nominal);
        EXPECT_LE(max, nominal + (c.loss > 0 ? 2 * 60 : 0));
        EXPECT_GE(delays.front(), 20 + 50);
        const int allowed = c.loss > 0 ? static_cast<int>(out.size()) / 5 : 0;
        EXPECT_LE(wrong_length, allowed) << "bursts of the wrong length";
        EXPECT_LE(wrong_pitch, allowed) << "bursts off 440 Hz";
        EXPECT_LT(worst_pitch, c.loss > 0 ? 10 : 1);

        // The receiver's reports reached the sender: it protects against the loss it sees and
        // knows the round trip.
        const auto sender = link.send->GetStats();
        ASSERT_TRUE(sender.rtt.has_value());
        EXPECT_GE(sender.rtt->ms(), 40);
        EXPECT_LE(sender.rtt->ms(), 40 + c.jitter_ms + 5);
        EXPECT_NEAR(sender.packet_loss_percent, c.loss * 100, c.loss > 0 ? 12 : 0);
        const auto receiver = link.receive->GetStats();
        EXPECT_NEAR(static_cast<double>(receiver.packets_lost),
                    static_cast<double>(link.network.a_to_b().stats().lost), 3);
        EXPECT_EQ(receiver.packets_ignored, 0u);
    }
}

}  // namespace
}  // namespace webrtc::test
