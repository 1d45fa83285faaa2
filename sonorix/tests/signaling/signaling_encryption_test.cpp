/*
 * Drives both ends of an encrypted signaling channel and compares packets, deliveries, log lines
 * and service requests with what the protocol calls for. A Side wraps one end and records its
 * requests for service packets instead of acting on them, so a test decides when service runs and
 * moves a fake clock to make resends fall due. Packets are checked against fixture vectors, opened
 * again to look at their records, or sealed by hand where the sender would not make them. Raw mode
 * is tested for size limits and replay, reliable mode also for acknowledgements and resends. Calls
 * on a Side change its counters, so their order matters for the expected sequence numbers.
 */
#include "signaling/crypto/signaling_encryption.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"
#include "packet_test_util.hpp"

namespace sonorix::signaling::crypto {

// Moves the outgoing counter close to its limit, which real traffic would take 2^30 sends to reach.
struct SignalingEncryptionTestAccess {
    static void set_counter(SignalingEncryption& encryption, uint64_t counter) {
        encryption.counter = counter;
    }
};

namespace {

using namespace sonorix::signaling::testing;  // NOLINT: packet builders and operator+

// Bit 30 of a sequence number marks a record that wants an acknowledgement. The 30 bits below it
// hold the counter, so kAck | 1 is counter 1 with an acknowledgement asked for.
constexpr uint32_t kAck = 0x40000000;
// Bit 31 declares that the record fills its packet alone; if anything follows it, the whole packet
// is refused.
constexpr uint32_t kSingle = 0x80000000;

const Fixture& encryption_vectors() {
    // Loaded on first use and kept until the program ends, so references to its sections stay
    // valid throughout a test.
    static const Fixture fixture("packet_vectors.txt");
    return fixture;
}

std::shared_ptr<const EncryptionKey::Bytes> shared_key() {
    static const auto key = [] {
        auto bytes = std::make_shared<EncryptionKey::Bytes>();
        const bytes::binary from_fixture = encryption_vectors().section("key").bytes("key");
        // The length comes from the fixture, so the key stored there must not be longer than the
        // fixed array it is copied into.
        std::copy(from_fixture.begin(), from_fixture.end(), bytes->begin());
        return std::shared_ptr<const EncryptionKey::Bytes>(bytes);
    }();
    return key;
}

const EncryptionKey::Bytes& raw_key() {
    // The reference stays valid after the returned pointer is gone, because the static inside
    // shared_key still holds the same bytes.
    return *shared_key();
}

webrtc::CopyOnWriteBuffer buffer(const bytes::binary& data) {
    return webrtc::CopyOnWriteBuffer(data.data(), data.size());
}

std::vector<bytes::binary> as_bytes(const std::vector<webrtc::CopyOnWriteBuffer>& messages) {
    std::vector<bytes::binary> out;
    for (const auto& m : messages) out.emplace_back(m.data(), m.data() + m.size());
    return out;
}

// One side of a call with its service requests recorded.
struct Side {
    explicit Side(bool is_caller) : is_caller(is_caller), encryption({shared_key(), is_caller}) {
        // The hook keeps a pointer to this Side, so the object must stay where it was built; a
        // copy or a move would leave the hook writing into the old one. It just records, and
        // nothing is sent until a test calls service.
        encryption.on_service_message(
            [this](int delay, int cause) { requests.emplace_back(delay, cause); });
    }

    bytes::binary send(const bytes::binary& message, bool reliable = true) {
        auto packet = encryption.encrypt(buffer(message), reliable);
        EXPECT_TRUE(packet.has_value());
        // After a failed expectation the test goes on with an empty packet instead of reading an
        // optional that has no value.
        return packet.value_or(bytes::binary{});
    }
    std::vector<bytes::binary> receive(const bytes::binary& packet, bool reliable = true) {
        return as_bytes(encryption.decrypt(buffer(packet), reliable));
    }
    // Gives no packet when there is nothing to acknowledge or to resend, which the tests use to
    // see that a side has come to rest.
    std::optional<bytes::binary> service(int cause) {
        return encryption.prepare_for_sending_service(cause);
    }
    // The plaintext of a packet this side sent.
    bytes::binary opened(const bytes::binary& packet) const {
        // Uses this side's own sending direction, so it opens what this side made and gives
        // garbage for a packet from the peer.
        return open(raw_key(), is_caller, packet);
    }

    bool is_caller;
    SignalingEncryption encryption;
    // Pairs of a delay in milliseconds and a cause, in the order of the hook calls. The cause is
    // the value to hand back to service.
    std::vector<std::pair<int, int>> requests;
};

using Requests = std::vector<std::pair<int, int>>;

std::string as_text(const bytes::binary& message) {
    return {message.begin(), message.end()};
}

bool logged(const webrtc::LogCapture& capture, const std::string& text) {
    for (const auto& line : capture.lines()) {
        // A log line starts with its source position in brackets, which varies. What follows the
        // first "): " must equal the text exactly, including the closing newline, so a longer
        // message with the same beginning does not count.
        const auto start = line.text.find("): ");
        if (start != std::string::npos && line.text.substr(start + 3) == text + "\n") return true;
    }
    return false;
}

// Resends are timed by the kit clock, and a send at time zero would read as "never sent", so the
// fake clock starts well after zero.
class SignalingEncryptionTest : public ::testing::Test {
protected:
    SignalingEncryptionTest() { clock.SetTime(webrtc::Timestamp::Millis(1'000'000)); }
    void advance_ms(int64_t ms) { clock.AdvanceTime(webrtc::TimeDelta::Millis(ms)); }

    // While it exists, this clock replaces the real one behind webrtc::TimeMillis, so time stands
    // still between calls of advance_ms and the waits in the log lines are exact.
    webrtc::ScopedFakeClock clock;
};

TEST_F(SignalingEncryptionTest, RawPacketsMatchTheIndependentModel) {
    for (const Section* s : encryption_vectors().with_prefix("raw ")) {
        SCOPED_TRACE(s->name);
        const bool caller_sends = s->number("sender_is_caller") == 1;
        const bytes::binary message = s->bytes("message");
        const bytes::binary packet = s->bytes("packet");
        // The vectors include packets below the size a receiver takes, so both ends are tested
        // from the same entry: the sender must decline and the receiver must log an error.
        const bool too_small = packet.size() < SignalingEncryption::kMinIncomingPacketSize;
        Side sender(caller_sends);
        if (too_small) {
            // The peer refuses such a packet, so it is never made.
            EXPECT_FALSE(sender.encryption.encrypt(buffer(message), false));
        } else {
            // The message key and the cipher key follow from the plaintext and the shared key,
            // with nothing random, so a fresh side must reproduce the packet byte for byte.
            EXPECT_EQ(sender.send(message, false), packet);
        }

        Side receiver(!caller_sends);
        webrtc::LogCapture capture;
        const auto received = receiver.receive(packet, false);
        if (too_small) {
            EXPECT_TRUE(received.empty());
            EXPECT_TRUE(logged(capture, "Bad incoming data size"));
        } else {
            EXPECT_EQ(received, std::vector<bytes::binary>{message});
        }
        // Raw mode neither waits for acknowledgements nor gives any, so neither side may have
        // asked for a service packet.
        EXPECT_TRUE(sender.requests.empty());
        EXPECT_TRUE(receiver.requests.empty());
    }
}

TEST_F(SignalingEncryptionTest, ReliableSessionMatchesTheIndependentModel) {
    const Fixture& v = encryption_vectors();
    Side caller(true);
    Side callee(false);

    const auto& first = v.section("reliable first send");
    const bytes::binary first_packet = caller.send(first.bytes("message"));
    EXPECT_EQ(first_packet, first.bytes("packet"));
    EXPECT_EQ(callee.receive(first_packet), std::vector<bytes::binary>{first.bytes("message")});

    const auto& second = v.section("reliable second send");
    // The first message is still unacknowledged on the caller's side, so this packet repeats it
    // ahead of the second one, as ASendWhileOthersWaitResendsThemAllOldestFirst shows in detail.
    EXPECT_EQ(caller.send(second.bytes("message")), second.bytes("packet"));

    // This packet comes from the fixture and not from callee, which takes no further part, so the
    // rest depends on the caller's state alone.
    const auto& peer = v.section("reliable from peer");
    EXPECT_EQ(caller.receive(peer.bytes("packet")),
              (std::vector<bytes::binary>{peer.bytes("message1"), peer.bytes("message2")}));
    ASSERT_FALSE(caller.requests.empty());
    EXPECT_EQ(caller.requests.back(), std::make_pair(0, 0));

    // No time has passed since the sends, so no resend is due yet and the packet just
    // acknowledges. The clock must move by a full interval before the next call can repeat a
    // message.
    EXPECT_EQ(caller.service(SignalingEncryption::kAckNow),
              v.section("reliable acknowledgement").bytes("packet"));
    advance_ms(SignalingEncryption::kResendIntervalMs);
    EXPECT_EQ(caller.service(SignalingEncryption::kResend),
              v.section("reliable resend").bytes("packet"));
}

TEST_F(SignalingEncryptionTest, ASideCannotDecryptItsOwnPackets) {
    for (const bool reliable : {false, true}) {
        Side caller(true);
        webrtc::LogCapture capture;
        // The receiver expects the other direction's part of the key, so the message key it
        // computes from the decrypted bytes does not match the one in the packet.
        EXPECT_TRUE(caller.receive(caller.send(text("to myself"), reliable), reliable).empty());
        EXPECT_TRUE(logged(capture, "Bad incoming data hash"));
    }
}

TEST_F(SignalingEncryptionTest, EveryFlippedBitIsRefused) {
    const bytes::binary packet = encryption_vectors().section("raw caller").bytes("packet");
    // The first 128 flips hit the stored message key and the later ones the ciphertext, where each
    // changes one bit of the plaintext. Both must end in the same hash error.
    for (size_t bit = 0; bit < packet.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        bytes::binary damaged = packet;
        damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        // A new receiver for each flip, so a refusal cannot come from counters remembered from an
        // earlier round.
        Side callee(false);
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        EXPECT_TRUE(callee.receive(damaged, false).empty());
        ASSERT_TRUE(logged(capture, "Bad incoming data hash"));
    }
}

TEST_F(SignalingEncryptionTest, IncomingPacketSizeLimits) {
    // A raw packet adds 20 bytes to its message: 16 for the message key and 4 for the sequence
    // number. A message of 1 byte therefore makes the smallest accepted packet, 21 bytes, and one
    // of 131052 bytes makes the largest, 131072.
    const struct {
        size_t message_size;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {131052, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_size);
        const bytes::binary message(c.message_size, 0x42);
        Side callee(false);
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        // Sealed by hand: our own sender refuses to make a packet below the minimum.
        const auto received = callee.receive(seal(raw_key(), true, seq(1) + message), false);
        EXPECT_EQ(received.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(received[0], message);
        }
        EXPECT_EQ(logged(capture, "Bad incoming data size"), !c.accepted);
    }
    Side callee(false);
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    // One byte above the limit. Zeros would not pass the hash check either, so the logged size
    // error shows that the size is checked first.
    EXPECT_TRUE(callee.receive(bytes::binary(131073, 0), false).empty());
    EXPECT_TRUE(logged(capture, "Bad incoming data size"));
}

TEST_F(SignalingEncryptionTest, RawSendsThatThePeerWouldRefuseAreNotMade) {
    // The logged sizes count the 4-byte sequence number but not the 16-byte message key: 131053 +
    // 4 = 131057, which would have been a packet of 131073 bytes, one too many for the peer.
    const struct {
        size_t size;
        const char* error;
    } cases[] = {{131053, "Too large packet: 131057"}, {0, "Too small packet: 4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Side caller(true);
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        EXPECT_FALSE(caller.encryption.encrypt(buffer(bytes::binary(c.size, 1)), false));
        EXPECT_TRUE(logged(capture, c.error));
        // The refused message used no sequence number.
        EXPECT_EQ(caller.opened(caller.send(text("next"), false)), seq(1) + text("next"));
    }
}

// The peer reads only the low 30 bits of a sequence number as its counter, so a counter beyond
// them would come back as an old one and be refused: both modes stop at the last one it accepts.
TEST_F(SignalingEncryptionTest, OutgoingCounterStopsWhereThePeerWouldRefuse) {
    for (const bool reliable : {false, true}) {
        SCOPED_TRACE(reliable);
        Side caller(true);
        Side callee(false);
        // The counter is raised before it is used, so starting one below the maximum lets exactly
        // one more send through, and that one carries the maximum itself.
        SignalingEncryptionTestAccess::set_counter(caller.encryption,
                                                   SignalingEncryption::kMaxCounter - 1);
        EXPECT_EQ(callee.receive(caller.send(text("last"), reliable), reliable),
                  std::vector<bytes::binary>{text("last")});
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        EXPECT_FALSE(caller.encryption.encrypt(buffer(text("beyond")), reliable));
        EXPECT_TRUE(logged(capture, "Outgoing packet limit reached."));
    }
}

TEST_F(SignalingEncryptionTest, ReliablePacketsAreLimitedTo16384Bytes) {
    Side caller(true);
    // A reliable message adds 25 bytes: the 16-byte message key and a record header of 4 bytes
    // sequence, 1 byte type and 4 bytes length. 16359 + 25 = 16384 fills the packet exactly.
    const bytes::binary largest = caller.send(bytes::binary(16359, 1));
    EXPECT_EQ(largest.size(), SignalingEncryption::kMaxPacketSize);

    // A fresh side is needed, because the first one still waits for an acknowledgement and would
    // put a resend into its next packet.
    Side other(true);
    webrtc::LogCapture capture(webrtc::LS_ERROR);
    // One byte more than fits. The logged 16369 is the 16360 bytes of the message plus the 9 of
    // its record header, without the message key.
    EXPECT_FALSE(other.encryption.encrypt(buffer(bytes::binary(16360, 1)), true));
    EXPECT_TRUE(logged(capture, "Too large packet: 16369"));
    // The refused message used up its sequence number.
    EXPECT_EQ(other.opened(other.send(text("a"))), custom(kAck | 2, text("a")));
}

TEST_F(SignalingEncryptionTest, ReplayWindowKeeps64Counters) {
    Side caller(true);
    // The index equals the counter of the packet, as the first send uses 1; entry 0 stays empty
    // and is not used.
    std::vector<bytes::binary> packets(200);
    for (size_t i = 1; i < packets.size(); ++i) {
        packets[i] = caller.send(text("m" + std::to_string(i)), false);
    }
    Side callee(false);
    // The window spans the highest counter seen and the 63 below it. After 100 it reaches down to
    // 37, so 37 is taken and 36 refused. 165 moves it to 102..165, which is why 102 still passes,
    // and 199 moves it to 136..199, which shuts out 135 though it was never received.
    const struct {
        size_t counter;
        bool accepted;
    } steps[] = {
        {100, true}, {100, false}, {37, true},   {36, false},  {99, true},  {99, false},
        {101, true}, {37, false},  {165, true},  {101, false}, {102, true}, {166, true},
        {1, false},  {199, true},  {135, false}, {136, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.counter);
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        const auto received = callee.receive(packets[step.counter], false);
        EXPECT_EQ(received.size(), step.accepted ? 1u : 0u);
        // A counter seen before and one that is too old give the same log text, so the rows need
        // not tell them apart.
        EXPECT_EQ(
            logged(capture, "Already handled packet received." + std::to_string(step.counter)),
            !step.accepted);
    }
}

TEST_F(SignalingEncryptionTest, AcknowledgementEndsTheWait) {
    Side caller(true);
    Side callee(false);
    const bytes::binary m1 = text("offer");
    const bytes::binary packet = caller.send(m1);
    // A lone first message still gets a resend request, or its loss would go unnoticed.
    EXPECT_EQ(caller.requests, (Requests{{5000, 2}}));

    EXPECT_EQ(callee.receive(packet), std::vector<bytes::binary>{m1});
    // The zero delay asks for the acknowledgement to go out at once.
    EXPECT_EQ(callee.requests, (Requests{{0, 0}}));
    const auto acknowledgement = callee.service(SignalingEncryption::kAckNow);
    ASSERT_TRUE(acknowledgement);
    // A service packet opens with an empty record that carries its own counter, since an
    // acknowledgement may not come first. The acknowledgement repeats the sequence number of the
    // message as sent, flag included.
    EXPECT_EQ(callee.opened(*acknowledgement), empty(1) + ack(kAck | 1));

    webrtc::LogCapture capture;
    EXPECT_TRUE(caller.receive(*acknowledgement).empty());
    EXPECT_TRUE(logged(capture, "Got ACK:type127#1"));
    // A service packet asks for no acknowledgement itself.
    EXPECT_EQ(caller.requests, (Requests{{5000, 2}}));
    // The caller has nothing left to resend and the callee has already sent its acknowledgement,
    // so neither makes a packet.
    EXPECT_FALSE(caller.service(SignalingEncryption::kResend));
    EXPECT_FALSE(callee.service(SignalingEncryption::kPendingAcks));
}

TEST_F(SignalingEncryptionTest, UnacknowledgedMessagesAreResentAfter3000Ms) {
    Side caller(true);
    Side callee(false);
    const bytes::binary m1 = text("lost on the way");
    caller.send(m1);  // never delivered

    // One millisecond short of the interval, to pin its exact length.
    advance_ms(2999);
    webrtc::LogCapture capture;
    const auto early = caller.service(SignalingEncryption::kResend);
    ASSERT_TRUE(early);
    // Nothing is due, yet a packet is made: an empty record that uses up counter 2. The side also
    // asks for another resend call, because the message is still waiting.
    EXPECT_EQ(caller.opened(*early), empty(2));
    EXPECT_TRUE(logged(capture, "Skip RESEND:type127#1 (wait 1ms)."));
    EXPECT_EQ(caller.requests, (Requests{{5000, 2}, {5000, 2}}));
    EXPECT_TRUE(callee.receive(*early).empty());

    advance_ms(1);
    const auto resend = caller.service(SignalingEncryption::kResend);
    ASSERT_TRUE(resend);
    // The packet has the new counter 3, as 2 went to the early one, but the message keeps its
    // original number 1. That lets the receiver recognize a repeat inside a fresh packet.
    EXPECT_EQ(caller.opened(*resend), empty(3) + custom(kAck | 1, m1));
    EXPECT_EQ(callee.receive(*resend), std::vector<bytes::binary>{m1});
    EXPECT_EQ(callee.requests, (Requests{{0, 0}}));

    // The acknowledgement is lost too: the next resend is dropped as a repeat and acknowledged
    // again, with one delayed request while it is pending.
    callee.service(SignalingEncryption::kAckNow);
    // The first repeat makes the callee ask for a delayed acknowledgement. The second must not ask
    // again while that request is pending, so a single {5000, 1} is expected below.
    for (int i = 0; i < 2; ++i) {
        advance_ms(SignalingEncryption::kResendIntervalMs);
        const auto again = caller.service(SignalingEncryption::kResend);
        ASSERT_TRUE(again);
        EXPECT_TRUE(callee.receive(*again).empty());
    }
    EXPECT_EQ(callee.requests, (Requests{{0, 0}, {5000, 1}}));
    const auto acknowledgement = callee.service(SignalingEncryption::kPendingAcks);
    ASSERT_TRUE(acknowledgement);
    // Two repeats arrived, but the message is acknowledged just once.
    EXPECT_EQ(callee.opened(*acknowledgement), empty(2) + ack(kAck | 1));
    caller.receive(*acknowledgement);
    EXPECT_FALSE(caller.service(SignalingEncryption::kResend));
}

// A resend that is overtaken by the acknowledgement of the message it carries and by the next
// message must not deliver that message a second time when it arrives at last.
TEST_F(SignalingEncryptionTest, ADelayedResendOfAnAcknowledgedMessageIsNotDeliveredAgain) {
    Side caller(true);
    Side callee(false);
    const bytes::binary offer = text("offer"), candidates = text("candidates");
    EXPECT_EQ(callee.receive(caller.send(offer)), std::vector<bytes::binary>{offer});

    advance_ms(SignalingEncryption::kResendIntervalMs);
    // Held back here and delivered at the very end. It is made before the acknowledgement arrives,
    // while the offer still counts as waiting.
    const auto delayed = caller.service(SignalingEncryption::kResend);
    ASSERT_TRUE(delayed);
    EXPECT_EQ(caller.opened(*delayed), empty(2) + custom(kAck | 1, offer));

    const auto acknowledgement = callee.service(SignalingEncryption::kAckNow);
    ASSERT_TRUE(acknowledgement);
    caller.receive(*acknowledgement);
    EXPECT_EQ(callee.receive(caller.send(candidates)), std::vector<bytes::binary>{candidates});

    // The packet has counter 2, which the callee has not seen, so it passes the replay check as a
    // packet. The record inside must be recognized by its own number 1, even though newer traffic
    // with number 3 has come in between.
    EXPECT_TRUE(callee.receive(*delayed).empty());
}

// Both sides send over a path that loses, delays, reorders and duplicates packets; whatever
// arrives, every message is delivered exactly once once the path has become reliable again.
TEST_F(SignalingEncryptionTest, EveryMessageIsDeliveredExactlyOnceOverADisorderlyPath) {
    struct Endpoint {
        explicit Endpoint(bool is_caller) : side(is_caller) {}
        Side side;
        // How many of the side's recorded requests have already been moved to due, so that each is
        // scheduled once.
        size_t requests_seen = 0;
        std::vector<std::pair<int64_t, int>> due;  // (time, cause) of service requests
        std::vector<bytes::binary> sent, received;
    };
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Each seed drives its own run, and the trace names it, so a failing sequence can be
        // replayed by itself.
        std::mt19937 random(seed);
        const auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(random) < percent;
        };
        Endpoint ends[2] = {Endpoint(true), Endpoint(false)};
        std::vector<bytes::binary> in_flight[2];  // packets towards ends[0] and ends[1]
        // A packet goes into the queue of the opposite end. An empty optional means that the side
        // had nothing to send and is skipped.
        const auto post = [&](int from, std::optional<bytes::binary> packet) {
            if (packet) in_flight[1 - from].push_back(std::move(*packet));
        };
        // Turns new hook calls into scheduled service requests.
        const auto collect = [&](Endpoint& end) {
            for (; end.requests_seen < end.side.requests.size(); ++end.requests_seen) {
                const auto [delay, cause] = end.side.requests[end.requests_seen];
                // The delay counts from the moment of collection, so collect has to run right
                // after each call that may trigger the hook, before the clock moves on.
                end.due.emplace_back(webrtc::TimeMillis() + delay, cause);
            }
        };
        const auto run_due = [&](int at) {
            Endpoint& end = ends[at];
            collect(end);
            std::vector<std::pair<int64_t, int>> later;
            // The list is taken out first, so it can be refilled safely: requests that are not yet
            // due go to later and are put back after the loop.
            for (const auto& [time, cause] : std::exchange(end.due, {})) {
                if (time <= webrtc::TimeMillis()) {
                    post(at, end.side.service(cause));
                } else {
                    later.emplace_back(time, cause);
                }
            }
            // Serving a request may have triggered the hook again, for example to ask for the next
            // resend, and without this those calls would wait for a later collection.
            collect(end);
            end.due.insert(end.due.end(), later.begin(), later.end());
        };
        const auto deliver = [&](int to, size_t index, bool keep_copy) {
            // Copied before the erase below, which would destroy the packet. With keep_copy it
            // stays in flight as well and may arrive a second time.
            bytes::binary packet = in_flight[to][index];
            if (!keep_copy) in_flight[to].erase(in_flight[to].begin() + index);
            for (auto& message : ends[to].side.receive(packet)) {
                ends[to].received.push_back(std::move(message));
            }
            collect(ends[to]);
        };

        for (int step = 0; step < 300; ++step) {
            const int at = chance(50) ? 0 : 1;
            if (chance(15) && ends[at].sent.size() < 30) {
                // The side's letter and a running number make each text unique, so the deliveries
                // can be counted by text at the end.
                bytes::binary message =
                    text((at == 0 ? "a" : "b") + std::to_string(ends[at].sent.size()));
                ends[at].sent.push_back(message);
                post(at, ends[at].side.send(message));
                collect(ends[at]);
            } else if (!in_flight[at].empty() && chance(60)) {
                // Picking any packet in flight, not the oldest, is what reorders and delays them.
                const size_t index =
                    std::uniform_int_distribution<size_t>(0, in_flight[at].size() - 1)(random);
                // One in five of the chosen packets is lost. Of the others, one in ten leaves a
                // copy behind and becomes a duplicate.
                if (chance(20)) {
                    in_flight[at].erase(in_flight[at].begin() + index);  // lost
                } else {
                    deliver(at, index, chance(10));
                }
            } else {
                // Time moves only in this branch, by at most 1.5 seconds, so acknowledgements and
                // resends mix with new sends.
                advance_ms(std::uniform_int_distribution<int>(0, 1500)(random));
                run_due(0);
                run_due(1);
            }
        }
        // The path recovers: everything in flight arrives in order, resends go on until every
        // message is acknowledged.
        for (int round = 0; round < 200; ++round) {
            for (int to : {0, 1}) {
                while (!in_flight[to].empty()) deliver(to, 0, false);
            }
            // Each round moves on by the service delay, so that a request made with that delay in
            // one round falls due in the next.
            advance_ms(SignalingEncryption::kServiceDelayMs);
            run_due(0);
            run_due(1);
        }
        for (int to : {0, 1}) {
            std::map<std::string, int> deliveries;
            // Starting each sent message at 0 makes one that never arrived show up as a count of 0
            // instead of being absent from the map.
            for (const auto& message : ends[1 - to].sent) deliveries[as_text(message)] = 0;
            for (const auto& message : ends[to].received) ++deliveries[as_text(message)];
            for (const auto& [message, count] : deliveries) {
                EXPECT_EQ(count, 1) << message << " at side " << to;
            }
        }
    }
}

TEST_F(SignalingEncryptionTest, ASendWhileOthersWaitResendsThemAllOldestFirst) {
    Side caller(true);
    Side callee(false);
    const bytes::binary m1 = text("one"), m2 = text("two"), m3 = text("three");
    caller.send(m1);
    caller.send(m2);
    const bytes::binary third = caller.send(m3);
    // While older messages wait, a send takes two counters: one for the new message and one for
    // the empty record that opens the packet. The messages thus have 1, 2 and 4, and the third
    // packet itself has 5.
    EXPECT_EQ(caller.opened(third),
              empty(5) + custom(kAck | 1, m1) + custom(kAck | 2, m2) + custom(kAck | 4, m3));
    // The first two packets were never delivered, so this one alone must bring over the three
    // messages in their sending order.
    EXPECT_EQ(callee.receive(third), (std::vector<bytes::binary>{m1, m2, m3}));
    EXPECT_EQ(callee.requests, (Requests{{0, 0}}));
    EXPECT_EQ(callee.opened(*callee.service(SignalingEncryption::kAckNow)),
              empty(1) + ack(kAck | 1) + ack(kAck | 2) + ack(kAck | 4));
}

TEST_F(SignalingEncryptionTest, ResendsStopWhereTheNextNoLongerFits) {
    Side caller(true);
    const bytes::binary big1(9000, 1), big2(9000, 2);
    caller.send(big1);
    webrtc::LogCapture capture;
    const bytes::binary packet = caller.send(big2);
    // Only the older message is in the packet. An empty record of 5 bytes and a record of 9009
    // make 9014, and another 9009 would give 18023, above the limit of 16384. The message just
    // sent therefore stays waiting for a later packet.
    EXPECT_EQ(caller.opened(packet), empty(3) + custom(kAck | 1, big1));
    EXPECT_TRUE(logged(capture, "Skip RESEND:type127#2 (no space, length: 9009, already: 9014)"));
}

TEST_F(SignalingEncryptionTest, AFirstSendCarriesPendingAcknowledgements) {
    Side caller(true);
    Side callee(false);
    const bytes::binary offer = text("offer"), answer = text("answer");
    callee.receive(caller.send(offer));
    const bytes::binary reply = callee.send(answer);
    // Nothing of the callee's is waiting, so the packet starts with the answer itself and needs no
    // empty record. The pending acknowledgement follows it, which spares a separate service
    // packet.
    EXPECT_EQ(callee.opened(reply), custom(kAck | 1, answer) + ack(kAck | 1));
    EXPECT_EQ(caller.receive(reply), std::vector<bytes::binary>{answer});
    // The offer is acknowledged: the caller's next service packet only acknowledges the answer.
    advance_ms(SignalingEncryption::kResendIntervalMs);
    EXPECT_EQ(caller.opened(*caller.service(SignalingEncryption::kResend)),
              empty(2) + ack(kAck | 1));
}

TEST_F(SignalingEncryptionTest, RecordsOfOnePacketAreReadInOrder) {
    Side caller(true);
    // Gives the caller a message with number 1 in waiting, so that the acknowledgement of 1 below
    // has something to end.
    caller.send(text("waiting"));
    webrtc::LogCapture capture;
    // The records carry counters 1, 5 and 2, and their messages must come out in packet order, not
    // sorted by number. Nothing waits under 9, so that acknowledgement is merely logged as
    // repeated and does not spoil the packet.
    const bytes::binary plaintext = custom(kAck | 1, text("a")) + custom(5, text("b")) +
                                    custom(kAck | 2, text("c")) + ack(kAck | 9) + ack(kAck | 1);
    EXPECT_EQ(caller.receive(seal(raw_key(), false, plaintext)),
              (std::vector<bytes::binary>{text("a"), text("b"), text("c")}));
    EXPECT_TRUE(logged(capture, "Repeated ACK#9"));
    EXPECT_TRUE(logged(capture, "Got ACK:type127#1"));
    EXPECT_EQ(caller.requests.back(), std::make_pair(0, 0));
    // A record without acknowledgement whose counter was seen is dropped without a word.
    EXPECT_EQ(caller.receive(seal(raw_key(), false, empty(2) + custom(5, text("b")))),
              std::vector<bytes::binary>{});
    // Counter 6 has not been seen, so this record is delivered even though it asks for no
    // acknowledgement.
    EXPECT_EQ(caller.receive(seal(raw_key(), false, empty(3) + custom(6, text("d")))),
              std::vector<bytes::binary>{text("d")});
}

TEST_F(SignalingEncryptionTest, MalformedPacketsAreRefusedWhole) {
    // Put in front of a bad record in several cases. It would be delivered if read alone, so an
    // empty result shows that one bad record discards the messages read before it too.
    const bytes::binary valid = custom(kAck | 1, text("kept?"));
    // Each row fails at another point of the record reader. 0x42 is logged as 66, and 0x100001 is
    // one above the 1 MiB allowed for a body. The three trailing bytes are too few even for the
    // 4-byte sequence number of another record.
    const struct {
        const char* name;
        bytes::binary plaintext;
        std::string error;
    } cases[] = {
        {"acknowledgement first", ack(1), "Ack message must not be the first one in the packet."},
        {"unknown first type", seq(1) + bytes::binary{0x42}, "Unknown message type: 66"},
        {"length above 1 MiB", seq(1) + bytes::binary{0x7F} + seq(0x100001),
         "Could not parse message from packet, type: 127"},
        {"length beyond the end", seq(1) + bytes::binary{0x7F} + seq(5) + text("abc"),
         "Could not parse message from packet, type: 127"},
        {"no room for a length", seq(1) + bytes::binary{0x7F, 0, 0},
         "Could not parse message from packet, type: 127"},
        {"bad second record", valid + seq(2) + bytes::binary{0x7F} + seq(100) + text("x"),
         "Could not parse message from packet, type: 127"},
        {"single message with more", custom(kSingle | kAck | 1, text("a")) + ack(7),
         "Single message didn't fill the entire packet."},
        {"trailing bytes", valid + bytes::binary{1, 2, 3}, "Bad remaining data size: 3"},
        {"additional record marked single", valid + custom(kSingle | 2, text("b")),
         "Single message packet with additional message"},
        {"empty as additional record", valid + empty(2), "Got RECV:empty in additional message"},
        {"unknown additional type", valid + seq(2) + bytes::binary{0x00},
         "Unknown message type: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side caller(true);
        webrtc::LogCapture capture(webrtc::LS_ERROR);
        // Sealed with the right key in the peer's direction, so the packet passes the hash check
        // and it is the record reader that has to refuse it.
        EXPECT_TRUE(caller.receive(seal(raw_key(), false, c.plaintext)).empty());
        EXPECT_TRUE(logged(capture, c.error));
    }
}

TEST_F(SignalingEncryptionTest, ASingleMessagePacketIsAccepted) {
    Side caller(true);
    // The flag is accepted when the record really ends where the packet ends, in contrast to the
    // refused case above where an acknowledgement follows it.
    EXPECT_EQ(caller.receive(seal(raw_key(), false, custom(kSingle | kAck | 1, text("only")))),
              std::vector<bytes::binary>{text("only")});
}

TEST_F(SignalingEncryptionTest, AClearedHookIsNotCalled) {
    Side caller(true);
    // A first reliable send normally asks for a resend through the hook. With the hook cleared the
    // send must still work and simply skip that request.
    caller.encryption.on_service_message(nullptr);
    caller.send(text("x"));
    EXPECT_TRUE(caller.requests.empty());
}

}  // namespace
}  // namespace sonorix::signaling::crypto
