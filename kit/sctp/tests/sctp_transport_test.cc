/*
 * Runs two complete SCTP ends in one process and checks what comes out above them: messages,
 * stream states, stream counts and buffered amounts. One fixture stacks data channels and SCTP on
 * DTLS over fake ICE; the other puts bare SCTP transports on a packet transport that passes
 * packets straight to its peer. Both keep their objects on a single network thread, so the test
 * body reaches them through blocking calls and waits by polling. SCTP needs both ends started
 * before anything arrives, and the upper layers must be destroyed before those they send through.
 */
#include "kit/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "kit/base/field_trials.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace webrtc {
namespace {

using testing::DataChannelEndpoint;
using testing::FakeIceTransport;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 31 * i cut to eight bits: seed 1 gives 1, 32, 63 and so on. As 31 is odd, the
// sequence repeats only after 256 bytes, so most lost or shifted pieces of a message show up in a
// comparison. Two seeds that differ make every byte differ.
CopyOnWriteBuffer Pattern(size_t size, uint8_t seed) {
    CopyOnWriteBuffer out(size);
    for (size_t i = 0; i < size; ++i) out.MutableData()[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

Bytes ToBytes(const CopyOnWriteBuffer& buffer) { return Bytes(buffer.view().begin(), buffer.view().end()); }

// usrsctp keeps its own real-time timers, so waits are bounded polls of a condition evaluated
// on the network thread.
bool WaitOn(Thread* thread, const std::function<bool()>& done) {
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    // The 30 seconds are spent only when the condition never holds; a passing wait ends at the
    // first poll that succeeds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // The condition runs as a task of the network thread, so it may read that thread's objects
        // without a lock. Between two polls the thread is free to handle packets and other posted
        // tasks.
        if (thread->BlockingCall(done)) return true;
        std::this_thread::yield();
    }
    return false;
}

// One end of the connection, listed from the bottom layer up. Each layer is handed a raw pointer
// to the one before it, so they must be built in this order and freed in reverse.
struct Side {
    std::unique_ptr<FakeIceTransport> ice;
    std::unique_ptr<DtlsTransportInternalImpl> dtls;
    std::unique_ptr<DataChannelEndpoint> endpoint;
};

// Two stacks of fake ICE, DTLS, SCTP and a data channel on one network thread. usrsctp keeps
// its own real-time timers, so waits are bounded polls rather than clock advances.
class SctpTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = Thread::Create();
        ASSERT_TRUE(thread_->Start());
        // The whole stack is built on the network thread, where it is also used and destroyed. The
        // call blocks, so the test body starts with both sides complete.
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                side->ice = std::make_unique<FakeIceTransport>("t", thread_.get());
                side->dtls = std::make_unique<DtlsTransportInternalImpl>(env_, side->ice.get(),
                                                                         CryptoOptions());
            }
            // The ends are joined here but made writable only in ConnectAndOpen, which leaves a
            // test room to queue messages before there is a connection.
            FakeIceTransport::Connect(a_.ice.get(), b_.ice.get());
            auto ca = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
            auto cb = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
            a_.dtls->SetLocalCertificate(ca);
            b_.dtls->SetLocalCertificate(cb);
            auto fa = SSLFingerprint::CreateFromCertificate(*ca);
            auto fb = SSLFingerprint::CreateFromCertificate(*cb);
            // The fingerprints go crosswise: a is told the digest of b's certificate and b that of
            // a's, since each end checks the certificate its peer presents. The roles are opposite
            // because a DTLS handshake needs one client and one server.
            a_.dtls->SetRemoteParameters(fb->algorithm, fb->digest.data(), fb->digest.size(),
                                         SSL_CLIENT);
            b_.dtls->SetRemoteParameters(fa->algorithm, fa->digest.data(), fa->digest.size(),
                                         SSL_SERVER);
            a_.endpoint = std::make_unique<DataChannelEndpoint>(env_, a_.dtls.get(), true,
                                                                thread_.get());
            b_.endpoint = std::make_unique<DataChannelEndpoint>(env_, b_.dtls.get(), false,
                                                                thread_.get());
        });
    }

    void TearDown() override {
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                // Top layer first: the endpoint still points at the DTLS transport, and that one
                // at the ICE transport.
                side->endpoint.reset();
                side->dtls.reset();
                side->ice.reset();
            }
        });
        // Stopping comes last, as the blocking call above needs a running thread to destroy the
        // sides on.
        thread_->Stop();
    }

    bool WaitUntil(const std::function<bool()>& done) { return WaitOn(thread_.get(), done); }

    // Waits for both channels, because one end can be open while the other is still finishing its
    // set-up. Messages sent after this returns successfully do not depend on queueing before the
    // connection.
    void ConnectAndOpen() {
        thread_->BlockingCall([this] {
            a_.ice->SetWritable(true);
            b_.ice->SetWritable(true);
            a_.endpoint->Start();
            b_.endpoint->Start();
        });
        ASSERT_TRUE(WaitUntil([this] {
            return a_.endpoint->channel()->state() == DataChannelInterface::kOpen &&
                   b_.endpoint->channel()->state() == DataChannelInterface::kOpen;
        }));
    }

    // The environment and the thread are declared before the sides, so they outlive them even if
    // TearDown does not get to free the stacks.
    const Environment env_ = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<Thread> thread_;
    Side a_;
    Side b_;
};

TEST_F(SctpTransportTest, DataChannelCarriesMessagesOfEverySizeInOrderBothWays) {
    // Queued before anything is connected: they leave once the channel opens.
    thread_->BlockingCall([this] {
        a_.endpoint->SendMessage(Pattern(10, 1), false);
        b_.endpoint->SendMessage(Pattern(20, 2), true);
    });
    ConnectAndOpen();
    // The list runs from the empty message to the largest allowed, 262144 bytes, and includes both
    // sides of the 16-bit boundary. SCTP has no empty user messages, so size 0 checks that
    // emptiness survives the trip. Eleven sizes, each as text and as binary, make 22 messages each
    // way, 23 with the one queued earlier.
    const size_t sizes[] = {0, 1, 2, 100, 1163, 1200, 5000, 65535, 65536, 100000, 262144};
    // The messages queued before the connection lead each list, since they must arrive ahead of
    // everything sent later.
    std::vector<std::pair<Bytes, bool>> expected_at_a = {{ToBytes(Pattern(20, 2)), true}};
    std::vector<std::pair<Bytes, bool>> expected_at_b = {{ToBytes(Pattern(10, 1)), false}};
    thread_->BlockingCall([&] {
        uint8_t seed = 10;
        for (size_t size : sizes) {
            for (bool binary : {false, true}) {
                // Each message takes the next seed, from 11 to 54, so two messages of one size
                // differ and a swap in order or direction is noticed. Empty messages can differ
                // only in their binary flag.
                const CopyOnWriteBuffer to_b = Pattern(size, ++seed);
                const CopyOnWriteBuffer to_a = Pattern(size, ++seed);
                a_.endpoint->SendMessage(to_b, binary);
                b_.endpoint->SendMessage(to_a, binary);
                expected_at_b.push_back({ToBytes(to_b), binary});
                expected_at_a.push_back({ToBytes(to_a), binary});
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] {
        // At least, not exactly: a surplus message then ends the wait and fails the size check
        // below, instead of running into the time limit.
        return a_.endpoint->received.size() >= expected_at_a.size() &&
               b_.endpoint->received.size() >= expected_at_b.size();
    }));
    thread_->BlockingCall([&] {
        for (auto [side, expected] :
             {std::pair{&a_, &expected_at_a}, std::pair{&b_, &expected_at_b}}) {
            // The sizes must match before the loop indexes into the received messages; a failed
            // assertion leaves the lambda at once.
            ASSERT_EQ(side->endpoint->received.size(), expected->size());
            for (size_t i = 0; i < expected->size(); ++i) {
                const DataBuffer& got = side->endpoint->received[i];
                EXPECT_EQ(ToBytes(got.data), (*expected)[i].first) << i;
                EXPECT_EQ(got.binary, (*expected)[i].second) << i;
            }
            EXPECT_EQ(side->endpoint->send_failures, 0);
        }
    });
}

// All messages are handed over in one task. Incoming packets wait for the network thread
// meanwhile, so acknowledgements cannot make room between two sends, and the channel has to keep
// part of the messages itself.
TEST_F(SctpTransportTest, FullBufferQueuesAndReadyToSendDrainsIt) {
    ConnectAndOpen();
    constexpr int kMessages = 8;  // 2 MiB: twice what the association buffers at once
    bool saw_full_buffer = false;
    thread_->BlockingCall([&] {
        for (int i = 0; i < kMessages; ++i) {
            a_.endpoint->SendMessage(Pattern(262144, static_cast<uint8_t>(i)), true);
            // Looked at after each send and kept once seen, so the check does not depend on which
            // message is the first to be held back.
            saw_full_buffer |= a_.endpoint->channel()->buffered_amount() > 0;
        }
    });
    EXPECT_TRUE(saw_full_buffer);
    ASSERT_TRUE(WaitUntil([&] { return b_.endpoint->received.size() == kMessages; }));
    thread_->BlockingCall([&] {
        // Message i carries seed i, so comparing by position proves that the queued messages left
        // in the order they were sent.
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(b_.endpoint->received[i].data, Pattern(262144, static_cast<uint8_t>(i)))
                << i;
        }
        EXPECT_EQ(a_.endpoint->channel()->buffered_amount(), 0u);
    });
}

TEST_F(SctpTransportTest, RefusesOversizeMessagesAndClosedStreams) {
    ConnectAndOpen();
    thread_->BlockingCall([&] {
        SctpTransportInternal* transport = a_.endpoint->transport();
        SendDataParams params;
        params.type = DataMessageType::kBinary;
        params.ordered = true;
        // One byte over the limit of 262144, the smallest size that must be refused.
        EXPECT_EQ(transport->SendData(0, params, CopyOnWriteBuffer(262145)).type(),
                  RTCErrorType::INVALID_RANGE);
        // Stream 7 was never opened, so the stream is what is refused here; the one-byte size is
        // well within the limit.
        EXPECT_EQ(transport->SendData(7, params, CopyOnWriteBuffer(1)).type(),
                  RTCErrorType::INVALID_PARAMETER);
        // A refused message must not pass for a full buffer: the transport still counts as ready
        // to send.
        EXPECT_TRUE(transport->ReadyToSendData());
        EXPECT_EQ(transport->max_message_size(), 262144);
        EXPECT_FALSE(a_.endpoint->channel()->Send(DataBuffer(CopyOnWriteBuffer(262145), true)));
    });
}

TEST_F(SctpTransportTest, ClosingTheChannelEndsOnceThePeerHasResetItsStream) {
    ConnectAndOpen();
    // Until the peer answers the reset, the channel is closing.
    EXPECT_EQ(thread_->BlockingCall([&] {
        // Closing and reading the state share one task. The peer's answer needs the network
        // thread, so it cannot slip in between and turn the state into kClosed already.
        a_.endpoint->channel()->Close();
        return a_.endpoint->channel()->state();
    }),
              DataChannelInterface::kClosing);
    ASSERT_TRUE(WaitUntil([&] {
        return a_.endpoint->channel()->state() == DataChannelInterface::kClosed &&
               b_.endpoint->channel()->state() == DataChannelInterface::kClosed;
    }));
    thread_->BlockingCall([&] {
        // The whole history is compared, so a skipped or repeated state fails as well. b passes
        // through kClosing too, although only a called Close.
        const std::vector<DataChannelInterface::DataState> expected = {
            DataChannelInterface::kOpen, DataChannelInterface::kClosing,
            DataChannelInterface::kClosed};
        EXPECT_EQ(a_.endpoint->states, expected);
        EXPECT_EQ(b_.endpoint->states, expected);
        // Both sides gave the stream up; it can carry a new channel afterwards.
        SendDataParams params;
        params.type = DataMessageType::kBinary;
        for (Side* side : {&a_, &b_}) {
            // The same error as for a stream that was never opened, which shows that the transport
            // has forgotten stream 0 on both sides.
            EXPECT_EQ(side->endpoint->transport()->SendData(0, params, CopyOnWriteBuffer(1)).type(),
                      RTCErrorType::INVALID_PARAMETER);
        }
    });
}

// What a transport without DTLS looks like to SCTP: always writable, never signalling it, and
// marking what it delivers as decrypted.
class PlainPacketTransport : public DtlsTransportInternal {
public:
    explicit PlainPacketTransport(Thread* thread) : thread_(thread) {}
    // Packets the peer has posted may still be queued when this object goes. Clearing the flag
    // makes those tasks do nothing instead of running on a destroyed transport.
    ~PlainPacketTransport() override { safety_->SetNotAlive(); }
    void set_peer(PlainPacketTransport* peer) { peer_ = peer; }
    // Hands a packet upwards as if it had just arrived. The caller picks the decryption mark, so a
    // test can also inject packets that did not come through DTLS.
    void Deliver(const Bytes& packet, ReceivedIpPacket::DecryptionInfo info) {
        NotifyPacketReceived(ReceivedIpPacket(packet, SocketAddress(), std::nullopt,
                                              EcnMarking::kNotEct, info));
    }
    size_t sent = 0;

    const std::string& transport_name() const override { return name_; }
    bool writable() const override { return true; }
    bool receiving() const override { return false; }
    // Packets are copied, because the caller's buffer is only sure to last for this call, and
    // posted rather than delivered directly, so that the peer's reply cannot re-enter the sender
    // in the middle of a send. The task is guarded by the peer's flag, as the peer is the object
    // it touches. Without a peer the packet is counted, dropped and still reported as sent.
    int SendPacket(const char* data, size_t size, const PacketOptions&, int) override {
        ++sent;
        if (PlainPacketTransport* peer = peer_) {
            Bytes packet(data, data + size);
            thread_->PostTask(SafeTask(peer->safety_, [peer, packet] {
                peer->Deliver(packet, ReceivedIpPacket::kDtlsDecrypted);
            }));
        }
        return static_cast<int>(size);
    }
    int SetOption(Socket::Option, int) override { return 0; }
    bool GetOption(Socket::Option, int*) override { return false; }
    int GetError() override { return 0; }
    std::optional<NetworkRoute> network_route() const override { return std::nullopt; }
    DtlsTransportState dtls_state() const override { return DtlsTransportState::kNew; }
    int component() const override { return 0; }
    bool IsDtlsActive() const override { return false; }
    bool GetDtlsRole(SSLRole*) const override { return false; }
    bool SetDtlsRole(SSLRole) override { return false; }
    bool GetSslVersionBytes(int*) const override { return false; }
    uint16_t GetSslGroupId() const override { return 0; }
    bool GetSrtpCryptoSuite(int*) const override { return false; }
    bool GetSslCipherSuite(int*) const override { return false; }
    std::optional<std::string> GetTlsCipherSuiteName() const override { return std::nullopt; }
    uint16_t GetSslPeerSignatureAlgorithm() const override { return 0; }
    bool SetLocalCertificate(const scoped_refptr<RTCCertificate>&) override { return false; }
    std::unique_ptr<SSLCertChain> GetRemoteSSLCertChain() const override { return nullptr; }
    bool AppendSrtpKeyingMaterial(std::vector<uint8_t>&) override { return false; }
    RTCError SetRemoteParameters(std::string_view, const uint8_t*, size_t,
                                 std::optional<SSLRole>) override {
        return RTCError::OK();
    }
    IceTransportInternal* ice_transport() override { return nullptr; }

private:
    std::string name_ = "signaling";
    Thread* thread_;
    // Not owned. SendPacket reads the peer's flag through this pointer, so the peer must exist for
    // as long as anything is sent.
    PlainPacketTransport* peer_ = nullptr;
    scoped_refptr<PendingTaskSafetyFlag> safety_ = PendingTaskSafetyFlag::Create();
};

// Records what the tests compare: messages with their type, the number of ready notices and the
// streams whose buffer ran low. Messages are stored without their stream, so tests tell them apart
// by content.
struct RecordingSink : public DataChannelSink {
    void OnDataReceived(int, DataMessageType type, const CopyOnWriteBuffer& buffer) override {
        messages.emplace_back(type, ToBytes(buffer));
    }
    void OnReadyToSend() override { ++ready; }
    void OnTransportClosed(RTCError) override {}
    void OnChannelClosing(int) override {}
    void OnChannelClosed(int) override {}
    void OnBufferedAmountLow(int sid) override { low.push_back(sid); }
    void OnTransportConnected() override {}
    void OnMaxMessageSize(size_t) override {}
    std::vector<std::pair<DataMessageType, Bytes>> messages;
    int ready = 0;
    std::vector<int> low;
};

// Two SCTP transports over plain transports on one thread.
class SctpTransportOverPlainTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = Thread::Create();
        ASSERT_TRUE(thread_->Start());
        thread_->BlockingCall([&] {
            ta_ = std::make_unique<PlainPacketTransport>(thread_.get());
            tb_ = std::make_unique<PlainPacketTransport>(thread_.get());
            ta_->set_peer(tb_.get());
            tb_->set_peer(ta_.get());
            SctpTransportFactory factory(thread_.get());
            sa_ = factory.CreateSctpTransport(env_, ta_.get());
            sb_ = factory.CreateSctpTransport(env_, tb_.get());
            // The sinks are attached before Start, so the first ready notice, which Connect waits
            // for, cannot be missed.
            sa_->SetDataChannelSink(&sink_a_);
            sb_->SetDataChannelSink(&sink_b_);
        });
    }

    void TearDown() override {
        thread_->BlockingCall([&] {
            // Both SCTP transports go before either packet transport: a packet sent while one is
            // being destroyed still needs its own transport and, through the peer pointer, the
            // other one.
            sa_.reset();
            sb_.reset();
            ta_.reset();
            tb_.reset();
        });
        thread_->Stop();
    }

    // Opens `streams` on each side, starts both and waits until both can send.
    void Connect(const std::vector<int>& streams_a, const SctpOptions& options_a,
                 const std::vector<int>& streams_b, const SctpOptions& options_b) {
        thread_->BlockingCall([&] {
            // Streams are opened before the start because the number an end announces depends on
            // the highest one open by then.
            for (int sid : streams_a) EXPECT_TRUE(sa_->OpenStream(sid, PriorityValue()));
            for (int sid : streams_b) EXPECT_TRUE(sb_->OpenStream(sid, PriorityValue()));
            EXPECT_TRUE(sa_->Start(options_a));
            EXPECT_TRUE(sb_->Start(options_b));
            // The agreed count is unknown until the handshake is over, and that needs packets
            // which wait as tasks behind this one.
            EXPECT_EQ(sa_->max_inbound_streams(), std::nullopt);
        });
        // The ready counters only grow. A test that connects again needs fresh sinks, or this wait
        // would end at once on the earlier notices.
        ASSERT_TRUE(WaitFor([&] { return sink_a_.ready > 0 && sink_b_.ready > 0; }));
    }

    bool WaitFor(const std::function<bool()>& done) { return WaitOn(thread_.get(), done); }

    const Environment env_ = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<Thread> thread_;
    std::unique_ptr<PlainPacketTransport> ta_, tb_;
    std::unique_ptr<SctpTransportInternal> sa_, sb_;
    // Declared after the transports that point at them, so they would be destroyed first; TearDown
    // frees the transports before that can matter.
    RecordingSink sink_a_, sink_b_;
};

TEST_F(SctpTransportOverPlainTransportTest, StartsOnAnAlwaysWritableTransport) {
    Connect({0}, SctpOptions(), {0}, SctpOptions());
    thread_->BlockingCall([&] {
        SendDataParams params;
        params.type = DataMessageType::kBinary;
        params.ordered = true;
        const Bytes message = {1, 2, 3};
        EXPECT_TRUE(sa_->SendData(0, params, CopyOnWriteBuffer(message)).ok());
        // A packet not marked as decrypted by DTLS is not for SCTP.
        const size_t before = ta_->sent;
        tb_->Deliver(Bytes(64, 0x13), ReceivedIpPacket::kNotDecrypted);
        EXPECT_EQ(ta_->sent, before);
    });
    ASSERT_TRUE(WaitFor([&] { return !sink_b_.messages.empty(); }));
    thread_->BlockingCall([&] {
        ASSERT_EQ(sink_b_.messages.size(), 1u);
        EXPECT_EQ(sink_b_.messages[0].first, DataMessageType::kBinary);
        EXPECT_EQ(sink_b_.messages[0].second, (Bytes{1, 2, 3}));
    });
}

TEST_F(SctpTransportOverPlainTransportTest, ReportsTheStreamCountsBothEndsAgreedOn) {
    struct Case {
        std::vector<int> streams_a;
        int max_a;
        std::vector<int> streams_b;
        int max_b;
        int agreed;  // each way
    };
    // Each end announces 1024 streams, or enough for the streams opened before the start, up to
    // its maximum; each way carries as many as both ends announced.
    const Case cases[] = {
        {{0}, 65535, {0}, 65535, 1024},
        {{0}, 10, {0}, 65535, 10},
        {{0, 1500}, 65535, {0, 2000}, 65535, 1501},
        {{0, 1500}, 1200, {0, 2000}, 65535, 1200},
    };
    // In the third case a needs streams 0 to 1500 and announces 1501, b announces 2001, and the
    // smaller number, 1501, holds. In the fourth, a's maximum cuts its 1501 to 1200. Its stream
    // 1500 still opens in Connect, as nothing has been agreed before the start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agreed);
        // The framework has already run SetUp, so each round first takes down the previous pair.
        // The sinks are replaced while no transport points at them, and the last pair is left for
        // the framework's own TearDown.
        TearDown();
        sink_a_ = RecordingSink();
        sink_b_ = RecordingSink();
        SetUp();
        SctpOptions options_a, options_b;
        options_a.max_num_outgoing_streams = c.max_a;
        options_b.max_num_outgoing_streams = c.max_b;
        Connect(c.streams_a, options_a, c.streams_b, options_b);
        thread_->BlockingCall([&] {
            EXPECT_EQ(sa_->max_outbound_streams(), c.agreed);
            EXPECT_EQ(sa_->max_inbound_streams(), c.agreed);
            EXPECT_EQ(sb_->max_outbound_streams(), c.agreed);
            EXPECT_EQ(sb_->max_inbound_streams(), c.agreed);
            // Streams beyond what was agreed cannot be opened any more.
            EXPECT_FALSE(sa_->OpenStream(c.agreed, PriorityValue()));
            // Stream numbers start at 0, so with 10 streams agreed 9 is the last that opens and 10
            // is refused. In the third case this is stream 1500, which a already has; opening it
            // again succeeds too.
            EXPECT_TRUE(sa_->OpenStream(c.agreed - 1, PriorityValue()));
        });
    }
}

TEST_F(SctpTransportOverPlainTransportTest, BufferedAmountFallsOnceThePeerHasEverything) {
    struct Case {
        // The notice is due when the buffered amount falls from above this number of bytes to it
        // or below.
        size_t threshold;
        bool notice;
    };
    // 300000 bytes go out on stream 0; the stream's amount falls to 0 when all is acknowledged.
    const Case cases[] = {{0, true}, {299999, true}, {300000, false}};
    // The amount peaks at 300000. With thresholds 0 and 299999 it starts above and ends at or
    // below them, which gives a notice; with 300000 it was never above, so there is nothing to
    // report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        TearDown();
        sink_a_ = RecordingSink();
        sink_b_ = RecordingSink();
        SetUp();
        Connect({0, 1}, SctpOptions(), {0, 1}, SctpOptions());
        thread_->BlockingCall([&] {
            sa_->SetBufferedAmountLowThreshold(0, c.threshold);
            EXPECT_EQ(sa_->buffered_amount_low_threshold(0), c.threshold);
            // Stream 1 is open but unused: setting the threshold of stream 0 and sending on it
            // must leave this one's figures at 0.
            EXPECT_EQ(sa_->buffered_amount_low_threshold(1), 0u);
            SendDataParams params;
            params.type = DataMessageType::kBinary;
            params.ordered = true;
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(sa_->SendData(0, params, CopyOnWriteBuffer(100000)).ok());
            }
            // Still the full sum, because acknowledgements arrive as tasks of this same thread and
            // cannot be handled until this one ends.
            EXPECT_EQ(sa_->buffered_amount(0), 300000u);
            EXPECT_EQ(sa_->buffered_amount(1), 0u);
        });
        ASSERT_TRUE(WaitFor([&] {
            // Arrival at b is not enough: a learns of it only from the acknowledgement, so its own
            // amount has to reach 0 as well.
            return sink_b_.messages.size() == 3 && sa_->buffered_amount(0) == 0;
        }));
        thread_->BlockingCall([&] {
            // Exactly one entry is expected, so a notice repeated with each further
            // acknowledgement would fail just like a missing one.
            EXPECT_EQ(sink_a_.low, c.notice ? std::vector<int>{0} : std::vector<int>{});
            // Nothing was sent the other way.
            EXPECT_TRUE(sink_b_.low.empty());
        });
    }
}

}  // namespace
}  // namespace webrtc
