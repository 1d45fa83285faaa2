// The DTLS-SRTP wrapper and the data-channel provider over two in-memory stacks (fake ICE, real
// DTLS, SRTP and SCTP) on one network thread. usrsctp keeps real-time timers, so waits are
// bounded polls of conditions read on the network thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include "kit/base/field_trials.h"
#include "kit/base/logging.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace wrtc::interfaces {
namespace {

using webrtc::testing::FakeIceTransport;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAudioPayloadType = 111;
constexpr uint32_t kSsrc = 0x11223344;
constexpr int kAudioLevelId = 1;

// An Opus-like packet with the audio level in a one-byte header extension.
Bytes MakeRtp(uint16_t seq, uint8_t level) {
    Bytes packet = {0x90, kAudioPayloadType, static_cast<uint8_t>(seq >> 8),
                    static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44,
                    0xbe, 0xde, 0x00, 0x01, 0x10, static_cast<uint8_t>(0x80 | level), 0, 0};
    for (int i = 0; i < 60; ++i) packet.push_back(static_cast<uint8_t>(i * 13));
    return packet;
}

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + i / 997);
    return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Lines the kit logs at warning level or above, kept for the test to read.
class LogCapture : public webrtc::LogSink {
public:
    LogCapture() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_WARNING); }
    ~LogCapture() override { webrtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<std::string> Matching(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Side {
    std::unique_ptr<FakeIceTransport> ice;
    webrtc::scoped_refptr<webrtc::RTCCertificate> certificate;
    std::unique_ptr<webrtc::DtlsTransportInternalImpl> dtls;
    std::unique_ptr<WrappedDtlsSrtpTransport> srtp;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> provider;
    // What the provider and the transport reported, in order (network thread only).
    std::vector<bool> states;
    std::vector<Bytes> messages;
    std::vector<webrtc::RtpPacketReceived> reported;  // by the wrapper's callback
    std::vector<std::string> order;                  // "callback" / "demux", per packet
    std::function<void(bool)> onState;                // optional, run after recording
};

// Receives what the kit's demultiplexer hands the media channels.
struct DemuxSink : public webrtc::RtpPacketSinkInterface {
    explicit DemuxSink(Side* side) : side(side) {}
    void OnRtpPacket(const webrtc::RtpPacketReceived&) override { side->order.push_back("demux"); }
    Side* side;
};

bool WaitOn(webrtc::Thread* thread, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (thread->BlockingCall(done)) return true;
        std::this_thread::yield();
    }
    return false;
}

class NativeTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = webrtc::Thread::Create();
        ASSERT_TRUE(thread_->Start());
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                side->ice = std::make_unique<FakeIceTransport>("transport", thread_.get());
                webrtc::CryptoOptions options;
                options.srtp.enable_gcm_crypto_suites = true;
                side->dtls =
                    std::make_unique<webrtc::DtlsTransportInternalImpl>(env_, side->ice.get(), options);
                side->certificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
                    webrtc::KeyParams::ECDSA(), {});
                ASSERT_TRUE(side->dtls->SetLocalCertificate(side->certificate));
                side->srtp = std::make_unique<WrappedDtlsSrtpTransport>(
                    true, env_.field_trials(), [side](webrtc::RtpPacketReceived packet) {
                        side->order.push_back("callback");
                        side->reported.push_back(std::move(packet));
                    });
                side->srtp->UpdateRtpHeaderExtensionMap(
                    {{webrtc::RtpExtension::kAudioLevelUri, kAudioLevelId}});
                side->srtp->SetDtlsTransports(side->dtls.get(), nullptr);
            }
            FakeIceTransport::Connect(a_.ice.get(), b_.ice.get());
            for (Side* side : {&a_, &b_}) {
                const Side& peer = side == &a_ ? b_ : a_;
                auto fingerprint = webrtc::SSLFingerprint::CreateFromCertificate(*peer.certificate);
                ASSERT_TRUE(side->dtls
                                ->SetRemoteParameters(fingerprint->algorithm,
                                                      fingerprint->digest.data(),
                                                      fingerprint->digest.size(),
                                                      side == &a_ ? webrtc::SSL_CLIENT
                                                                  : webrtc::SSL_SERVER)
                                .ok());
            }
        });
    }

    void TearDown() override {
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                side->provider.reset();
                side->srtp.reset();
                side->dtls.reset();
                side->ice.reset();
            }
        });
        thread_->Stop();
    }

    // A provider on the side's DTLS transport that records what it reports.
    void MakeProvider(Side& side, bool opener) {
        side.provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
            env_, side.dtls.get(), opener, thread_.get());
        Side* s = &side;
        side.provider->on_state_changed([s](bool open) {
            s->states.push_back(open);
            if (s->onState) s->onState(open);
        });
        side.provider->on_message_received(
            [s](const bytes::binary& message) { s->messages.push_back(message); });
    }

    // ICE writable on both sides, then DTLS connects.
    void ConnectDtls() {
        thread_->BlockingCall([this] {
            a_.ice->SetWritable(true);
            b_.ice->SetWritable(true);
        });
        ASSERT_TRUE(WaitUntil([this] {
            return a_.srtp->IsWritable(false) && b_.srtp->IsWritable(false);
        }));
    }

    void OpenProviders() {
        thread_->BlockingCall([this] {
            a_.provider->update_is_connected(true);
            b_.provider->update_is_connected(true);
        });
        ASSERT_TRUE(WaitUntil([this] { return !a_.states.empty() && !b_.states.empty(); }));
    }

    bool WaitUntil(const std::function<bool()>& done) { return WaitOn(thread_.get(), done); }

    const webrtc::Environment env_ =
        webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""), nullptr);
    std::unique_ptr<webrtc::Thread> thread_;
    Side a_;
    Side b_;
};

TEST_F(NativeTransportTest, QueuedMessagesLeaveInOrderTheMomentTheChannelOpens) {
    thread_->BlockingCall([this] {
        MakeProvider(a_, true);
        MakeProvider(b_, false);
        // Sent before anything is connected: they wait.
        for (const char* text : {"one", "two", "three"}) a_.provider->send_data_channel_message(Text(text));
        b_.provider->send_data_channel_message(Text("from the acker"));
        // Sent from the open report: it leaves after everything queued before.
        a_.onState = [this](bool open) {
            if (open) a_.provider->send_data_channel_message(Text("after the report"));
        };
    });
    ConnectDtls();
    thread_->BlockingCall([this] {
        // Only the first connected report starts the association: each start sends an INIT
        // at once.
        const size_t before = a_.ice->packets_sent();
        a_.provider->update_is_connected(false);
        EXPECT_EQ(a_.ice->packets_sent(), before);
        a_.provider->update_is_connected(true);
        EXPECT_EQ(a_.ice->packets_sent(), before + 1);
        a_.provider->update_is_connected(true);
        a_.provider->update_is_connected(false);
        EXPECT_EQ(a_.ice->packets_sent(), before + 1);
        b_.provider->update_is_connected(true);
    });
    ASSERT_TRUE(WaitUntil([this] { return b_.messages.size() == 4 && a_.messages.size() == 1; }));
    thread_->BlockingCall([this] {
        EXPECT_EQ(b_.messages, (std::vector<Bytes>{Text("one"), Text("two"), Text("three"),
                                                   Text("after the report")}));
        EXPECT_EQ(a_.messages, std::vector<Bytes>{Text("from the acker")});
        EXPECT_EQ(a_.states, std::vector<bool>{true});
        EXPECT_EQ(b_.states, std::vector<bool>{true});
    });
}

TEST_F(NativeTransportTest, MessagesOfEverySizeCrossBothWaysInOrder) {
    LogCapture logs;
    thread_->BlockingCall([this] {
        MakeProvider(a_, true);
        MakeProvider(b_, false);
    });
    ConnectDtls();
    OpenProviders();
    const size_t sizes[] = {1, 2, 1163, 1200, 65535, 100000, 262144};
    std::vector<Bytes> toA, toB;
    thread_->BlockingCall([&] {
        uint8_t seed = 0;
        for (size_t size : sizes) {
            toB.push_back(Pattern(size, ++seed));
            toA.push_back(Pattern(size, ++seed));
            a_.provider->send_data_channel_message(toB.back());
            b_.provider->send_data_channel_message(toA.back());
            // One the transport refuses is lost, and said to be; the next ones still go.
            if (size == 65535) a_.provider->send_data_channel_message(Pattern(262145, ++seed));
        }
        EXPECT_EQ(
            logs.Matching("Outgoing DataChannel message of 262145 bytes could not be sent").size(),
            1u);
        // What the association still has to deliver, as the channel's controller sees it.
        webrtc::SctpDataChannelControllerInterface* controller = a_.provider.get();
        EXPECT_GT(controller->buffered_amount(webrtc::StreamId(0)), 262144u);
    });
    ASSERT_TRUE(WaitUntil([&] {
        webrtc::SctpDataChannelControllerInterface* controller = a_.provider.get();
        return a_.messages.size() == toA.size() && b_.messages.size() == toB.size() &&
               controller->buffered_amount(webrtc::StreamId(0)) == 0;
    }));
    thread_->BlockingCall([&] {
        EXPECT_EQ(a_.messages, toA);
        EXPECT_EQ(b_.messages, toB);
    });
}

// What waits to leave is bounded: a state message replaces the one still waiting, in its place;
// other messages are refused beyond the provider's bound, and the bytes waiting are counted
// where the connection reads them.
TEST_F(NativeTransportTest, AStateMessageReplacesTheOneWaitingAndOthersAreBoundedInBytes) {
    using Provider = SctpDataChannelProviderInterfaceImpl;
    LogCapture logs;
    const auto counter = std::make_shared<std::atomic<size_t>>(0);
    thread_->BlockingCall([&] {
        MakeProvider(a_, true);
        a_.provider->count_queued_bytes(counter);
        // Nothing is connected: everything waits, up to the bound.
        const Bytes largest = Pattern(Provider::kMaxMessageSize, 1);
        int taken = 0;
        while (taken <= 64 && a_.provider->send_data_channel_message(largest)) ++taken;
        EXPECT_EQ(taken, 64);
        // A sender that meets the bound again and again is told each time; the log has one line
        // of it until all that waited has left.
        for (int i = 0; i < 100; ++i)
            EXPECT_FALSE(a_.provider->send_data_channel_message(Text("x")));
        EXPECT_EQ(logs.Matching("refusing an outgoing message of 262144 bytes").size(), 1u);
        EXPECT_EQ(logs.Matching("refusing an outgoing message").size(), 1u);
        // A state message is taken still, and replaces the one waiting.
        for (int i = 0; i < 100; ++i) a_.provider->send_data_channel_state(Pattern(1000, 2));
        EXPECT_EQ(a_.provider->queued_bytes(), Provider::kMaxQueuedBytes + 1000);
        EXPECT_EQ(counter->load(), a_.provider->queued_bytes());
        // What a provider still held goes with it.
        MakeProvider(a_, true);
        EXPECT_EQ(counter->load(), 0u);
        a_.provider->count_queued_bytes(counter);
        MakeProvider(b_, false);

        a_.provider->send_data_channel_state(Text("state 0"));
        a_.provider->send_data_channel_message(Text("one"));
        for (int i = 1; i <= 100; ++i) {
            a_.provider->send_data_channel_state(Text("state " + std::to_string(i)));
        }
        a_.provider->send_data_channel_message(Text("two"));
        EXPECT_EQ(counter->load(), a_.provider->queued_bytes());
    });
    ConnectDtls();
    OpenProviders();
    ASSERT_TRUE(WaitUntil([this] { return b_.messages.size() == 3; }));
    thread_->BlockingCall([&] {
        EXPECT_EQ(b_.messages, (std::vector<Bytes>{Text("state 100"), Text("one"), Text("two")}));
        EXPECT_EQ(counter->load(), 0u);
        // Faster than the transport takes them: the first ones leave, the next waits in the
        // channel, and of the rest only the newest waits.
        for (int i = 0; i < 1000; ++i) {
            Bytes state = Pattern(Provider::kMaxMessageSize, static_cast<uint8_t>(i));
            state[0] = static_cast<uint8_t>(i >> 8);
            state[1] = static_cast<uint8_t>(i);
            a_.provider->send_data_channel_state(state);
            EXPECT_LE(a_.provider->queued_bytes(), Provider::kMaxMessageSize);
        }
    });
    ASSERT_TRUE(WaitUntil([this] {
        return b_.messages.size() > 3 && b_.messages.back()[0] == (999 >> 8) &&
               b_.messages.back()[1] == (999 & 0xff);
    }));
    thread_->BlockingCall([&] {
        EXPECT_LT(b_.messages.size(), 3u + 20u);
        EXPECT_EQ(counter->load(), 0u);
    });
}

// A state message leaves only once the peer has acknowledged all sent before it. A peer out of
// reach while a thousand states are sent (its process stopped, say) is told, once back, the one
// that was on its way at most, and the newest last: not every state in between, which the
// transport's buffer would otherwise hold where nothing replaces them.
TEST_F(NativeTransportTest, APeerOutOfReachIsToldTheStateOnItsWayAndThenTheNewest) {
    thread_->BlockingCall([this] {
        MakeProvider(a_, true);
        MakeProvider(b_, false);
    });
    ConnectDtls();
    OpenProviders();
    thread_->BlockingCall([this] {
        a_.ice->drop = [](std::span<const uint8_t>) { return true; };
        for (int i = 0; i < 1000; ++i) {
            a_.provider->send_data_channel_state(Text("state " + std::to_string(i)));
        }
        EXPECT_LE(a_.provider->queued_bytes(), Text("state 999").size());
        a_.ice->drop = nullptr;
    });
    ASSERT_TRUE(WaitUntil(
        [this] { return !b_.messages.empty() && b_.messages.back() == Text("state 999"); }));
    thread_->BlockingCall([this] {
        EXPECT_LE(b_.messages.size(), 2u);
        EXPECT_EQ(b_.messages.front(),
                  b_.messages.size() == 2 ? Text("state 0") : Text("state 999"));
    });
}

TEST_F(NativeTransportTest, ReceivedRtpReachesTheCallbackBeforeTheMediaChannels) {
    DemuxSink sinkA(&a_), sinkB(&b_);
    thread_->BlockingCall([&] {
        for (auto [side, sink] : {std::pair{&a_, &sinkA}, std::pair{&b_, &sinkB}}) {
            webrtc::RtpDemuxerCriteria criteria;
            criteria.payload_types().insert(kAudioPayloadType);
            ASSERT_TRUE(side->srtp->RegisterRtpDemuxerSink(criteria, sink));
        }
    });
    ConnectDtls();
    thread_->BlockingCall([this] {
        for (Side* side : {&a_, &b_}) {
            for (uint16_t seq = 1; seq <= 3; ++seq) {
                webrtc::CopyOnWriteBuffer rtp(MakeRtp(seq, static_cast<uint8_t>(20 + seq)));
                EXPECT_TRUE(side->srtp->SendRtpPacket(&rtp, webrtc::PacketOptions(), 0));
            }
        }
    });
    ASSERT_TRUE(WaitUntil([this] { return a_.order.size() == 6 && b_.order.size() == 6; }));
    thread_->BlockingCall([&] {
        for (Side* side : {&a_, &b_}) {
            EXPECT_EQ(side->order, (std::vector<std::string>{"callback", "demux", "callback",
                                                             "demux", "callback", "demux"}));
            ASSERT_EQ(side->reported.size(), 3u);
            for (uint16_t seq = 1; seq <= 3; ++seq) {
                const webrtc::RtpPacketReceived& packet = side->reported[seq - 1];
                EXPECT_EQ(packet.SequenceNumber(), seq);
                EXPECT_EQ(packet.Ssrc(), kSsrc);
                EXPECT_EQ(packet.PayloadType(), kAudioPayloadType);
                EXPECT_TRUE(packet.arrival_time().IsFinite());
                bool voice = false;
                uint8_t level = 0;
                ASSERT_TRUE(packet.GetExtension<webrtc::AudioLevelExtension>(&voice, &level));
                EXPECT_TRUE(voice);
                EXPECT_EQ(level, 20 + seq);
                const Bytes clear = MakeRtp(seq, static_cast<uint8_t>(20 + seq));
                EXPECT_EQ(Bytes(packet.data().begin(), packet.data().end()), clear);
            }
        }
        for (auto [side, sink] : {std::pair{&a_, &sinkA}, std::pair{&b_, &sinkB}}) {
            side->srtp->UnregisterRtpDemuxerSink(sink);
        }
    });
}

TEST_F(NativeTransportTest, UndecryptablePacketsAreLoggedOnceInAHundred) {
    ConnectDtls();
    LogCapture log;
    thread_->BlockingCall([this] {
        // Straight onto the wire: SRTP-looking packets that no key protected, and a runt.
        for (uint16_t i = 0; i < 150; ++i) {
            const Bytes forged = MakeRtp(static_cast<uint16_t>(1000 + i), 5);
            a_.ice->SendPacket(reinterpret_cast<const char*>(forged.data()), forged.size(),
                               webrtc::PacketOptions(), 0);
        }
        // 12 bytes are the least that still reads as RTP.
        const Bytes runt = {0x80, kAudioPayloadType, 0, 7, 0, 0, 0, 0, 0, 0, 0, 9};
        for (int i = 0; i < 51; ++i) {
            a_.ice->SendPacket(reinterpret_cast<const char*>(runt.data()), runt.size(),
                               webrtc::PacketOptions(), 0);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return log.Matching("Failed to unprotect RTP packet").size() == 3; }));
    // Every forged packet was dropped before the callback.
    EXPECT_TRUE(thread_->BlockingCall([this] { return b_.reported.empty(); }));
    const std::vector<std::string> lines = log.Matching("Failed to unprotect RTP packet");
    const std::string expected[] = {
        "Failed to unprotect RTP packet: size=80, seqnum=1000, SSRC=287454020, previous failure "
        "count: 0",
        "Failed to unprotect RTP packet: size=80, seqnum=1100, SSRC=287454020, previous failure "
        "count: 100",
        "Failed to unprotect RTP packet: size=12, seqnum=7, SSRC=9, previous failure count: 200",
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("wrapped_dtls_srtp_transport.cpp"), std::string::npos) << lines[i];
    }
}

TEST_F(NativeTransportTest, InactiveSrtpDropsRtpWithAWarning) {
    ConnectDtls();
    LogCapture log;
    thread_->BlockingCall([this] {
        webrtc::CopyOnWriteBuffer rtp(MakeRtp(1, 1));
        ASSERT_TRUE(a_.srtp->SendRtpPacket(&rtp, webrtc::PacketOptions(), 0));
        b_.srtp->ResetParams();
    });
    ASSERT_TRUE(WaitUntil([&] {
        return !log.Matching("Inactive SRTP transport received an RTP packet. Drop it.").empty();
    }));
    EXPECT_TRUE(thread_->BlockingCall([this] { return b_.reported.empty(); }));
}

// The peer closes its channel by resetting the stream: the provider reports the channel closed,
// and the peer's close completes once the provider's side has reset its stream in answer.
TEST_F(NativeTransportTest, APeerThatClosesTheChannelClosesIt) {
    LogCapture logs;
    std::unique_ptr<webrtc::testing::DataChannelEndpoint> peer;
    thread_->BlockingCall([&] {
        peer = std::make_unique<webrtc::testing::DataChannelEndpoint>(env_, a_.dtls.get(), true,
                                                                      thread_.get());
        MakeProvider(b_, false);
    });
    ConnectDtls();
    thread_->BlockingCall([&] {
        peer->Start();
        b_.provider->update_is_connected(true);
    });
    ASSERT_TRUE(WaitUntil([&] {
        return peer->channel()->state() == webrtc::DataChannelInterface::kOpen &&
               b_.states == std::vector<bool>{true};
    }));
    thread_->BlockingCall([&] {
        peer->SendMessage(webrtc::CopyOnWriteBuffer(std::string_view("last words")), false);
        peer->channel()->Close();
        EXPECT_EQ(peer->channel()->state(), webrtc::DataChannelInterface::kClosing);
    });
    ASSERT_TRUE(WaitUntil([&] {
        return peer->channel()->state() == webrtc::DataChannelInterface::kClosed;
    }));
    thread_->BlockingCall([&] {
        EXPECT_EQ(b_.messages, std::vector<Bytes>{Text("last words")});
        EXPECT_EQ(b_.states, (std::vector<bool>{true, false}));
        // The channel never opens again: a message after the close is dropped, and said to be.
        // The provider then closes the channel a second time without another report.
        b_.provider->send_data_channel_message(Text("too late"));
        EXPECT_EQ(
            logs.Matching("DataChannel closed, dropping an outgoing message of 8 bytes").size(),
            1u);
        b_.provider.reset();
        EXPECT_EQ(b_.states, (std::vector<bool>{true, false}));
        EXPECT_TRUE(peer->received.empty());
        peer.reset();
    });
}

// A provider that goes away takes its association along; the peer learns of it at once from
// the ABORT and reports the channel closed.
TEST_F(NativeTransportTest, AProviderThatGoesAwayClosesThePeersChannel) {
    thread_->BlockingCall([this] {
        MakeProvider(a_, true);
        MakeProvider(b_, false);
    });
    ConnectDtls();
    OpenProviders();
    thread_->BlockingCall([this] { a_.provider.reset(); });
    ASSERT_TRUE(WaitUntil([this] { return b_.states.size() == 2; }));
    thread_->BlockingCall([this] {
        EXPECT_EQ(b_.states, (std::vector<bool>{true, false}));
        EXPECT_EQ(a_.states, std::vector<bool>{true});
    });
}

}  // namespace
}  // namespace wrtc::interfaces
