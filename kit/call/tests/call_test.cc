// The Call: audio both ways between two Calls, RTCP and RTP routing, the bitrate configuration,
// network state and stream teardown.
#include "kit/call/call.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/audio/audio_mixer.h"
#include "kit/audio/testing/tone.h"
#include "kit/call/tests/call_test_support.h"
#include "kit/rtp/rtcp_compound.h"

namespace webrtc::test {
namespace {

// Checks Calls from the outside: streams or bare routes are attached to one or both Calls of a
// CallPair, packets or estimates go in, and counters, statistics and played samples are compared
// with exact or bounded values. The audio tests drive two tones through the simulated network,
// where a periodic 10 ms tick both captures and plays, so things move only while the network runs.
// The routing tests skip the audio and feed built packets straight into one Call's receiver,
// counting which routes they reach. The allocator tests need no Call at all: they register
// observers on a BitrateAllocator and read the shares it hands out.
constexpr uint32_t kAudioA = 0xa0d1'0001;
constexpr uint32_t kAudioB = 0xb0d1'0002;

// The raw sink of a receive stream: every sample played (first channel).
class CollectingSink : public AudioSinkInterface {
public:
    // Steps through interleaved samples by the channel count, so only channel 0 is kept. Samples
    // pile up over all calls, which lets a test cut off the start by index: at 48 kHz, the first
    // 48000 entries are the first second.
    void OnData(const Data& audio) override {
        for (size_t i = 0; i < audio.samples_per_channel; ++i) {
            samples.push_back(audio.data[i * audio.channels]);
        }
    }
    std::vector<int16_t> samples;
};

// Sums in double, since the squares of 16-bit samples would soon overflow an int: two full-scale
// squares already reach 2^31. An empty span gives 0 instead of dividing by zero.
double Rms(std::span<const int16_t> samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// One side of an audio call: a send stream with a tone, a receive stream played every 10 ms.
struct AudioSide {
    // The two sides of a call swap local and remote, so that what one sends is what the other
    // takes. The stream keeps a pointer to the sink member, so an AudioSide must stay where it was
    // built. Seeds taken from the SSRCs differ between streams but are the same in every run.
    AudioSide(Call& call, NetworkTransport& transport, uint32_t local, uint32_t remote,
              double frequency)
        : call(call), tone(frequency, 48000) {
        AudioSendStream::Config send_config;
        send_config.ssrc = local;
        send_config.extensions = TestExtensions();
        send_config.cname = "cname";
        send_config.transport = &transport;
        send_config.rtcp_random_seed = local;
        send = call.CreateAudioSendStream(std::move(send_config));
        AudioReceiveStream::Config receive_config;
        receive_config.remote_ssrc = remote;
        receive_config.local_ssrc = local;
        receive_config.cname = "cname";
        receive_config.rtcp_send_transport = &transport;
        receive_config.rtcp_random_seed = remote;
        receive = call.CreateAudioReceiveStream(std::move(receive_config));
        receive->SetSink(&sink);
        send->Start();
    }

    // Handles 480 samples, which is 10 ms at 48 kHz, and so has to be called every 10 ms of
    // network time. The send stream may have been destroyed and set to null, while playing goes
    // on. The pulled frame is dropped, because the tests read the sink.
    void Tick() {
        const std::vector<int16_t> pcm = tone.Next(480);
        if (send != nullptr) send->OnData(pcm.data(), 16, 48000, 1, 480, std::nullopt);
        AudioFrame out;
        receive->GetAudioFrameWithInfo(48000, &out);
    }

    Call& call;
    SineGenerator tone;
    CollectingSink sink;
    // Not owned here: a test that destroys the stream through the Call must also clear this
    // pointer before the network runs again, or the next tick would use a dead stream.
    AudioSendStream* send = nullptr;
    AudioReceiveStream* receive = nullptr;
};

struct AudioCall {
    // The sides hold on to the pair's Calls and transports, so the pair has to be declared, and
    // thus built, before them. A delay of 40 ms each way gives the 80 ms round trip expected
    // below. The tones differ, 440 Hz from a and 660 Hz from b, so that a recording shows whose
    // audio it is.
    explicit AudioCall(const BitrateConstraints& bitrate = {})
        : pair({.delay = TimeDelta::Millis(40)}, {.delay = TimeDelta::Millis(40)}, 7, bitrate),
          a(*pair.call_a, pair.transport_a, kAudioA, kAudioB, 440),
          b(*pair.call_b, pair.transport_b, kAudioB, kAudioA, 660) {
        // The callback captures this, so the AudioCall must neither move nor go away while the
        // network can still run.
        pair.network.AddPeriodic(TimeDelta::Millis(10), [this] {
            a.Tick();
            b.Tick();
        });
    }

    CallPair pair;
    AudioSide a;
    AudioSide b;
};

// In 12 s each side captures 1200 blocks of 10 ms, which make 600 packets of 20 ms.
TEST(CallTest, AudioBothWaysWithReportsAndTransportFeedback) {
    AudioCall call;
    call.pair.network.RunFor(TimeDelta::Seconds(12));

    for (AudioSide* side : {&call.a, &call.b}) {
        const auto sent = side->send->GetStats();
        // Sent counts are compared with the other side's receive stream, so each pass of the loop
        // covers one direction.
        const auto received = (side == &call.a ? call.b : call.a).receive->GetStats();
        const std::string name = side == &call.a ? "a" : "b";
        // 20 ms packets for 12 s, less the last one or two in flight.
        EXPECT_GE(sent.packets_sent, 598u) << name;
        // The cast comes before the subtraction to keep it signed. With 40 ms on the way, two
        // packets of 20 ms can still be in flight when the run ends, and the margin of 3 allows
        // for that.
        EXPECT_GE(received.packets_received, static_cast<int64_t>(sent.packets_sent) - 3) << name;
        // The peer's receiver reports came back to the send stream: a round trip of 80 ms.
        ASSERT_TRUE(sent.rtt.has_value()) << name;
        EXPECT_NEAR(sent.rtt->ms(), 80, 2) << name;
        // Opus at its configured rate: the share of the target it was given.
        EXPECT_EQ(sent.target_bitrate_bps, 32'000) << name;
    }
    // What was played is the other side's tone.
    const auto played = std::span<const int16_t>(call.b.sink.samples).subspan(48000);
    // The search range of 300 to 800 Hz holds both tones, so a side that heard itself would show
    // 660 and fail. The first second is skipped to leave the start of playout out of the
    // measurement.
    EXPECT_NEAR(DominantFrequency(played, 48000, 300, 800), 440, 5);
    // A dominant frequency can be found in a very faint signal too, so the level is checked as
    // well.
    EXPECT_GT(Rms(played), 2000);

    // Every packet carried a transport-wide number, and the peer's feedback about them came back
    // to congestion control.
    EXPECT_EQ(call.pair.transport_a.rtp_with_transport_sequence, call.pair.transport_a.rtp_sent);
    const auto stats = call.pair.call_a->GetTransportControllerSend()->GetStats();
    ASSERT_TRUE(stats.acknowledged_rate.has_value());
    // Accepts 25 to 65 kbps. The measured rate may lie above Opus's 32 kbps because of headers: at
    // 50 packets a second the 12-byte fixed RTP header alone adds 4.8 kbps.
    EXPECT_NEAR(stats.acknowledged_rate->kbps(), 45, 20);
    // The feedback interval adds up to 100 ms to the path's 80.
    EXPECT_GE(stats.rtt.ms(), 80);
    // 80 ms of path, up to 100 ms of waiting for feedback, and 5 ms of slack.
    EXPECT_LE(stats.rtt.ms(), 185);
    EXPECT_EQ(call.pair.call_a->GetStats().rtp_packets_unknown_ssrc, 0u);
}

// Changes the limits of a running call and checks that the encoder follows: the maximum caps it at
// 24 and then 8 kbps, until the encoder's own floor of 6 kbps takes over.
TEST(CallTest, BitrateConfigurationLimitsTheAudioEncoder) {
    AudioCall call(
        {.min_bitrate_bps = 10'000, .start_bitrate_bps = 20'000, .max_bitrate_bps = 24'000});
    // Up from the start rate to the maximum, which is below Opus's configured 32 kbps.
    call.pair.network.RunFor(TimeDelta::Seconds(1));
    EXPECT_EQ(call.a.send->GetStats().target_bitrate_bps, 24'000);
    // The start rate here lies above the new maximum, and the maximum is expected to win.
    call.pair.call_a->GetTransportControllerSend()->SetSdpBitrateParameters(
        {.min_bitrate_bps = 5'000, .start_bitrate_bps = 20'000, .max_bitrate_bps = 8'000});
    call.pair.network.RunFor(TimeDelta::Seconds(1));
    EXPECT_EQ(call.a.send->GetStats().target_bitrate_bps, 8'000);
    EXPECT_EQ(call.pair.call_a->GetStats().send_bandwidth_bps, 8'000);
    // Never below what Opus can do.
    call.pair.call_a->GetTransportControllerSend()->SetSdpBitrateParameters(
        {.min_bitrate_bps = 1'000, .start_bitrate_bps = 2'000, .max_bitrate_bps = 2'000});
    call.pair.network.RunFor(TimeDelta::Seconds(1));
    // The encoder stays at 6 kbps although the configured maximum is only 2 kbps: its floor
    // outranks the cap.
    EXPECT_EQ(call.a.send->GetStats().target_bitrate_bps, 6'000);
}

TEST(CallTest, NothingLeavesWhileTheNetworkIsDown) {
    AudioCall call;
    // Takes part in the bitrate split only. No frame is ever sent from it here, so the transport's
    // RTP count is audio alone. It is declared after the call because its destructor still uses
    // the Call.
    FakeVideoSender video(*call.pair.call_a, call.pair.transport_a, 0x71de0001,
                          DataRate::KilobitsPerSec(50), DataRate::KilobitsPerSec(500));
    call.pair.network.RunFor(TimeDelta::Seconds(1));
    EXPECT_GT(video.rate(), DataRate::Zero());

    // Audio is the only media type signalled so far, and its being down stops the whole transport,
    // so video's share is expected to fall to zero too.
    call.pair.call_a->SignalChannelNetworkState(MediaType::AUDIO, kNetworkDown);
    const int sent_before = call.pair.transport_a.rtp_sent;
    call.pair.network.RunFor(TimeDelta::Seconds(1));
    // Exact equality matters: the ticks go on capturing audio for this second, and none of it may
    // get out.
    EXPECT_EQ(call.pair.transport_a.rtp_sent, sent_before);
    EXPECT_EQ(video.rate(), DataRate::Zero());
    EXPECT_EQ(call.pair.call_a->GetStats().send_bandwidth_bps, 0);

    // Video says it is up: the transport is usable again, and what waited goes out.
    call.pair.call_a->SignalChannelNetworkState(MediaType::VIDEO, kNetworkUp);
    call.pair.network.RunFor(TimeDelta::Millis(100));
    // The second of downtime left about 50 packets of 20 ms waiting, and the 100 ms since then add
    // about 5. Passing 50 therefore takes the backlog as well as fresh audio.
    EXPECT_GT(call.pair.transport_a.rtp_sent, sent_before + 50);
    EXPECT_GT(video.rate(), DataRate::Zero());
}

TEST(CallTest, DestroyingASendStreamDropsItsQueuedPackets) {
    AudioCall call;
    call.pair.network.RunFor(TimeDelta::Millis(500));
    call.pair.call_a->SignalChannelNetworkState(MediaType::ANY, kNetworkDown);
    call.pair.network.RunFor(TimeDelta::Millis(500));
    // 500 ms of audio captured while down is about 25 packets, so more than 20 must be waiting.
    // Without this check the zero below could pass on a queue that had never filled.
    EXPECT_GT(call.pair.call_a->GetTransportControllerSend()->GetStats().pacer_queued_packets, 20u);
    call.pair.call_a->DestroyAudioSendStream(call.a.send);
    // Has to happen before the network runs again, since the tick still calls into side a and
    // skips sending only on null.
    call.a.send = nullptr;
    // Read with no network time in between, so the packets must be gone by the time the destroy
    // call returns.
    EXPECT_EQ(call.pair.call_a->GetTransportControllerSend()->GetStats().pacer_queued_packets, 0u);
    const int sent_before = call.pair.transport_a.rtp_sent;
    call.pair.call_a->SignalChannelNetworkState(MediaType::ANY, kNetworkUp);
    call.pair.network.RunFor(TimeDelta::Millis(100));
    // With the network up again, any leftover packet would now reach the transport and raise the
    // count.
    EXPECT_EQ(call.pair.transport_a.rtp_sent, sent_before);
    // The other direction is untouched.
    EXPECT_GT(call.pair.transport_b.rtp_sent, 40);
}

// Routes that count what reaches them.
struct CountingRoutes {
    explicit CountingRoutes(std::vector<uint32_t> ssrcs, std::optional<TimeDelta> rtt = {})
        : ssrcs(std::move(ssrcs)), rtt(rtt) {}
    // The callbacks capture this, so the object must stay in place and be unregistered before it
    // goes away. The null members leave out the RTCP timer and a way to send RTCP, which a pure
    // counter does not need. The rtt callback may return an empty value, meaning no round trip has
    // been measured.
    Call::StreamRoutes Make() {
        return {.ssrcs = ssrcs,
                .local_ssrc = 0,
                .deliver_rtcp = [this](std::span<const uint8_t>) { ++rtcp; },
                .deliver_rtp = [this](const RtpPacketReceived&) { ++rtp; },
                .next_rtcp_deadline = nullptr,
                .on_rtcp_timer = nullptr,
                .rtt = [this] { return rtt; },
                .rtcp_transport = nullptr};
    }
    std::vector<uint32_t> ssrcs;
    std::optional<TimeDelta> rtt;
    int rtcp = 0;
    int rtp = 0;
};

// Takes and returns the packet by value, so that a temporary can be addressed and built in one
// expression. Mind the order of the two numbers: sender, then media.
template <typename P>
P WithSsrcs(P packet, uint32_t sender, uint32_t media) {
    packet.SetSenderSsrc(sender);
    packet.SetMediaSsrc(media);
    return packet;
}

// Sets nothing but the SSRC the block is about, which is all that the routing cases depend on.
rtcp::ReportBlock BlockAbout(uint32_t ssrc) {
    rtcp::ReportBlock block;
    block.SetMediaSsrc(ssrc);
    return block;
}

// Packets go straight into call_a's receiver, so the network never runs and the counts can be read
// right after each delivery. Only the Call under test is used from the pair.
TEST(CallTest, RoutesRtcpToEveryStreamItConcerns) {
    CallPair pair({}, {}, 1);
    Call& call = *pair.call_a;
    // Send stream 1 sends 0x1 with retransmissions on 0x2; send stream 2 sends 0x3. Receive
    // streams take 0x10 and 0x11.
    CountingRoutes send1({0x1, 0x2}), send2({0x3}, TimeDelta::Millis(123)), recv10({0x10}),
        recv11({0x11});
    // The object's address is the key of the registration, and the same address unregisters it
    // below.
    call.RegisterSendStream(&send1, send1.Make());
    call.RegisterSendStream(&send2, send2.Make());
    call.RegisterReceiveStream(&recv10, recv10.Make());
    call.RegisterReceiveStream(&recv11, recv11.Make());

    // Concerns two streams at once: the receive stream that takes its sender, 0x10, and the send
    // stream that its block is about, 0x1.
    rtcp::SenderReport sr_from_10;
    sr_from_10.SetSenderSsrc(0x10);
    sr_from_10.AddReportBlock(BlockAbout(0x1));
    // Its sender, 0x99, belongs to no stream, so only the report block can lead it to send stream
    // 2.
    rtcp::ReceiverReport rr_about_3;
    rtcp::ReceiverReport rr_about_nobody;
    rr_about_3.SetSenderSsrc(0x99);
    rr_about_3.AddReportBlock(BlockAbout(0x3));
    rr_about_nobody.SetSenderSsrc(0x98);
    rr_about_nobody.AddReportBlock(BlockAbout(0x77));
    // The target is named in the request entry. The sender is 0x10, yet recv10 is expected to get
    // nothing: feedback goes to the stream it is about, not to the one that receives its sender.
    rtcp::Fir fir;
    fir.SetSenderSsrc(0x10);
    fir.AddRequestTo(0x3, 1);
    // The unknown source comes first, so routing has to look past it to find 0x11.
    rtcp::Sdes sdes;
    sdes.AddCName(0x77, "a source we do not take");
    sdes.AddCName(0x11, "peer");
    rtcp::Bye bye;
    bye.SetSenderSsrc(0x10);
    // Addresses the second SSRC of send stream 1, so a stream must be found by any SSRC it
    // registered and not just by its first.
    rtcp::Nack nack_rtx = WithSsrcs(rtcp::Nack(), 0x10, 0x2);
    nack_rtx.SetPacketIds({5});
    rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(0x10);
    feedback.SetBase(0, Timestamp::Seconds(1));
    // Names the SSRCs of both send streams, yet neither is expected to get it. Its effect shows in
    // the target bitrate checked at the end.
    rtcp::Remb remb;
    remb.SetSenderSsrc(0x10);
    remb.SetBitrateBps(123'000);
    remb.SetSsrcs({0x1, 0x3});

    // Dropping 4 bytes leaves the RTCP length field, which counts 32-bit words, claiming one word
    // more than there is. The sender can still be read, but no stream may get any part of the
    // packet.
    std::vector<uint8_t> truncated = sr_from_10.Build();
    truncated.resize(truncated.size() - 4);

    struct Case {
        std::string name;
        std::vector<uint8_t> packet;
        std::vector<int> expected;  // send1, send2, recv10, recv11
    };
    const std::vector<Case> cases = {
        {"NACK on the RTX SSRC", nack_rtx.Build(), {1, 0, 0, 0}},
        {"PLI", WithSsrcs(rtcp::Pli(), 0x11, 0x3).Build(), {0, 1, 0, 0}},
        {"FIR", fir.Build(), {0, 1, 0, 0}},
        {"SR with a block about 0x1", sr_from_10.Build(), {1, 0, 1, 0}},
        {"RR about 0x3", rr_about_3.Build(), {0, 1, 0, 0}},
        {"RR about nobody here", rr_about_nobody.Build(), {0, 0, 0, 0}},
        {"SDES", sdes.Build(), {0, 0, 0, 1}},
        {"BYE", bye.Build(), {0, 0, 1, 0}},
        {"transport feedback", feedback.Build(), {0, 0, 0, 0}},
        {"REMB", remb.Build(), {0, 0, 0, 0}},
        {"compound: SR, SDES, PLI",
         rtcp::CompoundPacket()
             .Append(sr_from_10)
             .Append(sdes)
             .Append(WithSsrcs(rtcp::Pli(), 0x10, 0x3))
             .Release(),
         {1, 1, 1, 1}},
        {"truncated", truncated, {0, 0, 0, 0}},
    };
    // Counters are reset for each case, so a case shows only its own deliveries. In the compound
    // packet, the report reaches send1 and recv10, the SDES recv11 and the PLI send2, which gives
    // one each.
    for (const Case& c : cases) {
        for (CountingRoutes* r : {&send1, &send2, &recv10, &recv11}) r->rtcp = 0;
        call.Receiver()->DeliverRtcpPacket(CopyOnWriteBuffer(std::span<const uint8_t>(c.packet)));
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        EXPECT_EQ((std::vector<int>{send1.rtcp, send2.rtcp, recv10.rtcp, recv11.rtcp}), c.expected)
            << c.name;
    }
    // This count runs over all the cases: exactly one means that the truncated packet was noticed
    // and the others all parsed.
    EXPECT_EQ(call.GetStats().rtcp_packets_malformed, 1u);
    // The receiver estimate set the target; the round trip send stream 2 measured reached
    // congestion control.
    EXPECT_EQ(call.GetStats().send_bandwidth_bps, 123'000);
    EXPECT_EQ(call.GetStats().rtt_ms, 123);
    // The routes' callbacks point into these local objects, which are destroyed before the pair
    // and its Calls, so they are taken out first.
    call.UnregisterStream(&send1);
    call.UnregisterStream(&send2);
    call.UnregisterStream(&recv10);
    call.UnregisterStream(&recv11);
}

// One number serves as both the RTP sequence number and the transport-wide one. The extension is
// set before the payload is allocated, because it lies ahead of the payload in the packet. The
// bytes are copied out, as the packet ends with the function.
std::vector<uint8_t> RtpPacketBytes(const RtpHeaderExtensionMap& extensions, uint32_t ssrc,
                                    uint16_t transport_sequence_number) {
    RtpPacketToSend packet(&extensions);
    packet.SetPayloadType(111);
    packet.SetSsrc(ssrc);
    packet.SetSequenceNumber(transport_sequence_number);
    packet.SetExtension<TransportSequenceNumber>(transport_sequence_number);
    packet.AllocatePayload(100);
    return {packet.data().begin(), packet.data().end()};
}

TEST(CallTest, RoutesRtpBySsrcAndAsksAboutUnknownOnes) {
    // Only the way from b to a gets a delay, since the feedback checked at the end is what travels
    // on it.
    CallPair pair({}, {.delay = TimeDelta::Millis(10)}, 1);
    Call& call = *pair.call_b;
    CountingRoutes known({0x20});
    CountingRoutes late({0x21});
    // These routes alone get a transport and a local SSRC of their own. The late stream has
    // neither, so the feedback has just one way out.
    Call::StreamRoutes routes = known.Make();
    routes.local_ssrc = 0xbbbb;
    routes.rtcp_transport = &pair.transport_b;
    call.RegisterReceiveStream(&known, routes);

    int asked = 0;
    // Returning true from the callback says that a stream now takes the SSRC, and the packet is
    // then looked up again, so the one that caused the binding is not lost.
    auto deliver = [&](uint32_t ssrc, uint16_t number, bool make_stream) {
        RtpPacketReceived packet(&pair.extensions);
        ASSERT_TRUE(packet.Parse(RtpPacketBytes(pair.extensions, ssrc, number)));
        call.Receiver()->DeliverRtpPacket(MediaType::AUDIO, std::move(packet),
                                          [&](const RtpPacketReceived& p) {
                                              ++asked;
                                              // As a channel binding a stream by its MID would.
                                              if (make_stream && p.Ssrc() == 0x21) {
                                                  call.RegisterReceiveStream(&late, late.Make());
                                                  return true;
                                              }
                                              return false;
                                          });
    };
    deliver(0x20, 1, false);
    deliver(0x21, 2, false);
    deliver(0x21, 3, true);
    deliver(0x21, 4, false);  // bound now: not asked again
    // Packet 1 goes to known. Packet 2 is asked about, refused and counted as unknown. Packet 3 is
    // asked about, binds late and reaches it, and packet 4 goes there directly. That makes 1 and 2
    // deliveries, 2 questions, 3 routed and 1 unknown.
    EXPECT_EQ(known.rtp, 1);
    EXPECT_EQ(late.rtp, 2);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(call.GetStats().rtp_packets_routed, 3u);
    EXPECT_EQ(call.GetStats().rtp_packets_unknown_ssrc, 1u);

    // Feedback about all four goes back through the first receive stream's transport, from its
    // SSRC, within the feedback interval.
    std::optional<rtcp::TransportFeedback> feedback;
    // Replaces the receiver the pair installed on endpoint a, so call_a no longer sees this
    // traffic and the test reads the raw bytes. If several feedback packets come, the last one is
    // kept.
    pair.network.a().SetReceiver([&](std::vector<uint8_t> bytes, Timestamp) {
        rtcp::ParseCompoundPacket(bytes, [&](const rtcp::Packet& p) {
            if (auto* f = std::get_if<rtcp::TransportFeedback>(&p)) feedback = *f;
        });
    });
    // Enough for a feedback interval of 100 ms and the link's 10 ms.
    pair.network.RunFor(TimeDelta::Millis(150));
    ASSERT_TRUE(feedback.has_value());
    EXPECT_EQ(feedback->sender_ssrc(), 0xbbbbu);
    EXPECT_EQ(feedback->base_sequence(), 1);
    // Four includes number 2, which no stream took: arrival is reported for the transport as a
    // whole, whatever becomes of the packet.
    EXPECT_EQ(feedback->received_count(), 4u);
    call.UnregisterStream(&known);
    call.UnregisterStream(&late);
}

// Records its share.
class ShareObserver : public BitrateAllocatorObserver {
public:
    // Counts every call, even one that repeats the same share, so that a needless notice can be
    // told from none.
    void OnBitrateUpdated(const BitrateAllocationUpdate& update) override {
        share = update.target_bitrate;
        ++updates;
    }
    DataRate share;
    int updates = 0;
};

TEST(BitrateAllocatorTest, AudioFirstThenTheRestEvenlyWithinLimits) {
    struct Case {
        int64_t target_kbps;
        // At 1000, audio takes 32 and the other 968 split into 484 each. At 100, the 68 left
        // cannot cover two minimums of 50, so video 1 gets it all. At 40, the 8 left cover
        // neither. At 4000, half of 3968 would be 1984, so video 1 stops at 1500 and video 2 gets
        // 2468.
        std::vector<int64_t> expected_kbps;  // audio, video 1, video 2
    } cases[] = {
        {1000, {32, 484, 484}},  // even split of what audio leaves
        {300, {32, 134, 134}},    {150, {32, 59, 59}},
        {100, {32, 68, 0}},                          // video 2's minimum no longer fits: paused
        {40, {32, 0, 0}},         {10, {10, 0, 0}},  // audio's minimum is 6
        {5, {0, 0, 0}},           {3000, {32, 1484, 1484}},
        {4000, {32, 1500, 2468}},  // video 1 capped at its maximum, the rest to video 2
    };
    for (const Case& c : cases) {
        // A new allocator for each case, so that no pause or share from an earlier target can
        // affect the next.
        BitrateAllocator allocator;
        ShareObserver audio, video1, video2;
        allocator.AddObserver(&video1, {.min_bitrate = DataRate::KilobitsPerSec(50),
                                        .max_bitrate = DataRate::KilobitsPerSec(1500)});
        // Added between the two videos on purpose of the check: its priority has to come from the
        // audio flag, not from being registered first.
        allocator.AddObserver(&audio, {.min_bitrate = DataRate::KilobitsPerSec(6),
                                       .max_bitrate = DataRate::KilobitsPerSec(32),
                                       .audio = true});
        // No maximum is given, so this observer can take up whatever the capped one leaves.
        allocator.AddObserver(&video2, {.min_bitrate = DataRate::KilobitsPerSec(50)});
        allocator.OnNetworkEstimateChanged(
            {.at_time = Timestamp::Zero(), .target_rate = DataRate::KilobitsPerSec(c.target_kbps)});
        EXPECT_EQ(
            (std::vector<int64_t>{audio.share.kbps(), video1.share.kbps(), video2.share.kbps()}),
            c.expected_kbps)
            << c.target_kbps << " kbps";
    }
}

TEST(BitrateAllocatorTest, ObserversHearOnlyOfChanges) {
    BitrateAllocator allocator;
    ShareObserver a, b;
    allocator.AddObserver(&a, {.min_bitrate = DataRate::KilobitsPerSec(10)});
    EXPECT_EQ(a.updates, 1);  // at once, with nothing to share yet
    EXPECT_EQ(a.share, DataRate::Zero());
    allocator.OnNetworkEstimateChanged({.target_rate = DataRate::KilobitsPerSec(100)});
    EXPECT_EQ(a.share, DataRate::KilobitsPerSec(100));
    // A new observer causes a new split of the last known estimate, 100 into 50 and 50, without
    // waiting for another estimate.
    allocator.AddObserver(&b, {.min_bitrate = DataRate::KilobitsPerSec(10)});
    EXPECT_EQ(a.share, DataRate::KilobitsPerSec(50));
    EXPECT_EQ(b.share, DataRate::KilobitsPerSec(50));
    const int a_updates = a.updates;
    // The same estimate again changes no share, so the update count must stand still.
    allocator.OnNetworkEstimateChanged({.target_rate = DataRate::KilobitsPerSec(100)});
    EXPECT_EQ(a.updates, a_updates);
    allocator.RemoveObserver(&b);
    EXPECT_EQ(a.share, DataRate::KilobitsPerSec(100));
    // Asking about an observer that has been removed gives zero.
    EXPECT_EQ(allocator.allocated(&b), DataRate::Zero());
}

}  // namespace
}  // namespace webrtc::test
