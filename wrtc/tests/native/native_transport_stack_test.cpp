// Two complete stacks on loopback: ICE over real UDP sockets, DTLS, the DTLS-SRTP wrapper and
// the data-channel provider, under the fake clock (usrsctp keeps real time for its own timers).
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kit/base/field_trials.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/tests/ice_endpoint.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace wrtc::interfaces {
namespace {

using Bytes = std::vector<uint8_t>;

// Limit on the harness's fake clock for reaching writable SRTP on both sides; the message and
// close waits further down use real-time deadlines instead.
constexpr int64_t kConnectLimitMs = 20000;
// The same id is packed into the extension byte in MakeRtp (0x10 is id 1 with one data byte), so
// changing one without the other makes GetExtension fail.
constexpr int kAudioLevelId = 1;

// Builds a 20-byte header and 100 payload bytes, 120 in all. 0x90 is RTP version 2 with the
// extension bit set, and 0xbede with length 1 announces a single 32-bit word of one-byte
// extensions: id and length, level, then two padding bytes. The top bit of the level byte is the
// voice flag, so levels 1 to 5 leave it clear.
Bytes MakeRtp(uint16_t seq, uint8_t level) {
    Bytes packet = {0x90, 111, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                    0, 0, 0, 160, 0xca, 0xfe, 0xba, 0xbe, 0xbe, 0xde, 0x00, 0x01,
                    0x10, level, 0, 0};
    packet.resize(packet.size() + 100, 0x42);
    return packet;
}

// The seed is XORed into each byte, so messages of equal size but different seed differ
// everywhere. Seed 1 gives 1, 6, 15 and so on, and the sequence repeats every 256 bytes.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed ^ (i * 7));
    return out;
}

// The callbacks set up in the test capture a pointer to this object, so it must stay at one
// address while they can run.
struct Stack {
    // Borrowed from the harness; the test never deletes it.
    webrtc::IceEndpoint* ice = nullptr;
    webrtc::scoped_refptr<webrtc::RTCCertificate> certificate;
    std::unique_ptr<webrtc::DtlsTransportInternalImpl> dtls;
    std::unique_ptr<WrappedDtlsSrtpTransport> srtp;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> provider;
    std::vector<bool> states;
    std::vector<Bytes> messages;
    std::vector<webrtc::RtpPacketReceived> rtp;
};

TEST(NativeTransportStackTest, ConnectsAndCarriesRtpAndMessagesBothWaysOverLoopback) {
    // Declared before the stacks so that it is destroyed after them: each DTLS transport keeps a
    // pointer to an ICE channel obtained here.
    webrtc::IceHarness h;
    const webrtc::Environment env =
        webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""), nullptr);
    Stack a, b;
    a.ice = h.AddEndpoint("aaaa", webrtc::ICEROLE_CONTROLLING, true,
                          webrtc::PORTALLOCATOR_DISABLE_TCP);
    b.ice = h.AddEndpoint("bbbb", webrtc::ICEROLE_CONTROLLED, true,
                          webrtc::PORTALLOCATOR_DISABLE_TCP);
    h.Run([&] {
        for (Stack* s : {&a, &b}) {
            webrtc::CryptoOptions options;
            options.srtp.enable_gcm_crypto_suites = true;
            s->certificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
                webrtc::KeyParams::ECDSA(), {});
            s->dtls = std::make_unique<webrtc::DtlsTransportInternalImpl>(env, s->ice->channel.get(),
                                                                          options);
            ASSERT_TRUE(s->dtls->SetLocalCertificate(s->certificate));
            s->srtp = std::make_unique<WrappedDtlsSrtpTransport>(
                true, env.field_trials(),
                [s](webrtc::RtpPacketReceived packet) { s->rtp.push_back(std::move(packet)); });
            // Without this mapping the receiver could not tell what extension id 1 means, and the
            // audio level check at the end would fail.
            s->srtp->UpdateRtpHeaderExtensionMap(
                {{webrtc::RtpExtension::kAudioLevelUri, kAudioLevelId}});
            // No separate RTCP transport is given, so RTP and RTCP share the one DTLS transport.
            s->srtp->SetDtlsTransports(s->dtls.get(), nullptr);
            s->provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
                env, s->dtls.get(), s == &a, h.thread());
            s->provider->on_state_changed([s](bool open) { s->states.push_back(open); });
            s->provider->on_message_received(
                [s](const bytes::binary& message) { s->messages.push_back(message); });
        }
        // A second pass is needed because each side checks the other's certificate by fingerprint,
        // and both certificates exist only once the first pass is over.
        for (Stack* s : {&a, &b}) {
            const Stack& peer = s == &a ? b : a;
            auto fingerprint = webrtc::SSLFingerprint::CreateFromCertificate(*peer.certificate);
            // The two sides must take opposite DTLS roles for the handshake to work: a is the
            // server and b the client, independently of their ICE roles.
            ASSERT_TRUE(s->dtls
                            ->SetRemoteParameters(fingerprint->algorithm,
                                                  fingerprint->digest.data(),
                                                  fingerprint->digest.size(),
                                                  s == &a ? webrtc::SSL_SERVER : webrtc::SSL_CLIENT)
                            .ok());
        }
    });
    h.Connect(a.ice, b.ice);
    // RTP can be protected only after the DTLS handshake has supplied the SRTP keys, so sending
    // waits for both sides. A negative result counts as a timeout.
    ASSERT_GE(h.AdvanceUntil([&] { return a.srtp->IsWritable(false) && b.srtp->IsWritable(false); },
                             kConnectLimitMs),
              0);

    std::vector<Bytes> toA, toB;
    h.Run([&] {
        for (Stack* s : {&a, &b}) {
            s->provider->update_is_connected(true);
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                webrtc::CopyOnWriteBuffer rtp(MakeRtp(seq, static_cast<uint8_t>(seq)));
                EXPECT_TRUE(s->srtp->SendRtpPacket(&rtp, webrtc::PacketOptions(), 0));
            }
        }
        // 1 byte to 256 KiB, queued until the channel opens.
        uint8_t seed = 0;
        // Every message gets its own seed: a sends the odd ones, 1 to 9, and b the even ones, 2 to
        // 10. A swapped, misdirected or damaged message therefore fails the comparison with toA or
        // toB.
        for (size_t size : {size_t{1}, size_t{1000}, size_t{20000}, size_t{131072}, size_t{262144}}) {
            toB.push_back(Pattern(size, ++seed));
            toA.push_back(Pattern(size, ++seed));
            a.provider->send_data_channel_message(toB.back());
            b.provider->send_data_channel_message(toA.back());
        }
    });
    // SCTP paces large messages by round trips on real sockets: wait in real time, bounded,
    // while the fake clock creeps on for the ICE keep-alives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Compares counts only; contents and order are checked once everything has arrived.
    auto delivered = [&] {
        return a.rtp.size() == 5 && b.rtp.size() == 5 && a.messages.size() == toA.size() &&
               b.messages.size() == toB.size();
    };
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // The tiny limit keeps each pass short, so the real-time deadline is looked at often and
        // the fake clock moves only a little per pass.
        done = h.AdvanceUntil(delivered, 1, 1) >= 0;
        std::this_thread::yield();
    }
    ASSERT_TRUE(done);
    h.Run([&] {
        EXPECT_EQ(a.messages, toA);
        EXPECT_EQ(b.messages, toB);
        for (Stack* s : {&a, &b}) {
            // Exactly one report: the channel opened once and has not closed during the transfers.
            EXPECT_EQ(s->states, std::vector<bool>{true});
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                // Sequence numbers start at 1, so packet 1 sits at index 0. The wait above
                // guarantees five entries.
                const webrtc::RtpPacketReceived& packet = s->rtp[seq - 1];
                EXPECT_EQ(packet.SequenceNumber(), seq);
                EXPECT_EQ(packet.Ssrc(), 0xcafebabeu);
                bool voice = true;
                uint8_t level = 0;
                ASSERT_TRUE(packet.GetExtension<webrtc::AudioLevelExtension>(&voice, &level));
                EXPECT_EQ(level, seq);
            }
        }
        // One side goes: the other learns it from the association's end.
        a.provider.reset();
    });
    bool closed = false;
    const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && std::chrono::steady_clock::now() < closeDeadline) {
        // The second entry in b's states is the close report, following the earlier open one.
        closed = h.AdvanceUntil([&] { return b.states.size() == 2; }, 1, 1) >= 0;
        std::this_thread::yield();
    }
    ASSERT_TRUE(closed);
    h.Run([&] {
        EXPECT_EQ(b.states, (std::vector<bool>{true, false}));
        // Teardown runs through the harness and from the top layer down, since the provider and
        // the SRTP wrapper both hold pointers to the DTLS transport. Resetting a's provider again
        // does nothing, as it is already null.
        for (Stack* s : {&a, &b}) {
            s->provider.reset();
            s->srtp.reset();
            s->dtls.reset();
        }
    });
}

}  // namespace
}  // namespace wrtc::interfaces
