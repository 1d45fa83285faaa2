/*
 * Runs two SCTP associations against each other in memory, without sockets between them. What one
 * side sends lands in the other side's inbox and stays there until a test pumps it, so a test can
 * lose, delay or inspect packets between two steps. Callbacks record messages and notices per
 * side, and the tests compare those records. Losses that need a retransmission depend on usrsctp's
 * real-time timers, for which a separate loop waits for a wakeup, polls both associations and
 * pumps again.
 */
#include "kit/sctp/sctp_association.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <random>

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;
using SendResult = SctpAssociation::SendResult;

// The defaulted comparison covers stream, type and bytes, so whole vectors of these can be
// compared at once, order included.
struct Received {
    int sid;
    DataMessageType type;
    Bytes data;
    bool operator==(const Received&) const = default;
};

// What one end has seen. `inbox` is filled by the peer's send_packet callback, the other records
// by this side's own callbacks. `closing` lists streams whose reset the peer began,
// `stream_closed` those whose reset is complete.
struct Side {
    std::unique_ptr<SctpAssociation> association;
    std::deque<Bytes> inbox;
    std::vector<Received> received;
    int connected = 0;
    int ready = 0;
    std::vector<std::string> closed;
    std::vector<int> closing;
    std::vector<int> stream_closed;
};

// Bytes are seed + i * 7 modulo 256, so seed 1 starts 1, 8, 15. Size 0 gives an empty message.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

class SctpAssociationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Retransmissions run on usrsctp's clock; shorter time-outs keep the waits short.
        SctpAssociation::InitializeStack();
        // These are process-wide defaults in milliseconds that usrsctp copies into new sockets, so
        // they are set after the stack is initialised, which would overwrite them, and before a
        // test starts an association.
        usrsctp_sysctl_set_sctp_rto_min_default(50);
        usrsctp_sysctl_set_sctp_rto_initial_default(100);
        usrsctp_sysctl_set_sctp_init_rto_max_default(200);
        Make(a_, b_, true);
        Make(b_, a_, false);
    }

    // Each association sends its ABORT into the other side's inbox as it goes, past a loss hook
    // that may refer to a test body's locals.
    void TearDown() override {
        drop_ = nullptr;
        a_.association.reset();
        b_.association.reset();
    }

    // The callbacks keep references to both sides, so `a_` and `b_` must outlive the associations.
    // `is_a` tells the loss hook which side is sending.
    void Make(Side& self, Side& peer, bool is_a) {
        SctpAssociation::Callbacks callbacks;
        // This may run on usrsctp's own timer thread, so it just sets a flag under the lock; the
        // work is done by Poll in PumpUntil, on the test's thread.
        callbacks.wakeup = [this] {
            std::lock_guard<std::mutex> lock(wakeup_mutex_);
            wakeups_ = true;
            wakeup_.notify_all();
        };
        // Queuing instead of handing the packet straight over keeps one association's HandlePacket
        // from running inside the other's. A dropped packet is lost silently, as on a network.
        callbacks.send_packet = [this, &peer, is_a](const uint8_t* data, size_t size) {
            Bytes packet(data, data + size);
            if (drop_ && drop_(is_a, packet)) return;
            peer.inbox.push_back(std::move(packet));
        };
        callbacks.message = [&self](int sid, DataMessageType type, Bytes data) {
            self.received.push_back({sid, type, std::move(data)});
        };
        callbacks.connected = [&self] { ++self.connected; };
        callbacks.ready_to_send = [&self] { ++self.ready; };
        callbacks.closed = [&self](std::string reason) { self.closed.push_back(reason); };
        callbacks.stream_closing = [&self](int sid) { self.closing.push_back(sid); };
        callbacks.stream_closed = [&self](int sid) { self.stream_closed.push_back(sid); };
        self.association = std::make_unique<SctpAssociation>(std::move(callbacks));
    }

    // Delivers packets until both inboxes are empty; bounded.
    void Pump() {
        // Takes one packet per side and round. The packet is moved out and popped before it is
        // handled, because handling it can append replies to an inbox. The bound turns an endless
        // exchange into a failure at the assertion below.
        for (int i = 0; i < 100000 && (!a_.inbox.empty() || !b_.inbox.empty()); ++i) {
            for (Side* side : {&a_, &b_}) {
                if (side->inbox.empty()) continue;
                Bytes packet = std::move(side->inbox.front());
                side->inbox.pop_front();
                side->association->HandlePacket(packet.data(), packet.size());
            }
        }
        ASSERT_TRUE(a_.inbox.empty() && b_.inbox.empty());
    }

    // usrsctp's timers run on its own thread in real time: polls whenever it reports work, until
    // `done` holds or a deadline passes.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            {
                std::unique_lock<std::mutex> lock(wakeup_mutex_);
                // The predicate is checked before sleeping, so a wakeup raised earlier is not
                // lost. False means the deadline passed with no work reported.
                if (!wakeup_.wait_until(lock, deadline, [this] { return wakeups_; })) return false;
                // Cleared before polling, so that a wakeup raised during Poll ends the next wait
                // at once. The lock is released first because the wakeup callback takes the same
                // mutex, which is not recursive.
                wakeups_ = false;
            }
            for (Side* side : {&a_, &b_}) {
                // A side may have no association once a test has destroyed it.
                if (side->association) side->association->Poll();
            }
            Pump();
        }
        return true;
    }

    // Both sides start before a packet is delivered, so their INITs cross and neither end acts as
    // a listening server.
    void Connect() {
        ASSERT_TRUE(a_.association->Start({}));
        ASSERT_TRUE(b_.association->Start({}));
        Pump();
        ASSERT_TRUE(a_.association->connected());
        ASSERT_TRUE(b_.association->connected());
    }

    Side a_;
    Side b_;
    // Returning true loses the packet; the first argument is true for packets sent by `a_`. An
    // empty function loses nothing.
    std::function<bool(bool from_a, const Bytes&)> drop_;
    std::mutex wakeup_mutex_;
    std::condition_variable wakeup_;
    bool wakeups_ = false;
};

TEST_F(SctpAssociationTest, SimultaneousStartConnectsBothSides) {
    Connect();
    EXPECT_EQ(a_.connected, 1);
    EXPECT_EQ(b_.connected, 1);
    EXPECT_EQ(a_.ready, 1);
    EXPECT_EQ(b_.ready, 1);
    EXPECT_TRUE(a_.closed.empty());
}

TEST_F(SctpAssociationTest, LateStarterConnectsThroughRetransmittedInit) {
    ASSERT_TRUE(a_.association->Start({}));
    // The INIT reaches an endpoint with no socket yet and is lost.
    a_.inbox.clear();
    b_.inbox.clear();
    ASSERT_TRUE(b_.association->Start({}));
    Pump();
    // Returns at once if the pump above already connected both sides; otherwise the timers have to
    // bring the missing packets.
    EXPECT_TRUE(PumpUntil([&] { return a_.association->connected() && b_.association->connected(); },
                          std::chrono::seconds(20)));
}

TEST_F(SctpAssociationTest, CarriesMessagesOfEverySizeInOrderBothWays) {
    Connect();
    // SCTP has no empty user messages, so size 0 checks that emptiness and type still come
    // through. 65535 and 65536 sit on either side of the 16-bit limit, and 262144 is the largest
    // size accepted: one byte more gives kTooLarge.
    const size_t sizes[] = {0, 1, 2, 1000, 1163, 1200, 5000, 65535, 65536, 100000, 262144};
    std::vector<Received> expected_at_b, expected_at_a;
    SendDataParams text{DataMessageType::kText, true, {}, {}};
    SendDataParams binary{DataMessageType::kBinary, true, {}, {}};
    uint8_t seed = 0;
    for (size_t size : sizes) {
        for (const auto& params : {text, binary}) {
            const Bytes message = Pattern(size, ++seed);
            ASSERT_EQ(a_.association->Send(0, params, message.data(), message.size()),
                      SendResult::kSuccess);
            expected_at_b.push_back({0, params.type, message});
            const Bytes reply = Pattern(size, ++seed);
            ASSERT_EQ(b_.association->Send(0, params, reply.data(), reply.size()),
                      SendResult::kSuccess);
            expected_at_a.push_back({0, params.type, reply});
            // Pumping after each pair drains the send buffers; without it the large sizes would
            // end in kWouldBlock.
            Pump();
        }
    }
    EXPECT_EQ(b_.received, expected_at_b);
    EXPECT_EQ(a_.received, expected_at_a);
}

TEST_F(SctpAssociationTest, ControlMessagesKeepTheirTypeAndStream) {
    Connect();
    const Bytes open = {0x03, 0x00, 0, 0, 0, 0, 0, 0x04, 0, 0, 'd', 'a', 't', 'a'};
    SendDataParams control{DataMessageType::kControl, true, {}, {}};
    ASSERT_EQ(a_.association->Send(7, control, open.data(), open.size()), SendResult::kSuccess);
    // Unordered, with a retransmission limit of 0. It arrives here because no packet is dropped.
    SendDataParams unordered{DataMessageType::kBinary, false, 0, {}};
    const Bytes data = {1, 2, 3};
    ASSERT_EQ(a_.association->Send(9, unordered, data.data(), data.size()), SendResult::kSuccess);
    Pump();
    EXPECT_EQ(b_.received, (std::vector<Received>{{7, DataMessageType::kControl, open},
                                                   {9, DataMessageType::kBinary, data}}));
}

TEST_F(SctpAssociationTest, RefusesOversizeAndEarlyMessages) {
    const Bytes big(262145, 1);
    SendDataParams params{DataMessageType::kBinary, true, {}, {}};
    // The size passed is 10, not that of the whole buffer, so the missing connection is the reason
    // for the refusal.
    EXPECT_EQ(a_.association->Send(0, params, big.data(), 10), SendResult::kNotConnected);
    Connect();
    EXPECT_EQ(a_.association->Send(0, params, big.data(), big.size()), SendResult::kTooLarge);
    EXPECT_EQ(a_.association->Send(-1, params, big.data(), 1), SendResult::kError);
    Pump();
    EXPECT_TRUE(b_.received.empty());
}

TEST_F(SctpAssociationTest, ReportsReadyToSendAfterFullBuffer) {
    Connect();
    SendDataParams params{DataMessageType::kBinary, true, {}, {}};
    std::vector<Received> expected;
    // Fill the send buffer without letting anything through.
    SendResult result = SendResult::kSuccess;
    // With no pumping, no acknowledgement comes back and the buffer can only fill up. The refused
    // message is left out of `expected`, so the later comparison also shows that no part of it was
    // sent.
    for (int i = 0; i < 100 && result == SendResult::kSuccess; ++i) {
        const Bytes message = Pattern(262144, static_cast<uint8_t>(i));
        result = a_.association->Send(0, params, message.data(), message.size());
        if (result == SendResult::kSuccess) expected.push_back({0, DataMessageType::kBinary, message});
    }
    ASSERT_EQ(result, SendResult::kWouldBlock);
    ASSERT_GE(expected.size(), 2u);
    // The one notice so far came with the connection. Draining must add exactly one more, however
    // many packets it takes.
    EXPECT_EQ(a_.ready, 1);
    Pump();
    EXPECT_EQ(a_.ready, 2) << "no ready-to-send once the buffer drained";
    EXPECT_EQ(b_.received, expected);
    const Bytes after = {42};
    EXPECT_EQ(a_.association->Send(0, params, after.data(), after.size()), SendResult::kSuccess);
}

TEST_F(SctpAssociationTest, RecoversLostPacketsByRetransmission) {
    Connect();
    int to_drop = 3;
    // The side is tested first, so packets from `b_` don't use up the count: the first three from
    // `a_` are lost and the fourth passes.
    drop_ = [&](bool from_a, const Bytes&) { return from_a && to_drop-- > 0; };
    SendDataParams params{DataMessageType::kText, true, {}, {}};
    const Bytes message = Pattern(5000, 3);
    ASSERT_EQ(a_.association->Send(0, params, message.data(), message.size()), SendResult::kSuccess);
    Pump();
    // A missing fragment holds back the whole message, and pumping alone doesn't run the timer
    // that resends it.
    EXPECT_TRUE(b_.received.empty());
    EXPECT_TRUE(PumpUntil([&] { return !b_.received.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(b_.received, (std::vector<Received>{{0, DataMessageType::kText, message}}));
}

TEST_F(SctpAssociationTest, StreamResetClosesBothDirections) {
    Connect();
    SendDataParams params{DataMessageType::kText, true, {}, {}};
    const Bytes message = {'x'};
    ASSERT_EQ(b_.association->Send(1, params, message.data(), message.size()), SendResult::kSuccess);
    // The message from `b_` is still waiting in the inbox of `a_` at this point, so the reset is
    // requested before that data has been handled.
    ASSERT_TRUE(a_.association->ResetStream(1));
    Pump();
    // Just the side that did not ask is told that a reset has begun. `b_` answers without a call
    // from the test, and then both sides report the stream closed.
    EXPECT_EQ(b_.closing, std::vector<int>{1});
    EXPECT_TRUE(a_.closing.empty());
    EXPECT_EQ(a_.stream_closed, std::vector<int>{1});
    EXPECT_EQ(b_.stream_closed, std::vector<int>{1});
    EXPECT_EQ(a_.received.size(), 1u) << "data sent before the reset is still delivered";
    // The stream can be used again afterwards.
    ASSERT_EQ(a_.association->Send(1, params, message.data(), message.size()), SendResult::kSuccess);
    Pump();
    ASSERT_EQ(b_.received.size(), 1u);
    EXPECT_EQ(b_.received[0].sid, 1);
}

TEST_F(SctpAssociationTest, ReportsTheStreamCountsBothEndsAgreedOn) {
    SctpAssociation::Options options_a, options_b;
    options_a.max_outbound_streams = 100;
    options_a.max_inbound_streams = 200;
    options_b.max_outbound_streams = 300;
    options_b.max_inbound_streams = 50;
    ASSERT_TRUE(a_.association->Start(options_a));
    ASSERT_TRUE(b_.association->Start(options_b));
    EXPECT_EQ(a_.association->outbound_streams(), std::nullopt);
    Pump();
    ASSERT_TRUE(a_.association->connected() && b_.association->connected());
    // Each direction carries as many streams as the sender offers and the receiver accepts.
    EXPECT_EQ(a_.association->outbound_streams(), 50);
    // From `a_` to `b_` that is min(100, 50) = 50, from `b_` to `a_` min(300, 200) = 200; one
    // side's outbound count is the other's inbound count.
    EXPECT_EQ(a_.association->inbound_streams(), 200);
    EXPECT_EQ(b_.association->outbound_streams(), 200);
    EXPECT_EQ(b_.association->inbound_streams(), 50);
    SendDataParams params{DataMessageType::kText, true, {}, {}};
    const Bytes message = {'x'};
    // Stream ids start at 0, so 50 streams end at id 49 and id 50 is the first one refused.
    EXPECT_EQ(a_.association->Send(50, params, message.data(), message.size()), SendResult::kError);
    EXPECT_EQ(a_.association->Send(49, params, message.data(), message.size()),
              SendResult::kSuccess);
    Pump();
    EXPECT_EQ(b_.received, (std::vector<Received>{{49, DataMessageType::kText, message}}));
}

TEST_F(SctpAssociationTest, DestroyingAnAssociationAbortsItAtThePeer) {
    Connect();
    a_.association.reset();
    // The ABORT left during destruction; the peer needs no time-out to learn of it.
    ASSERT_FALSE(b_.inbox.empty());
    // Pump can't be used here: a reply from `b_` would land in the inbox of `a_`, and Pump would
    // hand it to an association that is gone.
    while (!b_.inbox.empty()) {
        const Bytes packet = std::move(b_.inbox.front());
        b_.inbox.pop_front();
        b_.association->HandlePacket(packet.data(), packet.size());
    }
    ASSERT_EQ(b_.closed.size(), 1u);
    EXPECT_FALSE(b_.association->connected());
    EXPECT_TRUE(a_.closed.empty()) << "no notices from an association being destroyed";
    SendDataParams params{DataMessageType::kText, true, {}, {}};
    const Bytes message = {'x'};
    EXPECT_EQ(b_.association->Send(0, params, message.data(), message.size()),
              SendResult::kNotConnected);
}

TEST_F(SctpAssociationTest, GarbageInputChangesNothing) {
    Connect();
    // The fixed seed makes the junk the same in each run.
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        Bytes junk(1 + random() % 300);
        for (auto& byte : junk) byte = static_cast<uint8_t>(random());
        if (i % 2) {  // a valid-looking common header for our ports
            // An SCTP common header is 12 bytes, and the junk can be as short as 1. The bytes 0x13
            // 0x88 are port 5000, written as source and destination; the verification tag and
            // checksum stay random.
            junk.resize(std::max<size_t>(junk.size(), 12));
            junk[0] = 0x13, junk[1] = 0x88, junk[2] = 0x13, junk[3] = 0x88;
        }
        b_.association->HandlePacket(junk.data(), junk.size());
    }
    EXPECT_TRUE(b_.received.empty());
    EXPECT_TRUE(b_.closed.empty());
    SendDataParams params{DataMessageType::kText, true, {}, {}};
    const Bytes message = {'o', 'k'};
    // A real message must still get through, which shows that the junk left the association
    // working and not merely silent.
    ASSERT_EQ(a_.association->Send(0, params, message.data(), message.size()), SendResult::kSuccess);
    Pump();
    EXPECT_EQ(b_.received.size(), 1u);
}

}  // namespace
}  // namespace webrtc
