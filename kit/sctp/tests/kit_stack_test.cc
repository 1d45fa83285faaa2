// Two complete kit stacks on loopback: ICE over real UDP sockets, DTLS, DTLS-SRTP and SCTP data
// channels, under the fake clock (usrsctp keeps real time for its own timers).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kit/base/field_trials.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/tests/ice_endpoint.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace webrtc {
namespace {

using testing::DataChannelEndpoint;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kConnectLimitMs = 20000;
constexpr uint8_t kPayloadType = 111;

Bytes ToBytes(const CopyOnWriteBuffer& b) { return Bytes(b.view().begin(), b.view().end()); }

// Bytes are the low eight bits of seed ^ (i * 7), so seed 1 starts 1, 6, 15. Two different seeds
// differ at every index, so a message mistaken for another of the same size fails the comparison.
CopyOnWriteBuffer Pattern(size_t size, uint8_t seed) {
    CopyOnWriteBuffer out(size);
    for (size_t i = 0; i < size; ++i) out.MutableData()[i] = static_cast<uint8_t>(seed ^ (i * 7));
    return out;
}

// Builds a 120-byte packet by hand. 0x90 is RTP version 2 with the extension bit set; payload
// type, big-endian sequence number, timestamp 160 and SSRC 0xcafebabe follow. 0xbede opens a block
// of one-byte-header extensions one 32-bit word long, in which 0x10 means id 1 with one data byte,
// then come the level and two padding bytes. The remaining 100 bytes are payload.
Bytes MakeRtp(uint16_t seq, uint8_t level) {
    Bytes packet = {0x90, kPayloadType, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                    0, 0, 0, 160, 0xca, 0xfe, 0xba, 0xbe, 0xbe, 0xde, 0x00, 0x01,
                    0x10, level, 0, 0};
    packet.resize(packet.size() + 100, 0x42);
    return packet;
}

struct Sink : public RtpPacketSinkInterface {
    void OnRtpPacket(const RtpPacketReceived& packet) override { packets.push_back(packet); }
    std::vector<RtpPacketReceived> packets;
};

// One end of the connection. `srtp` is given plain pointers to `dtls` and `sink`, and `data` one
// to `dtls`, so teardown has to start with `data` and `srtp`, and `sink` must outlive `srtp`.
struct Stack {
    IceEndpoint* ice = nullptr;
    scoped_refptr<RTCCertificate> certificate;
    std::unique_ptr<DtlsTransportInternalImpl> dtls;
    std::unique_ptr<DtlsSrtpTransport> srtp;
    std::unique_ptr<DataChannelEndpoint> data;
    Sink sink;
};

// `a_role` is the DTLS role of `a`; `b` takes the opposite one. `expected_suite` is what the
// handshake has to settle on for the given `gcm` setting.
struct StackCase {
    SSLRole a_role;
    bool gcm;
    int expected_suite;
};

class KitStackTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(KitStackTest, ConnectsAndCarriesMediaAndDataBothWays) {
    const StackCase& param = GetParam();
    IceHarness h;
    const Environment env = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    FieldTrials trials("");
    Stack a, b;
    a.ice = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, true, PORTALLOCATOR_DISABLE_TCP);
    b.ice = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, true, PORTALLOCATOR_DISABLE_TCP);
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = param.gcm;
    h.Run([&] {
        for (Stack* s : {&a, &b}) {
            s->certificate = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
            s->dtls = std::make_unique<DtlsTransportInternalImpl>(env, s->ice->channel.get(),
                                                                  options);
            ASSERT_TRUE(s->dtls->SetLocalCertificate(s->certificate));
            s->srtp = std::make_unique<DtlsSrtpTransport>(true, trials);
            // Id 1 has to match the 0x10 element that MakeRtp writes, or the receiving end finds
            // no audio level in the packet.
            s->srtp->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, 1}});
            RtpDemuxerCriteria criteria;
            criteria.payload_types().insert(kPayloadType);
            s->srtp->RegisterRtpDemuxerSink(criteria, &s->sink);
            // The null argument stands for a separate RTCP transport: RTP and RTCP share the one
            // DTLS transport.
            s->srtp->SetDtlsTransports(s->dtls.get(), nullptr);
            s->data = std::make_unique<DataChannelEndpoint>(env, s->dtls.get(), s == &a, h.thread());
        }
        // This needs a loop of its own, because each end is given the fingerprint of the other's
        // certificate and both certificates must exist by then. The roles must complement each
        // other: SSL_CLIENT for `a` makes `b` SSL_SERVER.
        for (Stack* s : {&a, &b}) {
            const Stack& peer = s == &a ? b : a;
            auto fingerprint = SSLFingerprint::CreateFromCertificate(*peer.certificate);
            const SSLRole role = s == &a ? param.a_role
                                         : (param.a_role == SSL_CLIENT ? SSL_SERVER : SSL_CLIENT);
            ASSERT_TRUE(s->dtls
                            ->SetRemoteParameters(fingerprint->algorithm,
                                                  fingerprint->digest.data(),
                                                  fingerprint->digest.size(), role)
                            .ok());
            s->data->Start();
        }
    });
    h.Connect(a.ice, b.ice);
    // A negative result means the condition still failed at the limit. SRTP and the data channels
    // are both waited for, since the sends below need both.
    ASSERT_GE(h.AdvanceUntil(
                  [&] {
                      return a.srtp->IsWritable(false) && b.srtp->IsWritable(false) &&
                             a.data->channel()->state() == DataChannelInterface::kOpen &&
                             b.data->channel()->state() == DataChannelInterface::kOpen;
                  },
                  kConnectLimitMs),
              0);

    std::vector<Bytes> to_a, to_b;
    h.Run([&] {
        int suite = 0;
        ASSERT_TRUE(a.dtls->GetSrtpCryptoSuite(&suite));
        EXPECT_EQ(suite, param.expected_suite);
        for (Stack* s : {&a, &b}) {
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                // The sequence number doubles as the audio level, so the receiving side can check
                // header and extension against one number.
                CopyOnWriteBuffer rtp(MakeRtp(seq, static_cast<uint8_t>(seq)));
                EXPECT_TRUE(s->srtp->SendRtpPacket(&rtp, PacketOptions(), 0));
            }
        }
        // Seeds rise with each message: size 1 uses 1 and 2, size 262144 uses 9 and 10. `to_b`
        // holds what `a` sends, as text, and `to_a` what `b` sends, as binary.
        uint8_t seed = 0;
        for (size_t size : {size_t{1}, size_t{1000}, size_t{20000}, size_t{131072}, size_t{262144}}) {
            to_b.push_back(ToBytes(Pattern(size, ++seed)));
            to_a.push_back(ToBytes(Pattern(size, ++seed)));
            a.data->SendMessage(CopyOnWriteBuffer(to_b.back()), false);
            b.data->SendMessage(CopyOnWriteBuffer(to_a.back()), true);
        }
    });
    // SCTP paces large messages by round trips on real sockets: wait in real time, bounded,
    // while the fake clock creeps on for the ICE keep-alives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool delivered = false;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        // One millisecond of fake time at most per pass keeps the fake clock from running far
        // ahead while usrsctp works in real time.
        delivered = h.AdvanceUntil(
                        [&] {
                            return a.sink.packets.size() == 5 && b.sink.packets.size() == 5 &&
                                   a.data->received.size() == to_a.size() &&
                                   b.data->received.size() == to_b.size();
                        },
                        1, 1) >= 0;
        std::this_thread::yield();
    }
    // The streamed part runs on failure alone and prints the packets at `a` and `b`, then the
    // messages at `a` and `b`.
    ASSERT_TRUE(delivered) << h.Run([&] {
        return std::to_string(a.sink.packets.size()) + " " + std::to_string(b.sink.packets.size()) +
               " " + std::to_string(a.data->received.size()) + " " +
               std::to_string(b.data->received.size());
    });
    h.Run([&] {
        for (Stack* s : {&a, &b}) {
            for (uint16_t seq = 1; seq <= 5; ++seq) {
                // Indexing by seq - 1 also checks arrival order: sequence number 3 has to sit at
                // index 2.
                const RtpPacketReceived& packet = s->sink.packets[seq - 1];
                EXPECT_EQ(packet.SequenceNumber(), seq);
                EXPECT_EQ(packet.Ssrc(), 0xcafebabeu);
                bool voice = true;
                uint8_t level = 0;
                ASSERT_TRUE(packet.GetExtension<AudioLevelExtension>(&voice, &level));
                EXPECT_EQ(level, seq);
            }
        }
        for (size_t i = 0; i < to_a.size(); ++i) {
            EXPECT_EQ(ToBytes(a.data->received[i].data), to_a[i]) << i;
            EXPECT_TRUE(a.data->received[i].binary);
            EXPECT_EQ(ToBytes(b.data->received[i].data), to_b[i]) << i;
            EXPECT_FALSE(b.data->received[i].binary);
        }
        // Users go before what they use: `data` and `srtp` point at `dtls`, which in turn uses the
        // ICE channel reached through the harness.
        for (Stack* s : {&a, &b}) {
            s->data.reset();
            s->srtp.reset();
            s->dtls.reset();
        }
    });
}

// Crosses both DTLS roles of `a` with GCM on and off, so the chosen SRTP suite is shown not to
// depend on which end is the client.
INSTANTIATE_TEST_SUITE_P(RolesAndSuites, KitStackTest,
                         ::testing::Values(StackCase{SSL_CLIENT, true, kSrtpAeadAes256Gcm},
                                           StackCase{SSL_SERVER, true, kSrtpAeadAes256Gcm},
                                           StackCase{SSL_CLIENT, false, kSrtpAes128CmSha1_80},
                                           StackCase{SSL_SERVER, false, kSrtpAes128CmSha1_80}));

}  // namespace
}  // namespace webrtc
