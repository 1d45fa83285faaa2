// The audio send and receive streams on their own: what goes on the wire, RTCP, muting and
// stopping, the frame transformer hooks, the raw sink.
#include <cmath>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/audio_decoder_opus.h"
#include "kit/audio/testing/tone.h"
#include "kit/base/fake_clock.h"
#include "kit/base/time_utils.h"
#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/call/tests/audio_stream_test_support.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet.h"

namespace webrtc::test {
namespace {

// Keeps a copy of every packet it is given and answers with `writable`. A refused packet is
// recorded too, so while `writable` is false the size of `rtp` runs ahead of what the stream
// counts as sent.
class CapturingTransport : public Transport {
public:
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override {
        rtp.emplace_back(packet.begin(), packet.end());
        rtp_options.push_back(options);
        return writable;
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        rtcp.emplace_back(packet.begin(), packet.end());
        return writable;
    }
    std::vector<std::vector<uint8_t>> rtp;
    std::vector<RtpPacketOptions> rtp_options;
    std::vector<std::vector<uint8_t>> rtcp;
    bool writable = true;
};

// Wraps 10 ms of interleaved samples: `pcm` must hold rate / 100 samples for each channel, so
// 44100 Hz in stereo needs 441 * 2 = 882.
std::unique_ptr<AudioFrame> Frame(std::span<const int16_t> pcm, int rate, size_t channels) {
    auto frame = std::make_unique<AudioFrame>();
    frame->UpdateFrame(0, pcm.data(), static_cast<size_t>(rate / 100), rate, channels);
    return frame;
}

const std::vector<RtpExtension> kExtensions = {{RtpExtension::kAudioLevelUri, 1},
                                               {RtpExtension::kAbsSendTimeUri, 2},
                                               {RtpExtension::kTransportSequenceNumberUri, 3}};

AudioSendStream::Config SendConfig(Transport* transport) {
    AudioSendStream::Config config;
    config.ssrc = 0x1234;
    config.extensions = kExtensions;
    config.cname = "tone@test";
    config.codec = {.num_channels = 1, .frame_size_ms = 60, .fec = true};
    config.transport = transport;
    // Both counters start just below their wrap. Sequence numbers run 65534, 65535, 0, and the
    // timestamp, with 4096 ticks left and 2880 used per packet, passes zero at the third packet as
    // well, where it becomes 1664.
    config.initial_sequence_number = 65534;
    config.initial_timestamp = 0xfffff000;
    config.rtcp_random_seed = 3;
    return config;
}

// The RFC 6464 level of a sine of amplitude 8000: -20 log10((8000 / sqrt 2) / 32768) dBov.
const int kToneLevel = static_cast<int>(std::lround(-20 * std::log10(8000 / std::sqrt(2.0) / 32768)));

// Sends 600 ms of tone on a fake clock, then parses each packet and checks its fields against its
// index, so a counter that skips, repeats or fails to wrap shows up at the packet where it
// happens.
TEST(AudioSendStreamTest, PacketsCarryHeaderFieldsAndExtensions) {
    ScopedFakeClock clock;
    // Absolute send time is 24 bits of seconds modulo 64, so at 100 s the field has already
    // wrapped and reads about 36 s.
    clock.SetTime(Timestamp::Seconds(100));
    CapturingTransport transport;
    // The second number drawn is past 16 bits: the header extension then carries 0 while packet_id
    // goes on to 65536.
    TransportSequenceNumberAllocator transport_numbers(65535);
    auto config = SendConfig(&transport);
    config.transport_sequence_numbers = &transport_numbers;
    AudioSendStream stream(config);
    stream.Start();
    SineGenerator sine(440, 48000);
    std::vector<Timestamp> sent_at;
    for (int i = 0; i < 60; ++i) {
        clock.AdvanceTime(TimeDelta::Millis(10));
        const size_t before = transport.rtp.size();
        stream.SendAudioData(Frame(sine.Next(480), 48000, 1));
        // A packet leaves inside the SendAudioData call that completes it, and the clock stands
        // still meanwhile, so this is the exact send time to look for in the packet.
        if (transport.rtp.size() > before) sent_at.push_back(CurrentTime());
    }
    ASSERT_EQ(transport.rtp.size(), 10u);
    RtpHeaderExtensionMap map(kExtensions);
    auto decoder = AudioDecoderOpus::Create(1, 48000);
    std::vector<int16_t> pcm(AudioDecoderOpus::kMaxSamplesPerChannel);
    for (size_t i = 0; i < transport.rtp.size(); ++i) {
        SCOPED_TRACE(i);
        RtpPacket packet(&map);
        ASSERT_TRUE(packet.Parse(transport.rtp[i]));
        EXPECT_EQ(packet.PayloadType(), 111);
        EXPECT_EQ(packet.Ssrc(), 0x1234u);
        EXPECT_EQ(packet.SequenceNumber(), static_cast<uint16_t>(65534 + i));
        EXPECT_EQ(packet.Timestamp(), static_cast<uint32_t>(0xfffff000u + 2880 * i));
        EXPECT_EQ(packet.Marker(), i == 0);
        bool voice = false;
        uint8_t level = 0;
        ASSERT_TRUE(packet.GetExtension<AudioLevelExtension>(&voice, &level));
        EXPECT_TRUE(voice);
        // The first packet holds the codec's start, the rest the steady tone.
        if (i > 0) {
            // The tone's RMS is 8000 / 1.414 = 5657, which is 0.1726 of full scale or -15.26 dB,
            // so the level is 15.
            EXPECT_EQ(level, kToneLevel);
        }
        uint16_t transport_number = 0;
        ASSERT_TRUE(packet.GetExtension<TransportSequenceNumber>(&transport_number));
        EXPECT_EQ(transport_number, static_cast<uint16_t>(65535 + i));
        EXPECT_EQ(transport.rtp_options[i].packet_id, static_cast<int64_t>(65535 + i));
        EXPECT_TRUE(transport.rtp_options[i].included_in_feedback);
        uint32_t send_time = 0;
        ASSERT_TRUE(packet.GetExtension<AbsoluteSendTime>(&send_time));
        EXPECT_EQ(send_time, AbsoluteSendTime::To24Bits(sent_at[i]));
        EXPECT_EQ(decoder->Decode(packet.payload(), pcm), 2880);
    }
    const auto stats = stream.GetStats();
    EXPECT_EQ(stats.packets_sent, 10u);
    EXPECT_EQ(stats.target_bitrate_bps, 32000);
}

// Two streams of one transport draw from one sequence of transport-wide numbers.
TEST(AudioSendStreamTest, TransportWideNumbersAreSharedAcrossStreams) {
    CapturingTransport transport;
    TransportSequenceNumberAllocator transport_numbers;
    auto first = SendConfig(&transport);
    first.transport_sequence_numbers = &transport_numbers;
    first.codec.frame_size_ms = 20;
    // The copy takes over the allocator pointer and the transport; only the SSRC differs.
    auto second = first;
    second.ssrc = 0x5678;
    AudioSendStream a(first), b(second);
    a.Start();
    b.Start();
    SineGenerator sine(440, 48000);
    for (int i = 0; i < 20; ++i) {
        const auto pcm = sine.Next(480);
        a.SendAudioData(Frame(pcm, 48000, 1));
        b.SendAudioData(Frame(pcm, 48000, 1));
    }
    // Each stream makes 10 packets from 20 frames. Both finish a packet in the same pass of the
    // loop, so they take turns: a gets ids 1, 3, 5 and so on, b gets 2, 4, 6.
    ASSERT_EQ(transport.rtp_options.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(transport.rtp_options[i].packet_id, int64_t(i + 1));
}

// Any capture format is framed into 60 ms packets at 48 kHz; stereo only with "stereo=1".
TEST(AudioSendStreamTest, ResamplesAnyInputIntoWholePackets) {
    // The capture side and the codec side vary apart: 8 kHz mono goes out as stereo, and six
    // channels at 32 kHz go out as mono.
    struct Case {
        int rate;
        size_t channels;
        int codec_channels;
    } cases[] = {{44100, 2, 1}, {16000, 1, 1}, {8000, 1, 2}, {96000, 2, 2}, {32000, 6, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.channels);
        CapturingTransport transport;
        auto config = SendConfig(&transport);
        config.codec.num_channels = c.codec_channels;
        AudioSendStream stream(config);
        stream.Start();
        SineGenerator sine(440, c.rate);
        for (int i = 0; i < 120; ++i) {
            stream.SendAudioData(Frame(sine.Next(static_cast<size_t>(c.rate / 100), c.channels),
                                       c.rate, c.channels));
        }
        ASSERT_EQ(transport.rtp.size(), 20u);
        auto decoder = AudioDecoderOpus::Create(c.codec_channels, 48000);
        std::vector<int16_t> decoded, pcm(AudioDecoderOpus::kMaxSamplesPerChannel * 2);
        RtpPacket packet;
        for (const auto& bytes : transport.rtp) {
            ASSERT_TRUE(packet.Parse(bytes));
            // Bit 0x04 of an Opus packet's first byte is its stereo flag.
            EXPECT_EQ((packet.payload()[0] & 0x04) != 0, c.codec_channels == 2);
            ASSERT_EQ(decoder->Decode(packet.payload(), pcm), 2880);
            decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + 2880 * c.codec_channels);
        }
        const auto mono = Channel(decoded, static_cast<size_t>(c.codec_channels), 0);
        // The first 9600 samples, 200 ms, are skipped to leave out the codec's start. Samples
        // taken at the wrong rate would shift the tone: 44100 Hz audio read as 48000 Hz would come
        // out at 479 Hz.
        EXPECT_NEAR(*EstimateFrequency(std::span(mono).subspan(9600), 48000), 440, 0.5);
    }
}

// As the sink of an audio source: 16-bit PCM of any rate goes out; anything else is dropped.
// The congestion controller's rate is kept within Opus's range and the codec's ceiling.
TEST(AudioSendStreamTest, TakesPcmFromASourceAndFollowsTheTargetRate) {
    CapturingTransport transport;
    auto config = SendConfig(&transport);
    // Below the 32000 the mono codec would otherwise use, so the ceiling shows before any target
    // is set.
    config.codec.max_bitrate_bps = 20000;
    AudioSendStream stream(config);
    AudioSource::Sink* sink = &stream;
    stream.Start();
    SineGenerator sine(440, 44100);
    for (int i = 0; i < 12; ++i) {
        const auto pcm = sine.Next(441, 2);
        sink->OnData(pcm.data(), 16, 44100, 2, 441, std::nullopt);
        // The same audio marked as 8 bits per sample. If it were taken, 24 frames would go in and
        // 4 packets come out instead of 2.
        sink->OnData(pcm.data(), 8, 44100, 2, 441, std::nullopt);
    }
    EXPECT_EQ(transport.rtp.size(), 2u);
    EXPECT_EQ(stream.GetStats().target_bitrate_bps, 20000);
    stream.SetTargetBitrate(64000);
    EXPECT_EQ(stream.GetStats().target_bitrate_bps, 20000);
    stream.SetTargetBitrate(12000);
    EXPECT_EQ(stream.GetStats().target_bitrate_bps, 12000);
    stream.SetTargetBitrate(1000);
    EXPECT_EQ(stream.GetStats().target_bitrate_bps, AudioEncoderOpusConfig::kMinBitrateBps);
}

// Walks one stream through stopped, started, muted, stopped again and refused by the transport. At
// 20 ms per packet each feed(10) is worth 5 packets, and the count after each step tells whether
// they were sent.
TEST(AudioSendStreamTest, SendsOnlyWhileStartedAndEncodesSilenceWhenMuted) {
    CapturingTransport transport;
    auto config = SendConfig(&transport);
    config.codec.frame_size_ms = 20;
    AudioSendStream stream(config);
    SineGenerator sine(440, 48000);
    auto feed = [&](int frames) {
        for (int i = 0; i < frames; ++i) stream.SendAudioData(Frame(sine.Next(480), 48000, 1));
    };
    feed(10);
    EXPECT_TRUE(transport.rtp.empty());
    stream.Start();
    feed(10);
    // Only the audio fed after Start is here; had the earlier 100 ms been kept, there would be 10
    // packets.
    EXPECT_EQ(transport.rtp.size(), 5u);
    stream.SetMuted(true);
    feed(10);
    ASSERT_EQ(transport.rtp.size(), 10u);
    RtpHeaderExtensionMap map(kExtensions);
    RtpPacket last(&map);
    ASSERT_TRUE(last.Parse(transport.rtp.back()));
    bool voice = false;
    uint8_t level = 0;
    ASSERT_TRUE(last.GetExtension<AudioLevelExtension>(&voice, &level));
    // 127 is the lowest level the extension can state, used for digital silence.
    EXPECT_EQ(level, 127);
    stream.SetMuted(false);
    stream.Stop();
    feed(10);
    EXPECT_EQ(transport.rtp.size(), 10u);
    // A transport that refuses the packet: counted, and the sequence number is not used up.
    stream.Start();
    transport.writable = false;
    feed(2);
    transport.writable = true;
    feed(2);
    EXPECT_EQ(stream.GetStats().packets_not_sent, 1u);
    RtpPacket after;
    ASSERT_TRUE(after.Parse(transport.rtp.back()));
    RtpPacket before;
    // `rtp` holds 12 packets, the refused one at index 10 included. Index 9 is the last accepted
    // before it and 11 the first after it; their numbers are neighbours only if the refused packet
    // gave its number back.
    ASSERT_TRUE(before.Parse(transport.rtp[transport.rtp.size() - 3]));
    EXPECT_EQ(after.SequenceNumber(), static_cast<uint16_t>(before.SequenceNumber() + 1));
}

// Maps SDP format parameters to encoder settings. Values outside what the encoder takes are
// adjusted, not rejected: a ptime of 25 becomes 20, one of 200 becomes 60, and a rate of 999999999
// becomes 510000.
TEST(AudioSendStreamTest, CodecParametersSetTheEncoder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        OpusSendSettings expected;
    } cases[] = {
        {{}, {.num_channels = 1, .frame_size_ms = 20}},
        {{{"useinbandfec", "1"}, {"ptime", "60"}},
         {.num_channels = 1, .frame_size_ms = 60, .fec = true}},
        {{{"stereo", "1"}, {"usedtx", "1"}, {"ptime", "25"}},
         {.num_channels = 2, .frame_size_ms = 20, .dtx = true}},
        {{{"stereo", "0"}, {"useinbandfec", "0"}, {"maxaveragebitrate", "20000"}},
         {.num_channels = 1, .frame_size_ms = 20, .max_bitrate_bps = 20000}},
        {{{"maxaveragebitrate", "999999999"}, {"ptime", "200"}},
         {.num_channels = 1, .frame_size_ms = 60, .max_bitrate_bps = 510000}},
    };
    for (const auto& c : cases) {
        // Opus is described in SDP as 48000 Hz with 2 channels whatever is sent, so the channel
        // count has to come from the stereo parameter, and without it is 1.
        Codec codec = CreateAudioCodec(111, "opus", 48000, 2);
        for (const auto& [key, value] : c.params) codec.SetParam(key, value);
        const auto s = OpusSendSettings::FromCodec(codec);
        EXPECT_EQ(s.num_channels, c.expected.num_channels);
        EXPECT_EQ(s.frame_size_ms, c.expected.frame_size_ms);
        EXPECT_EQ(s.fec, c.expected.fec);
        EXPECT_EQ(s.dtx, c.expected.dtx);
        EXPECT_EQ(s.max_bitrate_bps, c.expected.max_bitrate_bps);
    }
}

// Sender reports with the counts and the CNAME; reports about the stream set the loss rate
// the encoder protects against; a report about another SSRC does not.
TEST(AudioSendStreamTest, SendsReportsAndReadsTheLossFromThePeers) {
    ScopedFakeClock clock;
    CapturingTransport transport;
    AudioSendStream stream(SendConfig(&transport));
    stream.Start();
    SineGenerator sine(440, 48000);
    // The report time is drawn at random, from the seed in SendConfig, so the loop feeds audio up
    // to the deadline instead of for a fixed time.
    while (CurrentTime() < stream.NextRtcpDeadline()) {
        stream.SendAudioData(Frame(sine.Next(480), 48000, 1));
        clock.AdvanceTime(TimeDelta::Millis(10));
    }
    stream.OnRtcpTimer(CurrentTime());
    ASSERT_EQ(transport.rtcp.size(), 1u);
    std::optional<rtcp::SenderReport> sr;
    std::optional<rtcp::Sdes> sdes;
    ASSERT_TRUE(rtcp::ParseCompoundPacket(transport.rtcp[0], [&](const rtcp::Packet& p) {
        if (auto* s = std::get_if<rtcp::SenderReport>(&p)) sr = *s;
        if (auto* s = std::get_if<rtcp::Sdes>(&p)) sdes = *s;
    }));
    ASSERT_TRUE(sr.has_value());
    EXPECT_EQ(sr->sender_ssrc(), 0x1234u);
    EXPECT_EQ(sr->sender_packet_count(), transport.rtp.size());
    ASSERT_TRUE(sdes.has_value());
    ASSERT_EQ(sdes->chunks().size(), 1u);
    EXPECT_EQ(sdes->chunks()[0].cname, "tone@test");

    for (uint32_t source : {0x9999u, 0x1234u}) {
        rtcp::ReceiverReport rr;
        rr.SetSenderSsrc(0x42);
        rtcp::ReportBlock block;
        block.SetMediaSsrc(source);
        // Fraction lost counts in 256ths: 64 is the 25 percent expected below, and 200 would be
        // 78.
        block.SetFractionLost(source == 0x1234 ? 64 : 200);
        rr.AddReportBlock(block);
        stream.DeliverRtcp(rr.Build());
    }
    EXPECT_EQ(stream.GetStats().packet_loss_percent, 25);
}

// The receive stream alone: silence before any packet, only its own SSRC and payload type,
// the raw sink once per pull until it is replaced, and frames at the rate the mixer asks.
TEST(AudioReceiveStreamTest, PlaysOnlyItsOwnPacketsThroughTheSink) {
    ScopedFakeClock clock;
    AudioReceiveStream::Config config;
    config.remote_ssrc = 0x1234;
    config.jitter_buffer_min_delay_ms = 20;
    AudioReceiveStream stream(config);
    RecordingSink sink, other;
    stream.SetSink(&sink);
    AudioFrame frame;
    // A pull with nothing received still succeeds, reported as muted, and the sink gets a frame
    // for it.
    EXPECT_EQ(stream.GetAudioFrameWithInfo(48000, &frame),
              AudioMixer::Source::AudioFrameInfo::kMuted);
    EXPECT_EQ(sink.frames, 1);

    CapturingTransport wire;
    auto send_config = SendConfig(&wire);
    send_config.codec.frame_size_ms = 20;
    AudioSendStream sender(send_config);
    sender.Start();
    SineGenerator sine(440, 48000);
    std::vector<int16_t> at_16k;
    for (int i = 0; i < 200; ++i) {
        clock.AdvanceTime(TimeDelta::Millis(10));
        sender.SendAudioData(Frame(sine.Next(480), 48000, 1));
        for (const auto& bytes : wire.rtp) {
            // Each packet is delivered three times: with the stream's own SSRC, with a foreign
            // one, and below with the right SSRC but payload type 96. One in three should count,
            // giving 100 received and 200 ignored after 2 s.
            for (uint32_t ssrc : {0x1234u, 0x4321u}) {
                RtpPacketReceived packet;
                ASSERT_TRUE(packet.Parse(bytes.data(), bytes.size()));
                auto copy = bytes;
                copy[8] = static_cast<uint8_t>(ssrc >> 24);
                copy[9] = static_cast<uint8_t>(ssrc >> 16);
                copy[10] = static_cast<uint8_t>(ssrc >> 8);
                copy[11] = static_cast<uint8_t>(ssrc);
                ASSERT_TRUE(packet.Parse(copy.data(), copy.size()));
                stream.OnRtpPacket(packet);
            }
            auto wrong_type = bytes;
            // The top bit of this byte is the marker and is kept; the low seven are the payload
            // type.
            wrong_type[1] = static_cast<uint8_t>((wrong_type[1] & 0x80) | 96);
            RtpPacketReceived packet;
            ASSERT_TRUE(packet.Parse(wrong_type.data(), wrong_type.size()));
            stream.OnRtpPacket(packet);
        }
        wire.rtp.clear();
        // The swap comes before this pass's pull, so the first sink has passes 0 to 149 plus the
        // silent pull before the loop, 151 frames, and the second has the remaining 50.
        if (i == 150) stream.SetSink(&other);
        ASSERT_NE(stream.GetAudioFrameWithInfo(16000, &frame),
                  AudioMixer::Source::AudioFrameInfo::kError);
        ASSERT_EQ(frame.samples_per_channel_, 160u);
        ASSERT_EQ(frame.sample_rate_hz_, 16000);
        at_16k.insert(at_16k.end(), frame.samples().begin(), frame.samples().end());
    }
    EXPECT_EQ(sink.frames, 1 + 150);
    EXPECT_EQ(other.frames, 50);
    // The sink gets 48 kHz audio although the mixer asks for 16 kHz. Both estimates skip the first
    // 300 ms, at 48 and 16 samples per millisecond.
    EXPECT_NEAR(*EstimateFrequency(std::span(sink.samples).subspan(48 * 300), 48000), 440, 0.5);
    EXPECT_NEAR(*EstimateFrequency(std::span(at_16k).subspan(16 * 300), 16000), 440, 0.5);
    const auto stats = stream.GetStats();
    EXPECT_EQ(stats.packets_received, 100);
    EXPECT_EQ(stats.packets_ignored, 200u);
    // The silent pull before the first packet does not count as concealment.
    EXPECT_EQ(stats.jitter_buffer.samples_concealed, 0u);
    // The level follows the peak of 8000; the tone's RMS, 5657, would be out of tolerance.
    EXPECT_NEAR(stats.audio_level, 8000, 800);
}

// Receiver reports say what was lost.
TEST(AudioReceiveStreamTest, ReportsLossToTheSender) {
    ScopedFakeClock clock;
    CapturingTransport rtcp_out;
    AudioReceiveStream::Config config;
    config.remote_ssrc = 0x1234;
    config.local_ssrc = 0x99;
    config.rtcp_send_transport = &rtcp_out;
    AudioReceiveStream stream(config);
    CapturingTransport wire;
    auto send_config = SendConfig(&wire);
    send_config.codec.frame_size_ms = 20;
    send_config.initial_sequence_number = 100;
    AudioSendStream sender(send_config);
    sender.Start();
    SineGenerator sine(440, 48000);
    while (CurrentTime() < stream.NextRtcpDeadline()) {
        sender.SendAudioData(Frame(sine.Next(480), 48000, 1));
        clock.AdvanceTime(TimeDelta::Millis(10));
    }
    int dropped = 0;
    // The report interval is random, so so is the packet count; the last packet always arrives,
    // since a receiver cannot count losses after the last packet it has seen.
    for (size_t i = 0; i < wire.rtp.size(); ++i) {
        // Drops indexes 3, 13, 23 and so on. With 24 packets, index 23 is the last and is kept, so
        // `dropped` ends at 2.
        if (i % 10 == 3 && i + 1 < wire.rtp.size()) {
            ++dropped;
            continue;
        }
        RtpPacketReceived packet;
        ASSERT_TRUE(packet.Parse(wire.rtp[i].data(), wire.rtp[i].size()));
        stream.OnRtpPacket(packet);
    }
    stream.OnRtcpTimer(CurrentTime());
    ASSERT_EQ(rtcp_out.rtcp.size(), 1u);
    std::optional<rtcp::ReceiverReport> rr;
    rtcp::ParseCompoundPacket(rtcp_out.rtcp[0], [&](const rtcp::Packet& p) {
        if (auto* r = std::get_if<rtcp::ReceiverReport>(&p)) rr = *r;
    });
    ASSERT_TRUE(rr.has_value());
    EXPECT_EQ(rr->sender_ssrc(), 0x99u);
    ASSERT_EQ(rr->report_blocks().size(), 1u);
    const auto& block = rr->report_blocks()[0];
    EXPECT_EQ(block.source_ssrc(), 0x1234u);
    EXPECT_EQ(block.cumulative_lost(), dropped);
    // The last packet arrived, so the highest number is the first, 100, plus the count less one:
    // 24 packets would give 123.
    EXPECT_EQ(block.extended_high_seq_num(), 100 + wire.rtp.size() - 1);
}

// XORs every byte with a key, handing the frame back from inside Transform with its own lock
// held, as a real transformer may. Drops every `drop_every`-th frame when set.
class XorTransformer : public FrameTransformerInterface {
public:
    explicit XorTransformer(uint8_t key, int drop_every = 0) : key_(key), drop_every_(drop_every) {}

    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
        // Held through the callback below, so the stream must not call back into this object from
        // OnTransformedFrame: the mutex is not recursive and the thread would lock itself out.
        std::lock_guard<std::mutex> lock(mutex_);
        ++frames;
        // Returning destroys the frame, since this function owns it. With 5, frames 5, 10, 15 and
        // so on vanish.
        if (drop_every_ > 0 && frames % drop_every_ == 0) return;
        std::vector<uint8_t> data(frame->GetData().begin(), frame->GetData().end());
        // The same key undoes itself: 0x0f becomes 0x55 on the way out and 0x0f again on the way
        // in.
        for (uint8_t& b : data) b ^= key_;
        frame->SetData(data);
        if (callback_) callback_->OnTransformedFrame(std::move(frame));
    }
    void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback> c) override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = c;
    }
    // Takes the lock too, so it waits for a Transform in progress, and no callback is made after
    // it returns.
    void UnregisterTransformedFrameCallback() override {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = nullptr;
    }

    // Counts frames that are then dropped as well, so the receive side reaches 100 with drops or
    // without.
    int frames = 0;

private:
    std::mutex mutex_;
    const uint8_t key_;
    const int drop_every_;
    scoped_refptr<TransformedFrameCallback> callback_;
};

// Frames transformed on the way out and back on the way in play as the tone; what crossed the
// wire was the transformed frame, not the encoder's. A frame the receive transformer drops is
// concealed.
TEST(AudioStreamTransformerTest, TransformedFramesCrossTheWireAndPlay) {
    for (int drop_every : {0, 5}) {
        SCOPED_TRACE(drop_every);
        auto outgoing = make_ref_counted<XorTransformer>(0x5a);
        auto incoming = make_ref_counted<XorTransformer>(0x5a, drop_every);
        AudioSendStream::Config send_config;
        send_config.codec = {.num_channels = 1, .frame_size_ms = 20};
        send_config.frame_transformer = outgoing;
        AudioReceiveStream::Config receive_config;
        receive_config.jitter_buffer_min_delay_ms = 40;
        receive_config.frame_transformer = incoming;
        AudioLink link({.delay = TimeDelta::Millis(10)}, {}, 1, send_config, receive_config);
        link.send->Start();
        SineGenerator sine(440, 48000);
        link.network.AddPeriodic(TimeDelta::Millis(10), [&] {
            link.send->SendAudioData(Frame(sine.Next(480), 48000, 1));
        });
        link.network.AddPeriodic(TimeDelta::Millis(10), [&] { link.Pull(); });
        link.network.RunFor(TimeDelta::Seconds(2));
        EXPECT_EQ(outgoing->frames, 100);
        EXPECT_EQ(incoming->frames, 100);
        // On the wire: the encoder's packet XORed, which is not a valid Opus packet of 20 ms.
        auto decoder = AudioDecoderOpus::Create(1, 48000);
        int valid = 0;
        for (const auto& bytes : link.to_b.sent_rtp) {
            RtpPacket packet;
            ASSERT_TRUE(packet.Parse(bytes));
            // 960 samples are 20 ms at 48 kHz. A scrambled first byte may still read as a 20 ms
            // packet now and then, so a few are allowed; untransformed, all 100 would count.
            valid += decoder->PacketDuration(packet.payload()) == 960 ? 1 : 0;
        }
        EXPECT_LT(valid, 10);
        const auto played = std::span<const int16_t>(link.sink.samples).subspan(48 * 400);
        EXPECT_NEAR(DominantFrequency(played, 48000, 100, 2000), 440, 1);
        const auto stats = link.receive->GetStats().jitter_buffer;
        if (drop_every == 0) {
            EXPECT_EQ(stats.samples_concealed, 0u);
            EXPECT_NEAR(*EstimateFrequency(played, 48000), 440, 0.5);
        } else {
            // Every fifth of 100 frames is 20 drops of 960 samples, but frame 100 arrives too near
            // the end of the run to be played, which leaves 19. The margin is two frames either
            // way.
            EXPECT_NEAR(static_cast<double>(stats.samples_concealed), 19 * 960, 2 * 960);
        }
    }
}

// A transformer that keeps frames and hands them back late: a frame handed back after its
// stream is gone goes nowhere.
TEST(AudioStreamTransformerTest, LateFramesAfterTheStreamIsGoneAreDropped) {
    class Holding : public FrameTransformerInterface {
    public:
        void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
            held.push_back(std::move(frame));
        }
        void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback> c) override {
            callback = c;
        }
        // Only notes the call and keeps `callback`, so that the test can still use it when the
        // stream is gone.
        void UnregisterTransformedFrameCallback() override { unregistered = true; }
        std::vector<std::unique_ptr<TransformableFrameInterface>> held;
        // This reference keeps the callback object alive beyond the stream that registered it.
        scoped_refptr<TransformedFrameCallback> callback;
        bool unregistered = false;
    };
    auto holding = make_ref_counted<Holding>();
    CapturingTransport transport;
    {
        auto config = SendConfig(&transport);
        config.codec.frame_size_ms = 20;
        config.frame_transformer = holding;
        AudioSendStream stream(config);
        stream.Start();
        SineGenerator sine(440, 48000);
        for (int i = 0; i < 4; ++i) stream.SendAudioData(Frame(sine.Next(480), 48000, 1));
        // 40 ms of audio makes two packets, and both wait here: nothing is sent until a frame is
        // handed back.
        ASSERT_EQ(holding->held.size(), 2u);
        // While the stream lives, a frame handed back goes out within the call.
        holding->callback->OnTransformedFrame(std::move(holding->held[0]));
        EXPECT_EQ(transport.rtp.size(), 1u);
    }
    EXPECT_TRUE(holding->unregistered);
    holding->callback->OnTransformedFrame(std::move(holding->held[1]));
    EXPECT_EQ(transport.rtp.size(), 1u);
}

}  // namespace
}  // namespace webrtc::test
