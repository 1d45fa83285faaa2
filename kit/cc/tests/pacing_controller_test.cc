// The pacer: priorities, the rate, bursts, the queue bound.
#include "kit/cc/pacing_controller.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {
namespace {

constexpr Timestamp kPacerStart = Timestamp::Seconds(10);

struct PacedSend {
    Timestamp at;
    RtpPacketMediaType type;
    uint16_t sequence_number;
    int64_t owner;
};

// Drives the pacer on a simulated clock: `now` moves only where NextSendTime() points or to the
// end of a run, so the times in `sent` are exact and can be compared for equality.
class PacerRun {
public:
    explicit PacerRun(PacingController::Config config = {}) : pacer(config) {}

    void Enqueue(RtpPacketMediaType type, size_t payload, int64_t owner = 1) {
        auto packet = std::make_unique<RtpPacketToSend>(nullptr);
        // Numbers count up from 0 in the order of enqueueing, which lets a test name a packet by
        // when it was queued.
        packet->SetSequenceNumber(next_sequence_number_++);
        packet->AllocatePayload(payload);
        pacer.EnqueuePacket({.packet = std::move(packet), .type = type, .owner = owner}, now);
    }

    // Runs the pacer at its own pace until `until`.
    void RunUntil(Timestamp until) {
        while (true) {
            pacer.ProcessPackets(now, [&](PacingController::QueuedPacket&& q) {
                sent.push_back({now, q.type, q.packet->SequenceNumber(), q.owner});
            });
            const Timestamp next = pacer.NextSendTime(now);
            // A packet due exactly at `until` still goes out, so RunUntil(now) makes one pass at
            // the present time. A paused pacer answers PlusInfinity, which also ends the loop
            // here.
            if (next > until) break;
            ASSERT_GT(next, now) << "the pacer asked to run again at once with nothing sent";
            now = next;
        }
        now = until;
    }

    PacingController pacer;
    Timestamp now = kPacerStart;
    std::vector<PacedSend> sent;

private:
    uint16_t next_sequence_number_ = 0;
};

TEST(PacingControllerTest, SendsAtThePacingRateAfterABoundedBurst) {
    PacerRun run;
    // 800 kbps: a 1000-byte packet every 10 ms; the 5 ms burst allowance is 500 bytes.
    run.pacer.SetPacingRate(DataRate::KilobitsPerSec(800));
    for (int i = 0; i < 10; ++i) run.Enqueue(RtpPacketMediaType::kVideo, 1000 - 12);
    run.RunUntil(kPacerStart + TimeDelta::Seconds(1));
    ASSERT_EQ(run.sent.size(), 10u);
    EXPECT_EQ(run.sent[0].at, kPacerStart);
    // 800 kbps drains 100 bytes per ms. The first packet leaves a debt of 1000 bytes, and 5 ms
    // bring it to 500; the extra 10 us drain one more byte, to get under the allowance rather than
    // level with it. The second leaves 1499, and each later packet waits the 10 ms that drain
    // 1000.
    for (size_t i = 1; i < run.sent.size(); ++i) {
        // After the first, each leaves once the debt is back under the allowance.
        EXPECT_EQ(run.sent[i].at - run.sent[i - 1].at,
                  i == 1 ? TimeDelta::Millis(5) + TimeDelta::Micros(10) : TimeDelta::Millis(10))
            << "packet " << i;
    }
    EXPECT_EQ(run.pacer.QueuedPackets(), 0u);
    EXPECT_EQ(run.pacer.stats().packets_sent, 10u);
}

TEST(PacingControllerTest, AudioFirstThenRetransmissionsThenVideo) {
    PacerRun run;
    run.pacer.SetPacingRate(DataRate::KilobitsPerSec(100));
    // The types are queued in the reverse of the order they should leave, so arrival order cannot
    // pass for priority; within a type the order stays first in, first out.
    run.Enqueue(RtpPacketMediaType::kVideo, 500);           // 0
    run.Enqueue(RtpPacketMediaType::kVideo, 500);           // 1
    run.Enqueue(RtpPacketMediaType::kRetransmission, 500);  // 2
    run.Enqueue(RtpPacketMediaType::kAudio, 100);           // 3
    run.Enqueue(RtpPacketMediaType::kAudio, 100);           // 4
    run.RunUntil(kPacerStart + TimeDelta::Seconds(1));
    std::vector<uint16_t> order;
    for (const PacedSend& s : run.sent) order.push_back(s.sequence_number);
    EXPECT_EQ(order, (std::vector<uint16_t>{3, 4, 2, 0, 1}));
    // Audio does not wait for the budget: both left at once, ahead of the rest.
    EXPECT_EQ(run.sent[1].at, kPacerStart);
}

TEST(PacingControllerTest, AudioLeavesAtOnceEvenWhenTheBudgetIsSpent) {
    PacerRun run;
    run.pacer.SetPacingRate(DataRate::KilobitsPerSec(80));
    run.Enqueue(RtpPacketMediaType::kVideo, 1000);
    run.Enqueue(RtpPacketMediaType::kVideo, 1000);
    // 80 kbps drains 10 bytes per ms, so after 20 ms about 800 of the first packet's 1012 bytes
    // are still owed and the second video has to wait.
    run.RunUntil(kPacerStart + TimeDelta::Millis(20));
    ASSERT_EQ(run.sent.size(), 1u);
    run.Enqueue(RtpPacketMediaType::kAudio, 100);
    EXPECT_EQ(run.pacer.NextSendTime(run.now), run.now);
    run.RunUntil(run.now);
    ASSERT_EQ(run.sent.size(), 2u);
    EXPECT_EQ(run.sent[1].type, RtpPacketMediaType::kAudio);
}

TEST(PacingControllerTest, LongQueueRaisesTheRateToDrainWithinTheBound) {
    PacerRun run({.max_burst = TimeDelta::Millis(5),
                  .max_queue_time = TimeDelta::Seconds(1),
                  .max_queued_packets = 10'000});
    // 100 kB at 80 kbps would take 10 s; the bound makes it about 1 s.
    run.pacer.SetPacingRate(DataRate::KilobitsPerSec(80));
    for (int i = 0; i < 100; ++i) run.Enqueue(RtpPacketMediaType::kVideo, 1000 - 12);
    run.RunUntil(kPacerStart + TimeDelta::Seconds(2));
    ASSERT_EQ(run.sent.size(), 100u);
    // Sending 100 kB in 1 s takes ten times the set rate. The upper bound shows that the rate was
    // raised; the lower one shows that the queue was not simply flushed at once.
    EXPECT_LT(run.sent.back().at - kPacerStart, TimeDelta::Millis(1200));
    EXPECT_GT(run.sent.back().at - kPacerStart, TimeDelta::Millis(500));
}

TEST(PacingControllerTest, FullQueueDropsTheOldestOfTheLowestPriority) {
    PacerRun run({.max_burst = TimeDelta::Millis(5),
                  .max_queue_time = TimeDelta::Seconds(2),
                  .max_queued_packets = 3});
    // Pausing keeps everything queued, so the fourth packet overflows the limit of 3. Audio packet
    // 0 is older than the dropped video, but priority is weighed before age.
    run.pacer.Pause();
    run.Enqueue(RtpPacketMediaType::kAudio, 100);           // 0
    run.Enqueue(RtpPacketMediaType::kVideo, 100);           // 1, dropped
    run.Enqueue(RtpPacketMediaType::kVideo, 100);           // 2
    run.Enqueue(RtpPacketMediaType::kRetransmission, 100);  // 3
    EXPECT_EQ(run.pacer.QueuedPackets(), 3u);
    EXPECT_EQ(run.pacer.stats().packets_dropped, 1u);
    // Paused: nothing leaves, not even audio.
    EXPECT_EQ(run.pacer.NextSendTime(run.now), Timestamp::PlusInfinity());
    run.RunUntil(kPacerStart + TimeDelta::Seconds(1));
    EXPECT_TRUE(run.sent.empty());
    run.pacer.Resume();
    run.RunUntil(kPacerStart + TimeDelta::Seconds(2));
    std::vector<uint16_t> order;
    for (const PacedSend& s : run.sent) order.push_back(s.sequence_number);
    EXPECT_EQ(order, (std::vector<uint16_t>{0, 3, 2}));
}

TEST(PacingControllerTest, PacketsOfARemovedOwnerAreDropped) {
    PacerRun run;
    run.pacer.SetPacingRate(DataRate::KilobitsPerSec(100));
    run.Enqueue(RtpPacketMediaType::kVideo, 1000, /*owner=*/1);
    run.Enqueue(RtpPacketMediaType::kVideo, 1000, /*owner=*/2);
    run.Enqueue(RtpPacketMediaType::kVideo, 1000, /*owner=*/1);
    run.Enqueue(RtpPacketMediaType::kVideo, 1000, /*owner=*/2);
    // A single pass sends only the first packet, because its bytes exceed the burst allowance at
    // this rate. That leaves one packet of owner 1 between two of owner 2.
    run.RunUntil(kPacerStart);
    ASSERT_EQ(run.sent.size(), 1u);
    run.pacer.RemovePacketsOf(2);
    EXPECT_EQ(run.pacer.QueuedPackets(), 1u);
    // The size counts the 1000 payload bytes plus the 12-byte RTP header, which is why other tests
    // subtract 12 to get round sizes.
    EXPECT_EQ(run.pacer.QueuedBytes(), DataSize::Bytes(1012));
    run.RunUntil(kPacerStart + TimeDelta::Seconds(1));
    ASSERT_EQ(run.sent.size(), 2u);
    EXPECT_EQ(run.sent[1].owner, 1);
}

}  // namespace
}  // namespace webrtc
