#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/audio_decoder_opus.h"
#include "kit/audio/audio_encoder_opus.h"
#include "kit/audio/testing/tone.h"

namespace webrtc {
namespace {

constexpr int kRate = 48000;

std::vector<std::vector<uint8_t>> EncodeTone(AudioEncoderOpus& encoder, double frequency,
                                             int packets) {
    test::SineGenerator sine(frequency, kRate);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < packets; ++i) {
        const auto pcm = sine.Next(encoder.samples_per_frame(),
                                   static_cast<size_t>(encoder.num_channels()));
        std::vector<uint8_t> packet;
        EXPECT_TRUE(encoder.Encode(pcm, &packet));
        out.push_back(packet);
    }
    return out;
}

TEST(AudioEncoderOpusTest, RefusesInvalidConfigurations) {
    const AudioEncoderOpusConfig bad[] = {
        {.num_channels = 3},
        {.num_channels = 0},
        {.frame_size_ms = 30},
        {.frame_size_ms = 120},
        {.bitrate_bps = 5000},
        {.bitrate_bps = 600000},
        {.complexity = 11},
        {.packet_loss_percent = 101},
    };
    for (const auto& config : bad) EXPECT_EQ(AudioEncoderOpus::Create(config), nullptr);
    EXPECT_NE(AudioEncoderOpus::Create({}), nullptr);
}

TEST(AudioEncoderOpusTest, FrameSizeIsTheOneNearestThePtime) {
    const int cases[][2] = {{0, 10}, {10, 10}, {15, 10}, {20, 20}, {29, 20}, {31, 40},
                            {50, 40}, {55, 60}, {60, 60}, {120, 60}};
    for (const auto& [ptime, expected] : cases) {
        EXPECT_EQ(AudioEncoderOpus::FrameSizeForPtime(ptime), expected) << ptime;
    }
}

TEST(AudioEncoderOpusTest, WrongInputSizeIsRefused) {
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    std::vector<int16_t> pcm(959);
    std::vector<uint8_t> packet;
    EXPECT_FALSE(encoder->Encode(pcm, &packet));
}

// Every frame size and channel count: the decoder reads the duration from the packet and the
// tone comes back at its frequency.
TEST(AudioOpusRoundTripTest, ToneSurvivesEveryFrameSizeAndChannelCount) {
    for (int channels : {1, 2}) {
        for (int frame_ms : {10, 20, 40, 60}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frame_ms << " ms");
            auto encoder =
                AudioEncoderOpus::Create({.num_channels = channels, .frame_size_ms = frame_ms});
            auto decoder = AudioDecoderOpus::Create(channels, kRate);
            ASSERT_NE(encoder, nullptr);
            ASSERT_NE(decoder, nullptr);
            std::vector<int16_t> decoded;
            std::vector<int16_t> out(AudioDecoderOpus::kMaxSamplesPerChannel * 2);
            for (const auto& packet : EncodeTone(*encoder, 440, 1000 / frame_ms)) {
                ASSERT_EQ(decoder->PacketDuration(packet), kRate / 1000 * frame_ms);
                const int n = decoder->Decode(packet, out);
                ASSERT_EQ(n, kRate / 1000 * frame_ms);
                decoded.insert(decoded.end(), out.begin(), out.begin() + n * channels);
            }
            // Skip the codec's start-up.
            const auto mono = test::Channel(decoded, static_cast<size_t>(channels), 0);
            const auto steady = std::span<const int16_t>(mono).subspan(kRate / 5);
            EXPECT_NEAR(*test::EstimateFrequency(steady, kRate), 440, 1);
            EXPECT_NEAR(test::Rms(steady), 8000 / std::sqrt(2), 1500);
        }
    }
}

TEST(AudioDecoderOpusTest, DecodesAtLowerRates) {
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    auto decoder = AudioDecoderOpus::Create(1, 16000);
    std::vector<int16_t> decoded;
    std::vector<int16_t> out(AudioDecoderOpus::kMaxSamplesPerChannel);
    for (const auto& packet : EncodeTone(*encoder, 440, 50)) {
        ASSERT_EQ(decoder->Decode(packet, out), 320);
        decoded.insert(decoded.end(), out.begin(), out.begin() + 320);
    }
    EXPECT_NEAR(*test::EstimateFrequency(std::span(decoded).subspan(3200), 16000), 440, 1);
}

TEST(AudioDecoderOpusTest, RefusesWhatIsNotOpus) {
    EXPECT_EQ(AudioDecoderOpus::Create(3, kRate), nullptr);
    EXPECT_EQ(AudioDecoderOpus::Create(1, 44100), nullptr);
    auto decoder = AudioDecoderOpus::Create(1, kRate);
    std::vector<int16_t> out(AudioDecoderOpus::kMaxSamplesPerChannel);
    // Code 3 (arbitrary frame count) claiming 49 frames, more than 120 ms; then a code 3 packet
    // whose frame sizes run past its end; then an empty packet.
    const std::vector<std::vector<uint8_t>> bad = {{0x03, 0x31}, {0x0b, 0x82, 0xff, 0x01}, {}};
    for (const auto& packet : bad) {
        EXPECT_EQ(decoder->PacketDuration(packet), -1);
        EXPECT_EQ(decoder->Decode(packet, out), -1);
    }
    // Too small an output.
    auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20});
    const auto packets = EncodeTone(*encoder, 440, 1);
    std::vector<int16_t> small(959);
    EXPECT_EQ(decoder->Decode(packets[0], small), -1);
}

std::vector<std::vector<uint8_t>> EncodeVoiceLike(AudioEncoderOpus& encoder, int packets) {
    test::VoiceLikeGenerator voice(kRate);
    std::vector<std::vector<uint8_t>> out;
    for (int p = 0; p < packets; ++p) {
        std::vector<uint8_t> packet;
        EXPECT_TRUE(encoder.Encode(
            voice.Next(encoder.samples_per_frame(), static_cast<size_t>(encoder.num_channels())),
            &packet));
        out.push_back(packet);
    }
    return out;
}

// The FEC flag against libopus itself: a packet has FEC data exactly when decoding its FEC
// gives something else than concealment. That holds while the coding mode stays the same (a
// change of mode makes libopus conceal differently), so packets around a change are skipped.
// Checked for the SILK frame counts of 20, 40 and 60 ms, mono and stereo, FEC on and off. In
// stereo libopus's FEC path also departs from concealment without FEC data, so there a flag
// must mean recovery but recovery need not mean a flag.
TEST(AudioDecoderOpusTest, FecFlagAgreesWithTheDecoder) {
    for (int channels : {1, 2}) {
        for (int frame_ms : {20, 40, 60}) {
            for (bool fec : {false, true}) {
                SCOPED_TRACE(testing::Message() << channels << " ch, " << frame_ms << " ms, fec "
                                                << fec);
                auto encoder = AudioEncoderOpus::Create({.num_channels = channels,
                                                         .frame_size_ms = frame_ms,
                                                         .bitrate_bps = 24000,
                                                         .fec_enabled = fec,
                                                         .packet_loss_percent = fec ? 20 : 0});
                const auto packets = EncodeVoiceLike(*encoder, 600 / frame_ms);
                const size_t samples = encoder->samples_per_frame();
                std::vector<int16_t> a(samples * 2), b(samples * 2);
                int with_fec = 0;
                for (size_t k = 2; k < packets.size(); ++k) {
                    const auto config = [&](size_t i) { return packets[i][0] >> 3; };
                    if (config(k) != config(k - 1) || config(k) != config(k - 2)) continue;
                    auto fec_decoder = AudioDecoderOpus::Create(channels, kRate);
                    auto plc_decoder = AudioDecoderOpus::Create(channels, kRate);
                    for (size_t i = 0; i + 1 < k; ++i) {
                        fec_decoder->Decode(packets[i], a);
                        plc_decoder->Decode(packets[i], b);
                    }
                    ASSERT_GT(fec_decoder->DecodeFec(packets[k], samples, a), 0);
                    ASSERT_GT(plc_decoder->DecodePlc(samples, b), 0);
                    const bool recovered = a != b;
                    const bool flagged = AudioDecoderOpus::PacketHasFec(packets[k]);
                    if (channels == 1) {
                        EXPECT_EQ(flagged, recovered) << k;
                    } else if (flagged) {
                        EXPECT_TRUE(recovered) << k;
                    }
                    with_fec += flagged ? 1 : 0;
                }
                if (fec) {
                    EXPECT_GT(with_fec, static_cast<int>(packets.size()) / 3);
                } else {
                    EXPECT_EQ(with_fec, 0);
                }
            }
        }
    }
}

// A frame recovered from the next packet's FEC is much closer to the lost frame than
// concealment: measured against the decode of the very packet that was lost.
TEST(AudioDecoderOpusTest, FecRecoversALostFrameBetterThanConcealment) {
    auto encoder = AudioEncoderOpus::Create(
        {.frame_size_ms = 20, .bitrate_bps = 32000, .fec_enabled = true,
         .packet_loss_percent = 20});
    // A tone that changes pitch every 60 ms, so that concealment cannot guess the lost frame.
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 30; ++i) {
        const auto part = EncodeTone(*encoder, 200 + 150 * (i / 3 % 4), 1);
        packets.push_back(part[0]);
    }
    constexpr int kLost = 24;
    ASSERT_TRUE(AudioDecoderOpus::PacketHasFec(packets[kLost + 1]));
    auto reference = AudioDecoderOpus::Create(1, kRate);
    auto with_fec = AudioDecoderOpus::Create(1, kRate);
    auto with_plc = AudioDecoderOpus::Create(1, kRate);
    std::vector<int16_t> ref(960), fec(960), plc(960), scratch(960);
    for (int i = 0; i < kLost; ++i) {
        reference->Decode(packets[i], scratch);
        with_fec->Decode(packets[i], scratch);
        with_plc->Decode(packets[i], scratch);
    }
    ASSERT_EQ(reference->Decode(packets[kLost], ref), 960);
    ASSERT_EQ(with_fec->DecodeFec(packets[kLost + 1], 960, fec), 960);
    ASSERT_EQ(with_plc->DecodePlc(960, plc), 960);
    double error_fec = 0, error_plc = 0, energy = 0;
    for (size_t i = 0; i < 960; ++i) {
        energy += static_cast<double>(ref[i]) * ref[i];
        error_fec += std::pow(ref[i] - fec[i], 2);
        error_plc += std::pow(ref[i] - plc[i], 2);
    }
    EXPECT_LT(error_fec, energy * 0.5);
    EXPECT_LT(error_fec * 4, error_plc);
    // Decoding goes on normally with the packet that carried the FEC.
    EXPECT_EQ(with_fec->Decode(packets[kLost + 1], scratch), 960);
}

TEST(AudioEncoderOpusTest, DtxIsOffByDefaultAndSendsFullPacketsOfSilence) {
    for (bool dtx : {false, true}) {
        AudioEncoderOpusConfig config{.frame_size_ms = 20};
        if (dtx) config.dtx_enabled = true;
        auto encoder = AudioEncoderOpus::Create(config);
        std::vector<int16_t> silence(960, 0);
        std::vector<uint8_t> packet;
        int tiny = 0;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(encoder->Encode(silence, &packet));
            tiny += packet.size() <= 2 ? 1 : 0;
        }
        if (dtx) {
            EXPECT_GT(tiny, 25);
        } else {
            EXPECT_EQ(tiny, 0);
        }
    }
}

TEST(AudioEncoderOpusTest, BitrateSetsThePacketSize) {
    size_t sizes[2];
    int i = 0;
    for (int bitrate : {12000, 64000}) {
        auto encoder = AudioEncoderOpus::Create({.frame_size_ms = 20, .bitrate_bps = bitrate});
        size_t total = 0;
        for (const auto& packet : EncodeTone(*encoder, 440, 100)) total += packet.size();
        sizes[i++] = total;
        // Within a quarter of the asked rate over two seconds.
        EXPECT_NEAR(static_cast<double>(total) * 8 / 2, bitrate, bitrate / 4.0);
    }
    EXPECT_LT(sizes[0] * 3, sizes[1]);
    auto encoder = AudioEncoderOpus::Create({});
    encoder->SetBitrate(1);
    EXPECT_EQ(encoder->config().bitrate_bps, AudioEncoderOpusConfig::kMinBitrateBps);
}

}  // namespace
}  // namespace webrtc
