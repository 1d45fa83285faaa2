#include "kit/audio/audio_jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/audio_encoder_opus.h"
#include "kit/audio/testing/tone.h"

namespace webrtc {
namespace {

constexpr int kJitterRate = 48000;
constexpr size_t kFrame = 480;
// The largest step between samples of a 440 Hz tone of amplitude 8000, with some room: a
// seam, a doubled or a missing stretch shows as a larger step.
constexpr int kJitterToneStep = static_cast<int>(8000 * 2 * 3.14159265 * 440 / kJitterRate * 1.3);
// Sequence numbers and timestamps start just below their wrap.
constexpr uint16_t kFirstSequenceNumber = 65500;
constexpr uint32_t kFirstTimestamp = 0xffff0000;

struct Network {
    int delay_ms = 20;
    int jitter_ms = 0;  // each packet is late by a uniform 0..jitter_ms more
    bool reorder = false;
    double loss = 0;
    // Packets sent in [stall_at_ms, stall_at_ms + stall_ms) arrive together at its end.
    int stall_at_ms = -1;
    int stall_ms = 0;
    // The sender goes quiet in [pause_at_ms, pause_at_ms + pause_ms).
    int pause_at_ms = -1;
    int pause_ms = 0;
    uint32_t seed = 1;
};

struct Outcome {
    std::vector<int16_t> output;  // first channel
    // After each pull; the run goes on 300 ms past the sender's end, which the buffer sees as
    // an underrun: at_end() is the state when the sender stopped.
    std::vector<AudioJitterBufferStats> after_pull;
    int duration_ms = 0;
    const AudioJitterBufferStats& at_end() const {
        return after_pull[static_cast<size_t>(duration_ms / 10)];
    }
    int lost = 0;
    int first_arrival_ms = -1;
};

Outcome Simulate(AudioJitterBuffer& buffer, const AudioEncoderOpusConfig& encoder_config,
                 const Network& network, int duration_ms, bool voice = false, int tail_ms = 300) {
    auto encoder = AudioEncoderOpus::Create(encoder_config);
    test::SineGenerator sine(440, kJitterRate);
    test::VoiceLikeGenerator voice_source(kJitterRate);
    std::mt19937 random(network.seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const int ptime = encoder_config.frame_size_ms;
    const size_t channels = static_cast<size_t>(encoder_config.num_channels);

    struct InFlight {
        int arrival_ms;
        uint16_t sequence_number;
        uint32_t timestamp;
        std::vector<uint8_t> payload;
    };
    std::vector<InFlight> in_flight;
    Outcome outcome;
    outcome.duration_ms = duration_ms;
    int last_arrival = 0;
    for (int i = 0; (i + 1) * ptime <= duration_ms; ++i) {
        const auto pcm = voice ? voice_source.Next(encoder->samples_per_frame(), channels)
                               : sine.Next(encoder->samples_per_frame(), channels);
        std::vector<uint8_t> payload;
        EXPECT_TRUE(encoder->Encode(pcm, &payload));
        const int sent = (i + 1) * ptime;
        if (sent > network.pause_at_ms && sent <= network.pause_at_ms + network.pause_ms) {
            continue;
        }
        if (unit(random) < network.loss) {
            ++outcome.lost;
            continue;
        }
        int arrival =
            sent + network.delay_ms + static_cast<int>(unit(random) * (network.jitter_ms + 1));
        if (sent >= network.stall_at_ms && sent < network.stall_at_ms + network.stall_ms) {
            arrival = std::max(arrival, network.stall_at_ms + network.stall_ms + network.delay_ms);
        }
        if (!network.reorder) arrival = std::max(arrival, last_arrival);
        last_arrival = arrival;
        in_flight.push_back({arrival, static_cast<uint16_t>(kFirstSequenceNumber + i),
                             kFirstTimestamp + static_cast<uint32_t>(i * ptime * 48), payload});
    }
    std::stable_sort(in_flight.begin(), in_flight.end(),
                     [](const auto& a, const auto& b) { return a.arrival_ms < b.arrival_ms; });
    if (!in_flight.empty()) outcome.first_arrival_ms = in_flight.front().arrival_ms;

    AudioFrame frame;
    size_t next = 0;
    for (int now = 0; now <= duration_ms + tail_ms; ++now) {
        for (; next < in_flight.size() && in_flight[next].arrival_ms <= now; ++next) {
            const auto& p = in_flight[next];
            buffer.InsertPacket(p.sequence_number, p.timestamp, p.payload, Timestamp::Millis(now));
        }
        if (now % 10 != 0) continue;
        buffer.GetAudio(Timestamp::Millis(now), &frame);
        EXPECT_EQ(frame.samples_per_channel_, kFrame);
        EXPECT_EQ(frame.num_channels_, channels);
        EXPECT_EQ(frame.sample_rate_hz_, kJitterRate);
        const auto mono = test::Channel(frame.samples(), channels, 0);
        outcome.output.insert(outcome.output.end(), mono.begin(), mono.end());
        outcome.after_pull.push_back(buffer.stats());
    }
    return outcome;
}

// Samples produced by every means add up to what was played, give or take what is decoded and
// not yet played.
void ExpectSamplesAccountedFor(const AudioJitterBufferStats& s) {
    const int64_t made =
        static_cast<int64_t>(s.samples_decoded + s.samples_fec + s.samples_concealed +
                             s.samples_expanded + s.samples_silence + s.samples_inserted) -
        static_cast<int64_t>(s.samples_removed);
    const int64_t held = made - static_cast<int64_t>(s.samples_played);
    EXPECT_GE(held, 0);
    EXPECT_LE(held, 250 * 48);
}

std::span<const int16_t> After(const Outcome& outcome, int ms) {
    return std::span<const int16_t>(outcome.output).subspan(static_cast<size_t>(ms) * 48);
}

TEST(AudioJitterBufferTest, PlaysSilenceBeforeTheFirstPacket) {
    AudioJitterBuffer buffer({});
    AudioFrame frame;
    for (int i = 0; i < 5; ++i) {
        buffer.GetAudio(Timestamp::Millis(10 * i), &frame);
        EXPECT_EQ(frame.samples_per_channel_, kFrame);
        EXPECT_TRUE(std::all_of(frame.samples().begin(), frame.samples().end(),
                                [](int16_t s) { return s == 0; }));
    }
    EXPECT_EQ(buffer.stats().samples_silence, 5 * kFrame);
    EXPECT_EQ(buffer.output_level().LevelFullRange(), 0);
}

// A clean network: playout holds the minimum delay from the first packet on, for every packet
// duration, mono and stereo, and the tone comes out whole (no seam, nothing concealed or
// stretched).
TEST(AudioJitterBufferTest, CleanStreamPlaysAtTheMinimumDelay) {
    for (int channels : {1, 2}) {
        for (int ptime : {10, 20, 40, 60}) {
            SCOPED_TRACE(testing::Message() << channels << " ch, " << ptime << " ms");
            AudioJitterBuffer buffer(
                {.channels = static_cast<size_t>(channels), .min_delay_ms = 50});
            const auto outcome =
                Simulate(buffer, {.num_channels = channels, .frame_size_ms = ptime}, {}, 2000);
            const auto& end = outcome.at_end();
            EXPECT_EQ(end.target_delay_ms, 50);
            EXPECT_EQ(end.samples_concealed + end.samples_expanded + end.samples_fec, 0u);
            EXPECT_EQ(end.samples_inserted + end.samples_removed, 0u);
            for (size_t i = static_cast<size_t>(outcome.first_arrival_ms / 10 + 1); i <= 200; ++i) {
                EXPECT_NEAR(outcome.after_pull[i].current_delay_ms, 50, 1) << i;
            }
            // Sound starts 50 ms after the first packet came (to the 10 ms of a pull).
            const auto first_sound = std::find_if(outcome.output.begin(), outcome.output.end(),
                                                  [](int16_t s) { return std::abs(s) > 100; });
            const auto sound_ms = (first_sound - outcome.output.begin()) / 48;
            EXPECT_NEAR(sound_ms, outcome.first_arrival_ms + 50, 10);
            const auto steady = After(outcome, 300).first(1500 * 48);
            EXPECT_NEAR(*test::EstimateFrequency(steady, kJitterRate), 440, 0.5);
            EXPECT_LT(test::MaxStep(steady), kJitterToneStep);
            ExpectSamplesAccountedFor(end);
        }
    }
}

// Jitter up to 80 ms with reordering: the target follows the measured jitter, and once it has
// (after the first seconds) no packet comes too late and the tone plays without a seam.
TEST(AudioJitterBufferTest, TargetFollowsJitterAndNoPacketIsLateAfterwards) {
    struct Case {
        int jitter_ms;
        int ptime;
    } cases[] = {{20, 20}, {40, 60}, {80, 20}, {80, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "jitter " << c.jitter_ms << ", ptime " << c.ptime);
        AudioJitterBuffer buffer({.min_delay_ms = 20, .fast_accelerate = true});
        const auto outcome = Simulate(buffer, {.frame_size_ms = c.ptime},
                                      {.jitter_ms = c.jitter_ms, .reorder = true}, 8000);
        const auto& settled = outcome.after_pull[300];
        const auto& end = outcome.at_end();
        EXPECT_GE(end.target_delay_ms, c.jitter_ms * 0.85 + 10);
        EXPECT_LE(end.target_delay_ms, c.jitter_ms + 11);
        EXPECT_EQ(end.packets_late, settled.packets_late);
        EXPECT_EQ(end.samples_concealed, settled.samples_concealed);
        for (size_t i = 300; i <= 800; ++i) {
            EXPECT_LE(outcome.after_pull[i].current_delay_ms,
                      outcome.after_pull[i].target_delay_ms + 10);
        }
        const auto steady = After(outcome, 3000).first(4000 * 48);
        EXPECT_NEAR(*test::EstimateFrequency(steady, kJitterRate), 440, 0.5);
        EXPECT_LT(test::MaxStep(steady), kJitterToneStep);
        ExpectSamplesAccountedFor(end);
    }
}

// 20 % of the packets lost: each lost packet is made up exactly once, from the FEC in the next
// packet where it carries some, otherwise by concealment.
TEST(AudioJitterBufferTest, LostPacketsAreRecoveredFromFecOrConcealed) {
    for (int ptime : {20, 60}) {
        SCOPED_TRACE(ptime);
        AudioJitterBuffer buffer({.min_delay_ms = 50});
        const auto outcome = Simulate(
            buffer, {.frame_size_ms = ptime, .fec_enabled = true, .packet_loss_percent = 20},
            {.loss = 0.2, .seed = 7}, 6000, /*voice=*/true);
        const auto& end = outcome.at_end();
        ASSERT_GT(outcome.lost, 10);
        EXPECT_GT(end.packets_recovered_fec, 0u);
        // The stream's last packets may be lost with nothing after them: those are not made up.
        EXPECT_NEAR(static_cast<double>(end.samples_fec + end.samples_concealed),
                    outcome.lost * ptime * 48.0, 3 * ptime * 48.0);
        // A recovered packet gives at most its duration (less where concealment while waiting
        // for it already stood in for part of it).
        EXPECT_LE(end.samples_fec, end.packets_recovered_fec * static_cast<uint64_t>(ptime) * 48);
        EXPECT_EQ(end.samples_inserted + end.samples_removed, 0u);
        ExpectSamplesAccountedFor(end);
    }
}

// Ten seconds into a clean call the network holds all packets for 400 ms and then lets them
// through at once. The buffer conceals while it has nothing, plays the late packets instead of
// dropping them, and accelerates back to its target (a single stall is too rare to raise it),
// fast accelerate sooner, both without a click.
TEST(AudioJitterBufferTest, AcceleratesBackAfterAStall) {
    int recovery_ms[2] = {0, 0};
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        AudioJitterBuffer buffer({.min_delay_ms = 50, .fast_accelerate = fast});
        const auto outcome =
            Simulate(buffer, {.frame_size_ms = 20}, {.stall_at_ms = 10000, .stall_ms = 400}, 13000);
        const auto& end = outcome.at_end();
        EXPECT_EQ(end.packets_late, 0u);
        EXPECT_EQ(end.target_delay_ms, 50);
        EXPECT_GE(end.samples_expanded, 350u * 48);
        EXPECT_GT(end.samples_removed, 300u * 48);
        constexpr size_t kStallEnd = 1042;
        EXPECT_GE(outcome.after_pull[kStallEnd - 1].current_delay_ms, 390);
        size_t back = kStallEnd;
        while (back < 1300 && outcome.after_pull[back].current_delay_ms > 50 + 20) ++back;
        recovery_ms[fast ? 1 : 0] = static_cast<int>(back - kStallEnd) * 10;
        for (size_t i = back; i <= 1300; ++i) {
            EXPECT_LE(outcome.after_pull[i].current_delay_ms, 50 + 20);
        }
        // From before the stall to well after it: the tone, concealment fading out and in
        // again, the cuts, without a step a 440 Hz tone cannot make.
        const auto around = std::span<const int16_t>(outcome.output).subspan(9000 * 48, 3000 * 48);
        EXPECT_LT(test::MaxStep(around), kJitterToneStep);
        const auto steady = After(outcome, static_cast<int>(back) * 10 + 100).first(1000 * 48);
        EXPECT_NEAR(*test::EstimateFrequency(steady, kJitterRate), 440, 0.5);
        ExpectSamplesAccountedFor(end);
    }
    EXPECT_LT(recovery_ms[1], 300);
    EXPECT_LT(recovery_ms[0], 1000);
    EXPECT_LT(recovery_ms[1], recovery_ms[0]);
}

TEST(AudioJitterBufferTest, DropsDuplicatesAndLatePackets) {
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    test::SineGenerator sine(440, kJitterRate);
    std::vector<std::vector<uint8_t>> packets(10);
    for (auto& p : packets) encoder->Encode(sine.Next(960), &p);
    AudioJitterBuffer buffer({.min_delay_ms = 20});
    AudioFrame frame;
    using Result = AudioJitterBuffer::InsertResult;
    for (int i = 0; i < 10; ++i) {
        if (i == 3) continue;  // arrives late below
        EXPECT_EQ(buffer.InsertPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960),
                                      packets[static_cast<size_t>(i)], Timestamp::Millis(i)),
                  Result::kInserted);
    }
    EXPECT_EQ(buffer.InsertPacket(5, 5 * 960, packets[5], Timestamp::Millis(10)),
              Result::kDuplicate);
    for (int i = 0; i < 10; ++i) buffer.GetAudio(Timestamp::Millis(10 + 10 * i), &frame);
    EXPECT_EQ(buffer.InsertPacket(3, 3 * 960, packets[3], Timestamp::Millis(110)), Result::kLate);
    EXPECT_EQ(buffer.InsertPacket(11, 0, {}, Timestamp::Millis(110)), Result::kInvalid);
    EXPECT_EQ(buffer.stats().packets_duplicate, 1u);
    EXPECT_EQ(buffer.stats().packets_late, 1u);
    EXPECT_EQ(buffer.stats().samples_concealed, 960u);
}

// One packet with a timestamp far off (a stray or forged packet) is dropped and the stream
// plays on; a real jump of the sender's timestamps, with its sequence numbers going on,
// resynchronises at once.
TEST(AudioJitterBufferTest, StrayTimestampIsIgnoredAndAJumpResynchronises) {
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    test::SineGenerator sine(440, kJitterRate);
    AudioJitterBuffer buffer({.min_delay_ms = 40});
    AudioFrame frame;
    std::vector<int16_t> output;
    uint32_t base = 1000;
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> payload;
        encoder->Encode(sine.Next(960), &payload);
        if (i == 150) base = 0x80000000u;  // the sender's timestamps jump
        const auto result =
            buffer.InsertPacket(static_cast<uint16_t>(i), base + static_cast<uint32_t>(i * 960),
                                payload, Timestamp::Millis(20 * i));
        EXPECT_EQ(result, AudioJitterBuffer::InsertResult::kInserted) << i;
        if (i == 100) {
            EXPECT_EQ(buffer.InsertPacket(5000, 0x40000000u, payload, Timestamp::Millis(20 * i)),
                      AudioJitterBuffer::InsertResult::kInvalid);
        }
        for (int pull = 0; pull < 2; ++pull) {
            buffer.GetAudio(Timestamp::Millis(20 * i + 10 * pull), &frame);
            output.insert(output.end(), frame.samples().begin(), frame.samples().end());
        }
    }
    EXPECT_EQ(buffer.stats().resyncs, 1u);
    EXPECT_EQ(buffer.stats().packets_invalid, 1u);
    // Before the jump the stray packet changed nothing.
    const auto before = std::span<const int16_t>(output).subspan(500 * 48, 2400 * 48);
    EXPECT_LT(test::MaxStep(before), kJitterToneStep);
    EXPECT_EQ(buffer.stats().samples_concealed + buffer.stats().samples_expanded, 0u);
    // After it the tone plays on.
    const auto after = std::span<const int16_t>(output).subspan(3200 * 48, 2500 * 48);
    EXPECT_NEAR(*test::EstimateFrequency(after, kJitterRate), 440, 0.5);
    EXPECT_LT(test::MaxStep(after), kJitterToneStep);
}

TEST(AudioJitterBufferTest, MemoryIsBoundedWhenNothingIsPlayed) {
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    std::vector<uint8_t> payload;
    encoder->Encode(std::vector<int16_t>(960, 0), &payload);
    AudioJitterBuffer buffer({.max_packets = 50});
    for (int i = 0; i < 1000; ++i) {
        buffer.InsertPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960), payload,
                            Timestamp::Millis(i));
    }
    AudioFrame frame;
    buffer.GetAudio(Timestamp::Millis(1000), &frame);
    EXPECT_EQ(buffer.stats().packets_buffered, 50u);
    EXPECT_EQ(buffer.stats().packets_dropped_overflow, 950u);
}

// The sender goes quiet for two seconds: concealment fades into silence within half a second,
// and when packets come back playout starts again at the target delay.
TEST(AudioJitterBufferTest, SenderPauseEndsInSilenceAndPlayoutResumes) {
    AudioJitterBuffer buffer({.min_delay_ms = 50});
    const auto outcome =
        Simulate(buffer, {.frame_size_ms = 20}, {.pause_at_ms = 2000, .pause_ms = 2000}, 6000);
    const auto& end = outcome.at_end();
    EXPECT_LE(end.samples_expanded, 500u * 48 + kFrame);
    // From 600 ms into the pause until it ends: nothing but silence.
    const auto quiet = std::span<const int16_t>(outcome.output).subspan(2700 * 48, 1300 * 48);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](int16_t s) { return s == 0; }));
    const auto resumed = After(outcome, 4300).first(1500 * 48);
    EXPECT_NEAR(*test::EstimateFrequency(resumed, kJitterRate), 440, 0.5);
    EXPECT_NEAR(outcome.after_pull[450].current_delay_ms, 50, 2);
    ExpectSamplesAccountedFor(end);
}

// Raising the minimum delay mid-stream lengthens the audio (whole pitch periods) until the
// delay is there; lowering it shortens it again; the tone stays whole throughout.
TEST(AudioJitterBufferTest, FollowsAChangedMinimumDelay) {
    AudioJitterBuffer buffer({.min_delay_ms = 50});
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    test::SineGenerator sine(440, kJitterRate);
    AudioFrame frame;
    std::vector<int16_t> output;
    std::vector<int> delays;
    for (int i = 0; i < 300; ++i) {
        if (i == 100) buffer.SetMinimumDelay(150);
        if (i == 200) buffer.SetMinimumDelay(60);
        std::vector<uint8_t> payload;
        encoder->Encode(sine.Next(960), &payload);
        buffer.InsertPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960), payload,
                            Timestamp::Millis(20 * i));
        for (int pull = 0; pull < 2; ++pull) {
            buffer.GetAudio(Timestamp::Millis(20 * i + 10 * pull), &frame);
            output.insert(output.end(), frame.samples().begin(), frame.samples().end());
            delays.push_back(buffer.stats().current_delay_ms);
        }
    }
    EXPECT_NEAR(delays[190], 50, 1);
    EXPECT_NEAR(delays[390], 150, 5);
    EXPECT_NEAR(delays[590], 60, 20);
    EXPECT_GT(buffer.stats().samples_inserted, 90u * 48);
    EXPECT_GT(buffer.stats().samples_removed, 60u * 48);
    const auto steady = std::span<const int16_t>(output).subspan(200 * 48);
    EXPECT_LT(test::MaxStep(steady), kJitterToneStep);
    EXPECT_NEAR(*test::EstimateFrequency(steady, kJitterRate), 440, 0.5);
}

TEST(AudioJitterBufferTest, ReportsTheLevelOfWhatWasPlayed) {
    AudioJitterBuffer buffer({.min_delay_ms = 50});
    const auto outcome = Simulate(buffer, {.frame_size_ms = 20}, {}, 1000, false, 0);
    // The tone's amplitude is 8000; Opus may overshoot a little.
    EXPECT_NEAR(buffer.output_level().LevelFullRange(), 8000, 800);
    EXPECT_NEAR(buffer.output_level().TotalDuration(), outcome.after_pull.size() * 0.01, 1e-9);
    EXPECT_GT(buffer.output_level().TotalEnergy(), 0.3 * 0.06 * 0.5);
}

TEST(AudioJitterBufferTest, PlaysAtOtherOpusRates) {
    AudioJitterBuffer buffer({.sample_rate_hz = 16000, .min_delay_ms = 30});
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    test::SineGenerator sine(440, kJitterRate);
    AudioFrame frame;
    std::vector<int16_t> output;
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> payload;
        encoder->Encode(sine.Next(960), &payload);
        buffer.InsertPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i * 960), payload,
                            Timestamp::Millis(20 * i));
        for (int pull = 0; pull < 2; ++pull) {
            buffer.GetAudio(Timestamp::Millis(20 * i + 10 * pull), &frame);
            ASSERT_EQ(frame.samples_per_channel_, 160u);
            output.insert(output.end(), frame.samples().begin(), frame.samples().end());
        }
    }
    EXPECT_NEAR(*test::EstimateFrequency(std::span(output).subspan(4000), 16000), 440, 0.5);
    EXPECT_NEAR(buffer.stats().current_delay_ms, 30, 1);
}

}  // namespace
}  // namespace webrtc
