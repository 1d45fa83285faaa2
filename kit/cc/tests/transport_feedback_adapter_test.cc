// The feedback adapter: sent packets matched to the peer's transport-wide feedback, after the
// feedback has been through its wire format.
#include "kit/cc/transport_feedback_adapter.h"

#include <optional>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kit/rtp/rtcp_compound.h"

namespace webrtc {
namespace {

constexpr Timestamp kStart = Timestamp::Seconds(1000);

// The feedback as it arrives: built, sent and parsed again.
rtcp::TransportFeedback OnTheWire(const rtcp::TransportFeedback& built) {
    // Going through Build() and the parser makes the adapter see what the wire can carry: 16-bit
    // numbers, a reference time in 64 ms ticks and arrival steps of 250 us.
    std::optional<rtcp::TransportFeedback> parsed;
    const std::vector<uint8_t> bytes = built.Build();
    EXPECT_TRUE(rtcp::ParseCompoundPacket(bytes, [&](const rtcp::Packet& p) {
        if (auto* f = std::get_if<rtcp::TransportFeedback>(&p)) parsed = *f;
    }));
    EXPECT_TRUE(parsed.has_value());
    // The ASSERT macros need a function returning void, so a failed parse is recorded by EXPECT
    // and an empty message is returned instead of reading an empty optional.
    return parsed.value_or(rtcp::TransportFeedback());
}

// Feedback saying packets `received` (number, arrival) arrived; the others between are lost.
rtcp::TransportFeedback Feedback(uint16_t base, Timestamp reference,
                                 const std::vector<std::pair<uint16_t, Timestamp>>& received) {
    rtcp::TransportFeedback feedback;
    // The base itself may be a lost packet: a base of 50 with only 60 received names 50 to 60, the
    // first ten as lost. Nothing is said about packets after the last entry.
    feedback.SetBase(base, reference);
    for (const auto& [number, arrival] : received) {
        EXPECT_TRUE(feedback.AddReceivedPacket(number, arrival));
    }
    return OnTheWire(feedback);
}

SentPacketRecord Sent(int64_t number, Timestamp at, int64_t bytes = 1000) {
    return {.sequence_number = number, .send_time = at, .size = DataSize::Bytes(bytes)};
}

TEST(TransportFeedbackAdapterTest, MatchesArrivalsAndLossesToSentPackets) {
    TransportFeedbackAdapter adapter;
    for (int i = 0; i < 5; ++i) adapter.AddPacket(Sent(10 + i, kStart + TimeDelta::Millis(10 * i)));
    EXPECT_EQ(adapter.outstanding_data(), DataSize::Bytes(5000));

    // The peer's clock is its own: only arrival differences carry meaning.
    const Timestamp peer = Timestamp::Seconds(77);
    // The first feedback has no earlier reference, so its base is pinned to the local time it
    // arrived, kStart + 100 ms. Absolute arrival times are thus arbitrary and the checks compare
    // only differences, such as 38.25 - 5 = 33.25 ms.
    const auto results =
        adapter.ProcessTransportFeedback(Feedback(10, peer,
                                                  {{10, peer + TimeDelta::Millis(5)},
                                                   {11, peer + TimeDelta::Millis(17)},
                                                   {13, peer + TimeDelta::Micros(38'250)}}),
                                         kStart + TimeDelta::Millis(100));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->packet_feedbacks.size(), 4u);  // 14 follows the last reported
    const auto& r = results->packet_feedbacks;
    EXPECT_EQ(r[0].sent_packet.sequence_number, 10);
    EXPECT_EQ(r[0].sent_packet.send_time, kStart);
    EXPECT_TRUE(r[0].IsReceived());
    EXPECT_EQ(r[1].receive_time - r[0].receive_time, TimeDelta::Millis(12));
    EXPECT_FALSE(r[2].IsReceived());
    EXPECT_EQ(r[2].sent_packet.sequence_number, 12);
    EXPECT_EQ(r[3].receive_time - r[0].receive_time, TimeDelta::Micros(33'250));
    EXPECT_EQ(results->LostCount(), 1u);
    EXPECT_EQ(results->feedback_time, kStart + TimeDelta::Millis(100));
    // Four packets of 1000 bytes were accounted for, the lost one included, so only packet 14
    // remains in flight.
    EXPECT_EQ(adapter.outstanding_data(), DataSize::Bytes(1000));
}

TEST(TransportFeedbackAdapterTest, ArrivalTimelineContinuesAcrossFeedbackAndReferenceWrap) {
    TransportFeedbackAdapter adapter;
    for (int i = 0; i < 4; ++i) adapter.AddPacket(Sent(i, kStart + TimeDelta::Millis(50 * i)));
    // The reference time is 24 bits of 64 ms: the second message's has wrapped past zero.
    const TimeDelta wrap = rtcp::TransportFeedback::kBaseTimeTick *
                           static_cast<int64_t>(rtcp::TransportFeedback::kReferenceTimeModulo);
    const Timestamp before_wrap = Timestamp::Micros(0) + wrap - TimeDelta::Millis(64);
    const auto first = adapter.ProcessTransportFeedback(
        Feedback(
            0, before_wrap,
            {{0, before_wrap + TimeDelta::Millis(10)}, {1, before_wrap + TimeDelta::Millis(60)}}),
        kStart + TimeDelta::Millis(100));
    const Timestamp after_wrap = Timestamp::Micros(64'000);  // two ticks later, wrapped
    // The raw step between the references is 128 ms minus the full wrap; as that is more than half
    // a wrap back, one wrap is added and 128 ms remain. The timeline base moves from kStart + 100
    // ms to kStart + 228 ms, and packet 2 lands at kStart + 230 ms, against kStart + 160 ms for
    // packet 1.
    const auto second = adapter.ProcessTransportFeedback(
        Feedback(2, after_wrap,
                 {{2, after_wrap + TimeDelta::Millis(2)}, {3, after_wrap + TimeDelta::Millis(52)}}),
        kStart + TimeDelta::Millis(200));
    ASSERT_TRUE(first && second);
    // Packet 2 arrived 128 + 2 - 60 = 70 ms after packet 1 on the peer's clock.
    EXPECT_EQ(second->packet_feedbacks[0].receive_time - first->packet_feedbacks[1].receive_time,
              TimeDelta::Millis(70));
    EXPECT_EQ(second->packet_feedbacks[1].receive_time - second->packet_feedbacks[0].receive_time,
              TimeDelta::Millis(50));
}

TEST(TransportFeedbackAdapterTest, SequenceNumbersUnwrapAroundTheSixteenBitEdge) {
    TransportFeedbackAdapter adapter;
    // The newest number is 65537, which is 1 in 16 bits. The base 65534 is 3 behind it modulo
    // 65536, so it unwraps to 65537 - 3 = 65534, and counting on from there gives 65536 and 65537
    // for the message's 0 and 1.
    for (int64_t n = 65534; n <= 65537; ++n) adapter.AddPacket(Sent(n, kStart));
    const Timestamp peer = Timestamp::Seconds(5);
    const auto results = adapter.ProcessTransportFeedback(
        Feedback(65534, peer, {{65534, peer}, {65535, peer}, {0, peer}, {1, peer}}), kStart);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->packet_feedbacks.size(), 4u);
    EXPECT_EQ(results->packet_feedbacks[2].sent_packet.sequence_number, 65536);
    EXPECT_EQ(results->packet_feedbacks[3].sent_packet.sequence_number, 65537);
}

TEST(TransportFeedbackAdapterTest, EachPacketIsReportedReceivedOnce) {
    TransportFeedbackAdapter adapter;
    for (int i = 0; i < 3; ++i) adapter.AddPacket(Sent(i, kStart));
    const Timestamp peer = Timestamp::Seconds(5);
    const auto lost_one = Feedback(0, peer, {{0, peer}, {2, peer + TimeDelta::Millis(1)}});
    // This settles packets 0 and 2 as received and 1 as lost. Received is final, but lost can
    // still turn into received.
    ASSERT_TRUE(adapter.ProcessTransportFeedback(lost_one, kStart).has_value());
    // The same message again names nothing new.
    EXPECT_FALSE(adapter.ProcessTransportFeedback(lost_one, kStart).has_value());
    // Packet 1 turns up late: reported received now, once.
    const auto late = Feedback(1, peer, {{1, peer + TimeDelta::Millis(3)}});
    const auto results = adapter.ProcessTransportFeedback(late, kStart);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->packet_feedbacks.size(), 1u);
    EXPECT_TRUE(results->packet_feedbacks[0].IsReceived());
    EXPECT_FALSE(adapter.ProcessTransportFeedback(late, kStart).has_value());
    // The size of packet 1 was taken off when it was reported lost. Taking it off again on its
    // late arrival would leave -1000 bytes.
    EXPECT_EQ(adapter.outstanding_data(), DataSize::Zero());
}

TEST(TransportFeedbackAdapterTest, FeedbackAboutUnknownPacketsIsIgnored) {
    TransportFeedbackAdapter adapter;
    const Timestamp peer = Timestamp::Seconds(5);
    // Nothing sent yet.
    EXPECT_FALSE(adapter.ProcessTransportFeedback(Feedback(0, peer, {{0, peer}}), kStart));
    // One sent packet gives unwrapping a number to count back from. Feedback about 200 is then
    // read as 65436 behind 100, which is -65336, and finds no entry in the history.
    adapter.AddPacket(Sent(100, kStart));
    // Numbers we never sent.
    EXPECT_FALSE(adapter.ProcessTransportFeedback(Feedback(200, peer, {{200, peer}}), kStart));
    EXPECT_FALSE(adapter.ProcessTransportFeedback(Feedback(50, peer, {{60, peer}}), kStart));
    EXPECT_TRUE(adapter.ProcessTransportFeedback(Feedback(100, peer, {{100, peer}}), kStart));
}

TEST(TransportFeedbackAdapterTest, SentPacketNoticeReplacesTheSendTime) {
    TransportFeedbackAdapter adapter;
    adapter.AddPacket(Sent(7, kStart));
    // The notice carries whole milliseconds and replaces the time given to AddPacket(), so the
    // result below shows the new one. A number not in the history and a negative one are turned
    // away.
    EXPECT_TRUE(adapter.ProcessSentPacket(SentPacketInfo(7, kStart.ms() + 3)));
    EXPECT_FALSE(adapter.ProcessSentPacket(SentPacketInfo(8, kStart.ms())));
    EXPECT_FALSE(adapter.ProcessSentPacket(SentPacketInfo(-1, kStart.ms())));
    const Timestamp peer = Timestamp::Seconds(5);
    const auto results = adapter.ProcessTransportFeedback(Feedback(7, peer, {{7, peer}}), kStart);
    ASSERT_TRUE(results.has_value());
    EXPECT_EQ(results->packet_feedbacks[0].sent_packet.send_time, kStart + TimeDelta::Millis(3));
    // Once reported, a late notice changes nothing.
    EXPECT_FALSE(adapter.ProcessSentPacket(SentPacketInfo(7, kStart.ms() + 9)));
}

TEST(TransportFeedbackAdapterTest, HistoryIsBoundedByAgeAndCount) {
    TransportFeedbackAdapter adapter;
    const size_t extra = 100;
    // All packets share one send time, so age removes none and the count limit alone drops the
    // first 100.
    for (size_t i = 0; i < TransportFeedbackAdapter::kMaxHistoryPackets + extra; ++i) {
        adapter.AddPacket(Sent(static_cast<int64_t>(i), kStart, 10));
    }
    EXPECT_EQ(adapter.history_size(), TransportFeedbackAdapter::kMaxHistoryPackets);
    // Dropped packets no longer count as outstanding.
    EXPECT_EQ(
        adapter.outstanding_data(),
        DataSize::Bytes(10 * static_cast<int64_t>(TransportFeedbackAdapter::kMaxHistoryPackets)));
    const Timestamp peer = Timestamp::Seconds(5);
    EXPECT_FALSE(adapter.ProcessTransportFeedback(Feedback(0, peer, {{0, peer}}), kStart));

    // The new packet's own send time is the clock for aging. It is 1 ms past the allowed age of
    // the rest, so they all go and it alone stays; at exactly the allowed age they would have been
    // kept.
    adapter.AddPacket(
        Sent(1'000'000, kStart + TransportFeedbackAdapter::kMaxHistoryAge + TimeDelta::Millis(1)));
    EXPECT_EQ(adapter.history_size(), 1u);
    // A number that does not follow the last one is refused.
    adapter.AddPacket(Sent(5, kStart + TimeDelta::Seconds(20)));
    EXPECT_EQ(adapter.history_size(), 1u);
}

}  // namespace
}  // namespace webrtc
