// Two signaling channels of each protocol generation whose packets a stand-in for the script
// relays, posted on a thread of its own as the script would: order, loss, reordering, tampering,
// replay and closing. The legacy transport's resend timers run on the fake clock; the SCTP
// association keeps real time for its own retransmissions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/gzip.hpp>

#include "kit/base/fake_clock.h"
#include "kit/base/field_trials.h"
#include "kit/base/testing/log_capture.h"
#include "signaling/crypto/signaling_encryption.hpp"
#include "signaling/external_signaling_connection.hpp"
#include "signaling/signaling.hpp"

namespace sonorix::signaling {
namespace {

using Version = Signaling::Version;
using crypto::EncryptionKey;
using crypto::SignalingEncryption;

std::shared_ptr<const EncryptionKey::Bytes> test_key() {
    static const auto key = [] {
        auto bytes = std::make_shared<EncryptionKey::Bytes>();
        for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i * 31 + 7);
        return std::shared_ptr<const EncryptionKey::Bytes>(bytes);
    }();
    return key;
}

bytes::binary text(const std::string& s) {
    return bytes::binary(s.begin(), s.end());
}
std::string text(const bytes::binary& b) {
    return std::string(b.begin(), b.end());
}

std::string joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const std::string& m : messages) out += "[" + m + "]";
    return out;
}

bool logged(const webrtc::LogCapture& capture, const std::string& part) {
    for (const auto& line : capture.lines()) {
        if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
}

// What the script does to the packets it relays in one direction, by their index counted from
// when the faults are armed (after the channels have exchanged a first message).
struct Faults {
    std::set<size_t> drop;
    std::set<size_t> duplicate;
    std::set<size_t> tamper;
    std::set<size_t> holdUntilNext;  // delivered after the packet that follows it
    // On the script's thread.
    bool armed = false;
    size_t count = 0;
    size_t applied = 0;
    std::vector<bytes::binary> held;
};

constexpr auto kQuick = std::chrono::milliseconds(5000);
// The SCTP association retransmits on real time, a second or more after a loss.
constexpr auto kRetransmit = std::chrono::milliseconds(15000);

// Everything a test waits for changes under one lock and wakes the waiter.
class Board {
public:
    template <typename F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }
    template <typename F>
    void change(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
    // Bounded: threads make the progress, the test only waits for it.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, done);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
};

struct Side {
    std::shared_ptr<SignalingInterface> channel;
    std::vector<std::string> delivered;  // every message, in delivery order
    size_t deliveries = 0;               // calls of the receive function, empty lists included
    size_t emitted = 0;
};

class SignalingTransportTest : public ::testing::TestWithParam<Version> {
protected:
    SignalingTransportTest()
        : network(wrtc::utils::SafeThread::CreateWithSocketServer()),
          signaling(wrtc::utils::SafeThread::Create()),
          script(wrtc::utils::SafeThread::Create()) {
        clock.SetTime(webrtc::Timestamp::Seconds(1000));
        for (const auto* thread : {network.get(), signaling.get(), script.get()}) thread->Start();
    }

    ~SignalingTransportTest() override {
        for (Side* side : {&caller, &callee}) {
            if (side->channel) side->channel->close();
        }
        script->BlockingCall([] {});
        caller.channel.reset();
        callee.channel.reset();
        script->Stop();
        signaling->Stop();
        network->Stop();
    }

    std::shared_ptr<SignalingInterface> make(Version version, Side* self, Side* peer,
                                             Faults* faults, bool outgoing) {
        return Signaling::create(
            version, *network, *signaling, env, EncryptionKey(test_key(), outgoing),
            [this, self, peer, faults](const bytes::binary& packet) {
                board.change([self] { ++self->emitted; });
                script->PostTask([this, peer, faults, packet] { relay(peer, faults, packet); });
            },
            [this, self](const std::vector<bytes::binary>& messages) {
                board.change([&] {
                    ++self->deliveries;
                    for (const bytes::binary& m : messages) self->delivered.push_back(text(m));
                });
            });
    }

    // Made on the script's thread, so that no packet is relayed before both exist.
    void start(Version version) {
        script->BlockingCall([&] {
            caller.channel = make(version, &caller, &callee, &toCallee, true);
            callee.channel = make(version, &callee, &caller, &toCaller, false);
        });
    }

    // Both sides have heard from each other; the faults count from here.
    void warmUpAndArm() {
        send(caller, "hello");
        send(callee, "hello");
        ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
        ASSERT_TRUE(waitDelivered(caller, 1, kQuick));
        script->BlockingCall([&] {
            toCallee.armed = true;
            toCaller.armed = true;
        });
    }

    // On the script's thread: the faults of this direction, then the peer's receive.
    void relay(Side* to, Faults* faults, bytes::binary packet) {
        const std::shared_ptr<SignalingInterface> channel = to->channel;
        if (!faults->armed) {
            channel->receive(packet);
            return;
        }
        const size_t index = faults->count++;
        const bool drop = faults->drop.count(index);
        const bool tamper = faults->tamper.count(index);
        const bool hold = faults->holdUntilNext.count(index);
        const bool duplicate = faults->duplicate.count(index);
        if (drop || tamper || hold || duplicate) ++faults->applied;
        if (drop) return;
        if (tamper) packet[packet.size() / 2] ^= 0x20;
        if (hold) {
            faults->held.push_back(std::move(packet));
            return;
        }
        channel->receive(packet);
        if (duplicate) channel->receive(packet);
        for (const bytes::binary& late : std::exchange(faults->held, {})) channel->receive(late);
    }

    size_t applied(const Faults& faults) {
        return script->BlockingCall([&] { return faults.applied; });
    }

    void send(Side& side, const std::string& message) { side.channel->send(text(message)); }

    bool waitDelivered(Side& side, size_t count, std::chrono::milliseconds limit) {
        return board.wait([&] { return side.delivered.size() >= count; }, limit);
    }

    // Lets the legacy transport's resend and acknowledgement requests fall due.
    void advance(int ms) {
        clock.AdvanceTime(webrtc::TimeDelta::Millis(ms));
        signaling->BlockingCall([] {});
        script->BlockingCall([] {});
        signaling->BlockingCall([] {});
    }

    static std::vector<std::string> numbered(const std::string& prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    webrtc::ScopedFakeClock clock;
    std::unique_ptr<wrtc::utils::SafeThread> network;
    std::unique_ptr<wrtc::utils::SafeThread> signaling;
    std::unique_ptr<wrtc::utils::SafeThread> script;
    const webrtc::Environment env =
        webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""));
    Board board;
    Faults toCallee;
    Faults toCaller;
    Side caller;
    Side callee;
};

TEST(SignalingCreateTest, TheVersionBitPicksTheTransport) {
    webrtc::ScopedFakeClock clock;
    auto network = wrtc::utils::SafeThread::CreateWithSocketServer();
    auto signaling = wrtc::utils::SafeThread::Create();
    network->Start();
    signaling->Start();
    const webrtc::Environment env =
        webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""));
    struct Case {
        int value;
        bool compression;
        const char* log;
    };
    for (const Case& c :
         {Case{2, false, "Using signaling V2 Legacy"}, Case{4, false, "Using signaling V2 Legacy"},
          Case{8, true, "Using signaling V3"}, Case{10, true, "Using signaling V3"}}) {
        webrtc::LogCapture logs;
        std::shared_ptr<SignalingInterface> channel = Signaling::create(
            static_cast<Version>(c.value), *network, *signaling, env,
            EncryptionKey(test_key(), true), [](const bytes::binary&) {},
            [](const std::vector<bytes::binary>&) {});
        EXPECT_EQ(channel->supports_compression(), c.compression) << c.value;
        EXPECT_TRUE(logged(logs, c.log)) << c.value;
        channel->close();
    }
}

TEST(SignalingCreateTest, InitNeedsASharedOwner) {
    auto network = wrtc::utils::SafeThread::CreateWithSocketServer();
    auto signaling = wrtc::utils::SafeThread::Create();
    ExternalSignalingConnection channel(*network, *signaling, EncryptionKey(test_key(), true),
                                        nullptr, nullptr);
    EXPECT_THROW(channel.init(), std::bad_weak_ptr);
}

TEST_P(SignalingTransportTest, MessagesFlowBothWaysInOrderExactlyOnce) {
    start(GetParam());
    // Sent at once, before any packet was relayed: for SCTP before the association is up.
    const std::vector<std::string> toCalleeMessages = numbered("{\"from\":\"caller\",\"n\":", 20);
    const std::vector<std::string> toCallerMessages = numbered("{\"from\":\"callee\",\"n\":", 20);
    for (size_t i = 0; i < toCalleeMessages.size(); ++i) {
        send(caller, toCalleeMessages[i]);
        send(callee, toCallerMessages[i]);
    }
    ASSERT_TRUE(waitDelivered(callee, 20, kQuick));
    ASSERT_TRUE(waitDelivered(caller, 20, kQuick));
    // Acknowledgements and resends still to come must not deliver anything twice.
    advance(10000);
    board.with([&] {
        EXPECT_EQ(callee.delivered, toCalleeMessages);
        EXPECT_EQ(caller.delivered, toCallerMessages);
    });
}

TEST_P(SignalingTransportTest, LostAndReorderedPacketsStillDeliverEveryMessageOnce) {
    start(GetParam());
    warmUpAndArm();
    toCallee.drop = {1, 4};
    toCallee.holdUntilNext = {2, 6};
    toCaller.drop = {0, 3};
    toCaller.holdUntilNext = {1};
    script->BlockingCall([] {});
    const std::vector<std::string> messages = numbered("message ", 12);
    for (const std::string& m : messages) {
        send(caller, m);
        send(callee, "answer to " + m);
    }
    const auto allDelivered = [&] {
        return callee.delivered.size() >= messages.size() + 1 &&
               caller.delivered.size() >= messages.size() + 1;
    };
    // The legacy transport resends what is not acknowledged every 5 s of its clock; the
    // association on real time.
    const auto limit = GetParam() == Version::V3 ? kRetransmit : kQuick;
    for (int round = 0; round < 6 && !board.with(allDelivered); ++round) {
        if (GetParam() == Version::V2) advance(5000);
        board.wait(allDelivered, limit / 6);
    }
    advance(15000);
    EXPECT_GT(applied(toCallee), 0u);
    EXPECT_GT(applied(toCaller), 0u);
    board.with([&] {
        const std::vector<std::string> got(callee.delivered.begin() + 1, callee.delivered.end());
        ASSERT_EQ(got.size(), messages.size()) << joined(got);
        ASSERT_EQ(caller.delivered.size(), messages.size() + 1) << joined(caller.delivered);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                  std::set<std::string>(messages.begin(), messages.end()));
        // The association puts them back in order; the legacy transport delivers as they come.
        if (GetParam() == Version::V3) {
            EXPECT_EQ(got, messages);
        }
    });
}

TEST_P(SignalingTransportTest, TamperedAndReplayedPacketsAreRefused) {
    webrtc::LogCapture logs;
    start(GetParam());
    warmUpAndArm();
    toCallee.tamper = {1};
    toCallee.duplicate = {2};
    script->BlockingCall([] {});
    for (int i = 0; i < 4; ++i) send(caller, "m" + std::to_string(i));
    const auto limit = GetParam() == Version::V3 ? kRetransmit : kQuick;
    for (int round = 0; round < 4 && !waitDelivered(callee, 5, limit / 4); ++round) {
        if (GetParam() == Version::V2) advance(5000);
    }
    advance(15000);
    EXPECT_EQ(applied(toCallee), 2u);
    board.with([&] {
        const std::vector<std::string> expected = {"hello", "m0", "m1", "m2", "m3"};
        if (GetParam() == Version::V3) {
            EXPECT_EQ(callee.delivered, expected);
        } else {
            EXPECT_EQ(std::multiset<std::string>(callee.delivered.begin(), callee.delivered.end()),
                      std::multiset<std::string>(expected.begin(), expected.end()));
        }
    });
    if (GetParam() == Version::V2) {
        // Each refused packet is still one delivery, of nothing.
        EXPECT_TRUE(logged(logs, "Bad incoming data hash"));
        EXPECT_TRUE(logged(logs, "Already handled packet received."));
    }
}

TEST_P(SignalingTransportTest, ClosingEitherSideStopsItWithoutHarmingTheOther) {
    start(GetParam());
    send(caller, "before");
    send(callee, "before");
    ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
    ASSERT_TRUE(waitDelivered(caller, 1, kQuick));
    caller.channel->close();
    const size_t emittedAtClose = board.with([&] { return caller.emitted; });
    // Whatever still reaches the closed side does nothing, and the open side goes on.
    send(caller, "after close");
    send(callee, "to a closed peer");
    callee.channel->receive(text("not a packet"));
    caller.channel->receive(text("not a packet either"));
    advance(20000);
    script->BlockingCall([] {});
    board.with([&] {
        EXPECT_EQ(caller.delivered, std::vector<std::string>{"before"});
        EXPECT_EQ(callee.delivered, std::vector<std::string>{"before"});
        EXPECT_EQ(caller.emitted, emittedAtClose);
    });
    callee.channel->close();
    const size_t calleeEmitted = board.with([&] { return callee.emitted; });
    send(callee, "after its own close");
    advance(20000);
    board.with([&] { EXPECT_EQ(callee.emitted, calleeEmitted); });
}

INSTANTIATE_TEST_SUITE_P(Versions, SignalingTransportTest,
                         ::testing::Values(Version::V2, Version::V3),
                         [](const auto& info) { return info.param == Version::V2 ? "V2" : "V3"; });

class SctpSignalingTest : public SignalingTransportTest {};

TEST_F(SctpSignalingTest, AMessageTooLargeForThePeerDoesNotHoldBackTheOthers) {
    webrtc::LogCapture logs(webrtc::LS_ERROR);
    start(Version::V3);
    send(caller, "first");
    ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
    // Random bytes do not compress: the packet is larger than the peer would take.
    bytes::binary huge(300000);
    bytes::random_fill(huge);
    caller.channel->send(huge);
    send(caller, "second");
    send(caller, "third");
    ASSERT_TRUE(waitDelivered(callee, 3, kQuick));
    board.with([&] {
        EXPECT_EQ(callee.delivered, (std::vector<std::string>{"first", "second", "third"}));
    });
    EXPECT_TRUE(logged(logs, "Failed to send data: ") || logged(logs, "Failed to encrypt packet"));
}

TEST_F(SctpSignalingTest, MessagesAreCompressedOnTheWay) {
    start(Version::V3);
    // Larger than the association's largest message: it only fits compressed.
    std::string big;
    while (big.size() < 400000) big += "{\"@type\":\"Candidates\",\"candidates\":[]},";
    send(caller, big);
    send(caller, "small");
    ASSERT_TRUE(waitDelivered(callee, 2, kQuick));
    board.with([&] {
        ASSERT_EQ(callee.delivered.size(), 2u);
        EXPECT_EQ(callee.delivered[0], big);
        EXPECT_EQ(callee.delivered[1], "small");
    });
}

class LegacySignalingTest : public SignalingTransportTest {};

TEST_F(LegacySignalingTest, CompressedMessagesAreInflatedAndBombsDropped) {
    webrtc::LogCapture logs(webrtc::LS_ERROR);
    start(Version::V2);
    // A peer that compresses: two records in one packet, the first inflating past 2 MiB.
    SignalingEncryption peer(EncryptionKey(test_key(), true));
    const bytes::binary bomb = bytes::GZip::zip(bytes::binary(3 * 1024 * 1024, 'a'));
    ASSERT_TRUE(peer.encrypt(webrtc::CopyOnWriteBuffer(bomb), true));
    const bytes::binary kept = bytes::GZip::zip(text("compressed hello"));
    const std::optional<bytes::binary> packet = peer.encrypt(webrtc::CopyOnWriteBuffer(kept), true);
    ASSERT_TRUE(packet);
    callee.channel->receive(*packet);
    ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
    board.with([&] { EXPECT_EQ(callee.delivered, std::vector<std::string>{"compressed hello"}); });
    EXPECT_TRUE(logged(logs, "Failed to decompress packet"));
}

TEST_F(LegacySignalingTest, AMessageEncryptionRefusesSendsNothing) {
    webrtc::LogCapture logs(webrtc::LS_ERROR);
    start(Version::V2);
    // Above what one legacy packet holds.
    caller.channel->send(bytes::binary(20000, 'x'));
    send(caller, "next");
    ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
    advance(10000);
    board.with([&] { EXPECT_EQ(callee.delivered, std::vector<std::string>{"next"}); });
    EXPECT_TRUE(logged(logs, "Failed to encrypt packet"));
    // No empty packet went to the peer to be refused there.
    EXPECT_FALSE(logged(logs, "Bad incoming data size"));
}

TEST_F(LegacySignalingTest, AFirstMessageLostIsResentAfterFiveSeconds) {
    toCallee.drop = {0};
    toCallee.armed = true;
    start(Version::V2);
    send(caller, "only");
    script->BlockingCall([] {});
    EXPECT_FALSE(waitDelivered(callee, 1, std::chrono::milliseconds(50)));
    advance(4999);
    EXPECT_FALSE(waitDelivered(callee, 1, std::chrono::milliseconds(50)));
    advance(1);
    ASSERT_TRUE(waitDelivered(callee, 1, kQuick));
    board.with([&] { EXPECT_EQ(callee.delivered, std::vector<std::string>{"only"}); });
}

TEST_F(LegacySignalingTest, AServiceRequestDueAfterCloseSendsNothing) {
    toCallee.drop = {0};
    toCallee.armed = true;
    start(Version::V2);
    send(caller, "unanswered");
    script->BlockingCall([] {});
    // Its resend is due in 5 s.
    const size_t emitted = board.with([&] { return caller.emitted; });
    EXPECT_EQ(emitted, 1u);
    caller.channel->close();
    advance(10000);
    board.with([&] { EXPECT_EQ(caller.emitted, emitted); });
}

}  // namespace
}  // namespace sonorix::signaling
