// The receive side of transport-wide congestion control: what it reports, when, and in how
// many packets.
#include "kit/rtp/rtcp_transport_feedback_generator.h"

#include <gtest/gtest.h>

#include <map>

#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {
namespace {

// Feeds arrivals to the generator by sequence number and time, and reads the feedback it builds
// back through FeedbackReader. The tests pass a due time to OnTimeout and hand the serialized
// packets it returns to Read, which merges them into one map from unwrapped number to last
// reported status. A reader has to follow a single generator in order, since it carries the
// feedback count and the unwrapping state from call to call.
constexpr uint32_t kSenderSsrc = 0x5e5e;
constexpr uint32_t kMediaSsrc = 0x3d3d;

struct Report {
    bool received;
    // For a lost number this is only the running time at that point in the packet, so read it only
    // when `received` is true.
    Timestamp arrival;
};

// Reads feedback packets back into what each sequence number was last reported as, checking
// each stands alone and never exceeds `max_size`.
class FeedbackReader {
public:
    explicit FeedbackReader(size_t max_size) : max_size_(max_size) {}

    void Read(const std::vector<std::vector<uint8_t>>& packets) {
        for (const auto& bytes : packets) {
            EXPECT_LE(bytes.size(), max_size_);
            std::vector<rtcp::Packet> parsed;
            ASSERT_TRUE(rtcp::ParseCompoundPacket(bytes, [&](const rtcp::Packet& p) { parsed.push_back(p); }));
            ASSERT_EQ(parsed.size(), 1u);
            const auto& feedback = std::get<rtcp::TransportFeedback>(parsed[0]);
            EXPECT_EQ(feedback.sender_ssrc(), kSenderSsrc);
            EXPECT_EQ(feedback.media_ssrc(), kMediaSsrc);
            // The count is one byte and goes from 255 to 0, hence the cast; the first packet has
            // nothing to compare with.
            if (count_) {
                EXPECT_EQ(feedback.feedback_sequence_number(), static_cast<uint8_t>(*count_ + 1));
            }
            count_ = feedback.feedback_sequence_number();
            // Deltas chain: a received status adds to the time of the received one before it, and
            // lost ones add nothing. Base 64 ms with deltas 4, lost, 10 gives 68 and 78.
            Timestamp arrival = Timestamp::Zero() + feedback.BaseTime();
            for (const auto& status : feedback.packets()) {
                if (status.received) arrival += status.delta();
                // Overwrites an earlier entry, so a number first reported lost and later received
                // ends as received. Unwrapping keeps the keys rising: 0 after 65535 becomes 65536.
                reports[seq_.Unwrap(status.sequence_number)] = {status.received, arrival};
            }
            ++packets_read;
        }
    }

    std::map<int64_t, Report> reports;
    int packets_read = 0;

private:
    size_t max_size_;
    SeqNumUnwrapper seq_;
    std::optional<uint8_t> count_;
};

TransportFeedbackGenerator::Config MakeConfig(size_t per_feedback = 0, size_t max_size = 1200) {
    TransportFeedbackGenerator::Config config;
    config.sender_ssrc = kSenderSsrc;
    config.packets_per_feedback = per_feedback;
    config.max_packet_size = max_size;
    return config;
}

TEST(TransportFeedbackGeneratorTest, ReportsEveryIntervalAcrossTheWrap) {
    TransportFeedbackGenerator generator(MakeConfig());
    FeedbackReader reader(1200);
    EXPECT_EQ(generator.NextDeadline(), Timestamp::PlusInfinity());
    const Timestamp start = Timestamp::Seconds(20);
    std::map<int64_t, Timestamp> arrivals;
    // One packet every 1.3 ms for 450 ms from 65400 on; every tenth is lost.
    for (int i = 0; i < 350; ++i) {
        const Timestamp at = start + TimeDelta::Micros(1300 * i);
        // Due feedback goes out before the packet at `at` is added. Deadlines stay on a 100 ms
        // grid from the first arrival: the packet at 100.1 ms makes feedback due at 200 ms, not
        // 200.1.
        while (generator.NextDeadline() <= at) {
            const Timestamp due = generator.NextDeadline();
            EXPECT_EQ(due, start + TimeDelta::Millis(100) * (reader.packets_read + 1));
            reader.Read(generator.OnTimeout(due));
        }
        // Skipped only after the timeouts, so time passes for lost packets too. The last one, i =
        // 349, does arrive; a loss at the very end would have no later arrival to reveal it.
        if (i % 10 == 3) continue;
        generator.OnReceivedPacket(static_cast<uint16_t>(65400 + i), kMediaSsrc, at);
        arrivals[65400 + i] = at;
    }
    reader.Read(generator.OnTimeout(generator.NextDeadline()));
    EXPECT_EQ(generator.NextDeadline(), Timestamp::PlusInfinity());
    EXPECT_EQ(reader.packets_read, 5);

    ASSERT_EQ(reader.reports.size(), 350u) << "every number up to the last received";
    for (const auto& [seq, report] : reader.reports) {
        const auto it = arrivals.find(seq);
        EXPECT_EQ(report.received, it != arrivals.end()) << seq;
        if (it != arrivals.end()) {
            // Half a 250 us tick: the second packet, at 1300 us, is 5.2 ticks and reads back as
            // 1250. Rounding errors must not add up along the chain of deltas.
            EXPECT_LE((report.arrival - it->second).Abs(), TimeDelta::Micros(125)) << seq;
        }
    }
}

TEST(TransportFeedbackGeneratorTest, ReportsALateArrivalAgainAsReceived) {
    TransportFeedbackGenerator generator(MakeConfig());
    FeedbackReader reader(1200);
    const Timestamp t = Timestamp::Seconds(1);
    generator.OnReceivedPacket(10, kMediaSsrc, t);
    generator.OnReceivedPacket(12, kMediaSsrc, t + TimeDelta::Millis(1));
    reader.Read(generator.OnTimeout(t + TimeDelta::Millis(100)));
    EXPECT_FALSE(reader.reports.at(11).received);
    generator.OnReceivedPacket(11, kMediaSsrc, t + TimeDelta::Millis(120));
    generator.OnReceivedPacket(11, kMediaSsrc, t + TimeDelta::Millis(121));  // duplicate
    generator.OnReceivedPacket(13, kMediaSsrc, t + TimeDelta::Millis(130));
    reader.Read(generator.OnTimeout(t + TimeDelta::Millis(200)));
    EXPECT_TRUE(reader.reports.at(11).received);
    // The duplicate at 121 ms must not replace the first arrival time. The times are whole ticks,
    // so the comparison can be exact.
    EXPECT_EQ(reader.reports.at(11).arrival, t + TimeDelta::Millis(120));
    EXPECT_TRUE(reader.reports.at(13).received);
    // Too late to matter: further back than the history it keeps.
    generator.OnReceivedPacket(14 + TransportFeedbackGenerator::kReorderHistory, kMediaSsrc,
                               t + TimeDelta::Millis(250));
    reader.Read(generator.OnTimeout(t + TimeDelta::Millis(300)));
    // The highest number is now 14 + kReorderHistory, so 13 lies one further back than the history
    // and must not set a deadline.
    generator.OnReceivedPacket(13, kMediaSsrc, t + TimeDelta::Millis(310));
    EXPECT_EQ(generator.NextDeadline(), Timestamp::PlusInfinity());
}

TEST(TransportFeedbackGeneratorTest, SendsOnceEnoughPacketsWait) {
    TransportFeedbackGenerator generator(MakeConfig(/*per_feedback=*/8));
    FeedbackReader reader(1200);
    const Timestamp t = Timestamp::Seconds(3);
    for (int i = 0; i < 7; ++i) generator.OnReceivedPacket(static_cast<uint16_t>(i), kMediaSsrc, t + TimeDelta::Millis(i));
    EXPECT_EQ(generator.NextDeadline(), t + TimeDelta::Millis(100));
    generator.OnReceivedPacket(7, kMediaSsrc, t + TimeDelta::Millis(7));
    // The deadline moves back to `t`, 7 ms before the eighth arrival, so a caller comparing it
    // with the current time finds it already passed.
    EXPECT_EQ(generator.NextDeadline(), t) << "due at once";
    reader.Read(generator.OnTimeout(t + TimeDelta::Millis(7)));
    EXPECT_EQ(reader.reports.size(), 8u);
    EXPECT_EQ(generator.NextDeadline(), Timestamp::PlusInfinity());
}

TEST(TransportFeedbackGeneratorTest, SplitsWhatOnePacketCannotHold) {
    constexpr size_t kMaxSize = 100;
    TransportFeedbackGenerator generator(MakeConfig(0, kMaxSize));
    FeedbackReader reader(kMaxSize);
    Timestamp at = Timestamp::Seconds(5);
    // Large deltas fill packets fast; a pause of ten seconds cannot be a delta at all; a jump
    // of 30000 numbers is not worth a run of losses.
    for (int i = 0; i < 120; ++i) {
        // 70 ms is 280 ticks, over the 255 a one-byte delta holds, so deltas mostly take two
        // bytes. Headers use 20 of the 100 bytes, leaving room for fewer than 40 statuses: 120
        // need more than three packets. Ten seconds is past the 8.19 s reach of a two-byte delta.
        at += TimeDelta::Millis(i == 60 ? 10'000 : 70);
        generator.OnReceivedPacket(static_cast<uint16_t>(i < 90 ? i : i + 30'000), kMediaSsrc, at);
    }
    reader.Read(generator.OnTimeout(at + TimeDelta::Millis(100)));
    EXPECT_GT(reader.packets_read, 3);
    int received = 0;
    for (const auto& [seq, report] : reader.reports) received += report.received;
    EXPECT_EQ(received, 120);
}

TEST(TransportFeedbackGeneratorTest, ReadsTheSequenceNumberFromThePacket) {
    TransportFeedbackGenerator generator(MakeConfig());
    const RtpHeaderExtensionMap map({{RtpExtension::kTransportSequenceNumberUri, 5}});
    // One-byte extension header: id 5, two bytes, 0x1234.
    const uint8_t with[] = {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0x3d, 0x3d,
                            0xbe, 0xde, 0, 1, 0x51, 0x12, 0x34, 0};
    // No extension bit here, 0x80 against 0x90 above, so there is no transport-wide number and the
    // packet must not set a deadline.
    const uint8_t without[] = {0x80, 96, 0, 2, 0, 0, 0, 0, 0, 0, 0x3d, 0x3d};
    RtpPacketReceived packet(&map, Timestamp::Seconds(9));
    ASSERT_TRUE(packet.Parse(without, sizeof(without)));
    generator.OnRtpPacket(packet);
    EXPECT_EQ(generator.NextDeadline(), Timestamp::PlusInfinity());
    ASSERT_TRUE(packet.Parse(with, sizeof(with)));
    generator.OnRtpPacket(packet);
    FeedbackReader reader(1200);
    reader.Read(generator.OnTimeout(generator.NextDeadline()));
    ASSERT_EQ(reader.reports.size(), 1u);
    // The number comes from the extension; the RTP sequence number of the same packet is 1.
    EXPECT_EQ(reader.reports.begin()->first, 0x1234);
}

}  // namespace
}  // namespace webrtc
