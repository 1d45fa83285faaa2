// RTX, the sender's packet history and the receiver's NACK generator.
#include <gtest/gtest.h>

#include "kit/base/fake_clock.h"
#include "kit/rtp/nack_generator.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet_history.h"
#include "kit/rtp/rtx.h"
#include "rtp_packetizer_test_util.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::ToBytes;

// The clock counts nanoseconds and Timestamp takes microseconds, so the division drops any
// remainder. These tests step in whole milliseconds, so nothing is lost when deadlines are
// compared for equality.
Timestamp Now(const FakeClock& clock) { return Timestamp::Micros(clock.TimeNanos() / 1000); }

// The payload pattern is seeded with the low byte of `seq`, so a test can tell from the bytes
// which packet it got back. Without extensions, CSRCs or padding the packet is the 12-byte RTP
// header plus `payload`, 112 bytes by default.
RtpPacketToSend MediaPacket(const RtpHeaderExtensionMap* map, uint16_t seq, size_t payload = 100) {
    RtpPacketToSend packet(map);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(90000);
    packet.SetSsrc(0xaaaa);
    packet.SetMarker(true);
    packet.SetPayload(test::Pattern(payload, static_cast<uint8_t>(seq)));
    return packet;
}

TEST(RtxTest, WrapsAndUnwrapsWithTheOriginalSequenceNumber) {
    RtpHeaderExtensionMap map;
    ASSERT_TRUE(map.RegisterByType(1, kRtpExtensionAudioLevel));
    // The two bytes of 0xfffe differ, so the payload check below would catch a swapped byte order.
    RtpPacketToSend original = MediaPacket(&map, 0xfffe);
    const uint32_t csrcs[] = {77};
    ASSERT_TRUE(original.SetCsrcs(csrcs));
    ASSERT_TRUE(original.SetExtension<AudioLevelExtension>(true, 9));
    ASSERT_TRUE(original.SetPadding(8));

    // Each pair maps a media payload type to the RTX type that carries it, so 96 goes out as 97.
    // The RTX stream has its own SSRC and its own numbering, which starts here at 500.
    RtxSender sender(0xbbbb, {{96, 97}, {100, 101}}, 500);
    const auto rtx = sender.Wrap(original);
    ASSERT_TRUE(rtx);
    EXPECT_EQ(rtx->PayloadType(), 97);
    EXPECT_EQ(rtx->Ssrc(), 0xbbbbu);
    EXPECT_EQ(rtx->SequenceNumber(), 500);
    EXPECT_EQ(rtx->Timestamp(), original.Timestamp());
    EXPECT_TRUE(rtx->Marker());
    EXPECT_EQ(rtx->Csrcs(), std::vector<uint32_t>{77});
    EXPECT_EQ(rtx->padding_size(), 0u);
    // An RTX payload is the original sequence number in network byte order, then the original
    // payload. The padding is not carried over.
    EXPECT_EQ(ToBytes(rtx->payload()), test::Concat({{0xff, 0xfe}, ToBytes(original.payload())}));
    EXPECT_EQ(sender.next_sequence_number(), 501);

    RtpPacketReceived received(&map, Timestamp::Millis(5));
    ASSERT_TRUE(received.Parse(rtx->data()));
    received.set_ecn(EcnMarking::kEct1);
    RtxReceiver receiver(0xaaaa, {{97, 96}});
    const auto restored = receiver.Unwrap(received);
    ASSERT_TRUE(restored);
    // The restored packet must match the original byte for byte, header extension and CSRC
    // included, except for the padding that Wrap left out. Padding sits at the end of a packet, so
    // cutting 8 bytes removes it, and 0x20 is the padding bit in the first header byte, which must
    // then be clear too.
    Bytes expected = ToBytes(original.data());
    expected.resize(expected.size() - 8);  // the padding
    expected[0] &= ~0x20;
    EXPECT_EQ(ToBytes(restored->data()), expected);
    // Arrival time and ECN marking are not part of the RTP bytes, so Unwrap has to copy them from
    // the RTX packet it was given.
    EXPECT_EQ(restored->arrival_time(), Timestamp::Millis(5));
    EXPECT_EQ(restored->ecn(), EcnMarking::kEct1);
    bool voice = false;
    uint8_t level = 0;
    EXPECT_TRUE(restored->GetExtension<AudioLevelExtension>(&voice, &level));
    EXPECT_EQ(level, 9);
}

TEST(RtxTest, RefusesWhatItCannotWrapOrUnwrap) {
    RtxSender sender(1, {{96, 97}}, 10);
    RtpPacketToSend other = MediaPacket(nullptr, 1);
    other.SetPayloadType(111);
    EXPECT_FALSE(sender.Wrap(other)) << "no RTX payload type for 111";
    // 1488 payload bytes and the 12-byte header make exactly 1500. The sequence number in front
    // brings the wrapped packet to 1502, which fits only when the caller passes that limit.
    const RtpPacketToSend full = MediaPacket(nullptr, 2, 1500 - 12);
    EXPECT_FALSE(sender.Wrap(full)) << "two bytes more would pass the packet size";
    EXPECT_TRUE(sender.Wrap(full, 1502));
    EXPECT_EQ(sender.next_sequence_number(), 11) << "only a made packet takes a number";

    RtxReceiver receiver(5, {{97, 96}});
    // With padding alone there is no payload to read the original sequence number from. The second
    // case has a long enough payload, but its type 98 is not in the receiver's map.
    RtpPacketToSend padding_only(nullptr);
    padding_only.SetPayloadType(97);
    padding_only.SetPadding(200);
    RtpPacketReceived received;
    ASSERT_TRUE(received.Parse(padding_only.data()));
    EXPECT_FALSE(receiver.Unwrap(received));
    padding_only.SetPayloadType(98);
    padding_only.SetPayload(Bytes{0, 1, 2});
    ASSERT_TRUE(received.Parse(padding_only.data()));
    EXPECT_FALSE(receiver.Unwrap(received));
}

TEST(RtpPacketHistoryTest, ServesResendsOncePerRtt) {
    FakeClock clock;
    RtpPacketHistory history;
    history.SetRtt(TimeDelta::Millis(50));
    // The loop runs through the wrap: 65530 to 65535 are six packets and 0 to 4 are five more. It
    // has to test with `!=`, since `seq < 5` would be false at the start.
    for (uint16_t seq = 65530; seq != 5; ++seq) {
        history.PutRtpPacket(MediaPacket(nullptr, seq), Now(clock));
        clock.AdvanceTime(TimeDelta::Millis(10));
    }
    EXPECT_EQ(history.size(), 11u);
    // Packet 2 was stored at 80 ms and it is now 110 ms. Being sent only 30 ms ago does not hold
    // back the first resend, though the RTT is 50 ms: the spacing runs from one resend to the
    // next.
    const RtpPacketToSend* packet = history.GetPacketForRetransmission(2, Now(clock));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->SequenceNumber(), 2);
    EXPECT_EQ(packet->payload()[0], test::Pattern(1, 2)[0]);
    // The NACK that crossed the resend in flight is not answered again within the RTT.
    clock.AdvanceTime(TimeDelta::Millis(49));
    EXPECT_EQ(history.GetPacketForRetransmission(2, Now(clock)), nullptr);
    clock.AdvanceTime(TimeDelta::Millis(1));
    // Exactly one RTT after the last resend is late enough. The refused request at 49 ms does not
    // add to the count.
    EXPECT_NE(history.GetPacketForRetransmission(2, Now(clock)), nullptr);
    EXPECT_EQ(history.RetransmissionCount(2), 2);
    EXPECT_EQ(history.GetPacketForRetransmission(6, Now(clock)), nullptr) << "never sent";
    EXPECT_NE(history.GetPacket(65531), nullptr);
}

TEST(RtpPacketHistoryTest, ForgetsByAgeAndByBytes) {
    FakeClock clock;
    {
        RtpPacketHistory history(1 << 20, TimeDelta::Seconds(1));
        history.PutRtpPacket(MediaPacket(nullptr, 1), Now(clock));
        clock.AdvanceTime(TimeDelta::Millis(600));
        history.PutRtpPacket(MediaPacket(nullptr, 2), Now(clock));
        clock.AdvanceTime(TimeDelta::Millis(401));
        // Packet 1 is now 1001 ms old and packet 2 is 401 ms old, so the one-second limit drops
        // only the first.
        EXPECT_EQ(history.GetPacketForRetransmission(1, Now(clock)), nullptr) << "older than 1 s";
        EXPECT_NE(history.GetPacketForRetransmission(2, Now(clock)), nullptr);
        EXPECT_EQ(history.size(), 1u);
        // A long RTT keeps packets longer, for a NACK that takes that long to come back.
        history.SetRtt(TimeDelta::Millis(800));
        history.PutRtpPacket(MediaPacket(nullptr, 3), Now(clock));
        clock.AdvanceTime(TimeDelta::Millis(2000));
        // The packet is 2000 ms old, twice the configured age, and is still held because of the
        // 800 ms RTT.
        EXPECT_NE(history.GetPacket(3), nullptr);
        EXPECT_NE(history.GetPacketForRetransmission(3, Now(clock)), nullptr);
    }
    {
        const size_t packet_size = MediaPacket(nullptr, 1).size();
        // The byte limit holds exactly three packets. Reaching it is allowed and only going over
        // it evicts, oldest first, so 3, 4 and 5 remain of the five.
        RtpPacketHistory history(3 * packet_size, TimeDelta::Seconds(10));
        for (uint16_t seq = 1; seq <= 5; ++seq) history.PutRtpPacket(MediaPacket(nullptr, seq), Now(clock));
        EXPECT_EQ(history.size(), 3u);
        EXPECT_EQ(history.bytes(), 3 * packet_size);
        EXPECT_EQ(history.GetPacket(2), nullptr);
        EXPECT_NE(history.GetPacket(3), nullptr);
        // The sender starting its numbers anew starts the history anew.
        history.PutRtpPacket(MediaPacket(nullptr, 40000), Now(clock));
        // The byte limit alone would have left 4 and 5 beside the new packet; a size of one shows
        // that the jump dropped them all.
        EXPECT_EQ(history.size(), 1u);
        EXPECT_NE(history.GetPacket(40000), nullptr);
    }
}

// Limits low enough to reach in a few steps. The default RTT spaces the asks until UpdateRtt gives
// another.
NackGenerator::Config SmallConfig() {
    NackGenerator::Config config;
    config.max_retries = 3;
    config.max_age = TimeDelta::Millis(500);
    config.default_rtt = TimeDelta::Millis(40);
    return config;
}

TEST(NackGeneratorTest, AsksAtOnceThenOncePerRttUntilTheHoleFills) {
    FakeClock clock;
    NackGenerator nack(SmallConfig());
    // The flags say whether the packet belongs to a key frame and whether it was recovered by a
    // resend. The first packet only sets where counting starts, so it opens no hole.
    EXPECT_TRUE(nack.OnReceivedPacket(65533, true, false, Now(clock)).nack_list.empty());
    EXPECT_EQ(nack.NextDeadline(), std::nullopt);
    auto result = nack.OnReceivedPacket(1, false, false, Now(clock));
    EXPECT_EQ(result.nack_list, (std::vector<uint16_t>{65534, 65535, 0}));
    EXPECT_FALSE(result.request_key_frame);
    EXPECT_EQ(nack.NextDeadline(), Now(clock) + TimeDelta::Millis(40));
    // A reordered packet and a repaired one fill their holes.
    nack.OnReceivedPacket(65534, false, false, Now(clock));
    clock.AdvanceTime(TimeDelta::Millis(39));
    EXPECT_TRUE(nack.OnTimeout(Now(clock)).nack_list.empty());
    nack.OnReceivedPacket(0, false, true, Now(clock));
    clock.AdvanceTime(TimeDelta::Millis(1));
    // 40 ms after the first ask, only 65535 is still open of the three holes, so it alone is asked
    // for again.
    EXPECT_EQ(nack.OnTimeout(Now(clock)).nack_list, std::vector<uint16_t>{65535});
    // A new RTT spaces the next ask.
    nack.UpdateRtt(TimeDelta::Millis(100));
    clock.AdvanceTime(TimeDelta::Millis(99));
    EXPECT_TRUE(nack.OnTimeout(Now(clock)).nack_list.empty());
    clock.AdvanceTime(TimeDelta::Millis(1));
    EXPECT_EQ(nack.OnTimeout(Now(clock)).nack_list, std::vector<uint16_t>{65535});
    nack.OnReceivedPacket(65535, false, true, Now(clock));
    EXPECT_EQ(nack.missing_count(), 0u);
    EXPECT_EQ(nack.NextDeadline(), std::nullopt);
}

TEST(NackGeneratorTest, FirstAskWaitsForReorderedPackets) {
    FakeClock clock;
    NackGenerator::Config config = SmallConfig();
    config.first_ask_delay = TimeDelta::Millis(10);
    NackGenerator nack(config);
    nack.OnReceivedPacket(100, true, false, Now(clock));
    // The jump to 103 opens holes at 101 and 102, but with a first-ask delay they are only
    // scheduled, not returned at once.
    EXPECT_TRUE(nack.OnReceivedPacket(103, false, false, Now(clock)).nack_list.empty());
    EXPECT_EQ(nack.NextDeadline(), Now(clock) + TimeDelta::Millis(10));
    // 101 was only late; 102 is still missing when the delay is up.
    clock.AdvanceTime(TimeDelta::Millis(6));
    nack.OnReceivedPacket(101, false, false, Now(clock));
    EXPECT_TRUE(nack.OnTimeout(Now(clock)).nack_list.empty());
    clock.AdvanceTime(TimeDelta::Millis(4));
    EXPECT_EQ(nack.OnTimeout(Now(clock)).nack_list, std::vector<uint16_t>{102});
    // Once the first ask is out, the RTT of 40 ms sets the spacing instead of the 10 ms delay.
    EXPECT_EQ(nack.NextDeadline(), Now(clock) + TimeDelta::Millis(40));
}

TEST(NackGeneratorTest, GivesUpAfterRetriesAndAsksForAKeyFrame) {
    FakeClock clock;
    NackGenerator nack(SmallConfig());
    nack.OnReceivedPacket(10, true, false, Now(clock));
    EXPECT_EQ(nack.OnReceivedPacket(12, false, false, Now(clock)).nack_list, std::vector<uint16_t>{11});
    // Only what it saw missing: nothing before its first packet.
    EXPECT_TRUE(nack.IsMissing(11));
    EXPECT_FALSE(nack.IsMissing(9));
    EXPECT_FALSE(nack.IsMissing(12));
    // Starts at one for the ask already returned when packet 12 arrived. The total of 3 below
    // shows that `max_retries` counts that first ask as well.
    int asks = 1;
    bool key_frame = false;
    // Time moves only to the deadlines the generator names, so this also checks that acting on
    // them is enough to reach the end. The bound of 20 keeps the loop finite if it never gives up.
    for (int i = 0; i < 20 && !key_frame; ++i) {
        ASSERT_TRUE(nack.NextDeadline());
        clock.SetTime(*nack.NextDeadline());
        const auto result = nack.OnTimeout(Now(clock));
        asks += static_cast<int>(result.nack_list.size());
        key_frame = result.request_key_frame;
    }
    EXPECT_EQ(asks, 3);
    EXPECT_TRUE(key_frame);
    EXPECT_EQ(nack.missing_count(), 0u);
    EXPECT_FALSE(nack.IsMissing(11));

    // A key frame after the hole mends it: giving up then asks for nothing more.
    nack.OnReceivedPacket(14, false, false, Now(clock));  // 13 missing
    nack.OnReceivedPacket(15, true, false, Now(clock));
    clock.AdvanceTime(TimeDelta::Millis(501));
    const auto result = nack.OnTimeout(Now(clock));
    // At 501 ms, hole 13 is past the 500 ms age limit and is dropped. The key frame at 15 came
    // after it, so decoding can go on from there.
    EXPECT_FALSE(result.request_key_frame);
    EXPECT_TRUE(result.nack_list.empty());
    EXPECT_EQ(nack.missing_count(), 0u);
}

TEST(NackGeneratorTest, GivesUpByAgeAtTheDeadlineItNamed) {
    FakeClock clock;
    NackGenerator::Config config = SmallConfig();
    // Asks 40 ms apart number about a dozen in 500 ms, far below 100, so age is what ends the
    // hole.
    config.max_retries = 100;
    NackGenerator nack(config);
    nack.OnReceivedPacket(1, true, false, Now(clock));
    nack.OnReceivedPacket(3, false, false, Now(clock));
    const Timestamp start = Now(clock);
    bool key_frame = false;
    while (!key_frame) {
        ASSERT_TRUE(nack.NextDeadline());
        // With asks at 0, 40 and so on up to 480 ms, the next would be due at 520 ms. The deadline
        // has to come earlier, at the moment the hole grows too old.
        ASSERT_LE(*nack.NextDeadline(), start + TimeDelta::Millis(501));
        clock.SetTime(*nack.NextDeadline());
        key_frame = nack.OnTimeout(Now(clock)).request_key_frame;
    }
    EXPECT_GT(Now(clock) - start, TimeDelta::Millis(500));
    EXPECT_EQ(nack.NextDeadline(), std::nullopt);
}

TEST(NackGeneratorTest, OverflowAndJumpsAskForAKeyFrame) {
    FakeClock clock;
    NackGenerator::Config config = SmallConfig();
    config.max_list_size = 10;
    {
        NackGenerator nack(config);
        nack.OnReceivedPacket(0, true, false, Now(clock));
        // Holes 1 to 8 fit in the list of 10.
        EXPECT_EQ(nack.OnReceivedPacket(9, false, false, Now(clock)).nack_list.size(), 8u);
        // Holes before a key frame are dropped first; that is enough here.
        nack.OnReceivedPacket(10, true, false, Now(clock));
        // Holes 11 to 14 would make 12 entries with the eight already there. Dropping the ones
        // before key frame 10 leaves just these four.
        auto result = nack.OnReceivedPacket(15, false, false, Now(clock));
        EXPECT_FALSE(result.request_key_frame);
        EXPECT_EQ(result.nack_list, (std::vector<uint16_t>{11, 12, 13, 14}));
        EXPECT_EQ(nack.missing_count(), 4u);
        // Without a key frame to fall back on, the list is cleared.
        result = nack.OnReceivedPacket(23, false, false, Now(clock));
        EXPECT_TRUE(result.request_key_frame);
        EXPECT_EQ(nack.missing_count(), 0u);
        EXPECT_TRUE(result.nack_list.empty());
    }
    {
        NackGenerator nack(config);
        nack.OnReceivedPacket(100, true, false, Now(clock));
        // The jump opens 99 holes at once, more than the list can hold. Counting goes on from 200,
        // so packet 202 then reports only 201.
        const auto result = nack.OnReceivedPacket(200, false, false, Now(clock));
        EXPECT_TRUE(result.request_key_frame);
        EXPECT_TRUE(result.nack_list.empty());
        EXPECT_EQ(nack.missing_count(), 0u);
        EXPECT_EQ(nack.OnReceivedPacket(202, false, false, Now(clock)).nack_list,
                  std::vector<uint16_t>{201});
        // The bound is inclusive: hole 201 itself is cleared.
        nack.ClearUpTo(201);
        EXPECT_EQ(nack.missing_count(), 0u);
    }
}

}  // namespace
}  // namespace webrtc
