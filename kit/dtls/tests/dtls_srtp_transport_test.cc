/*
 * Two complete endpoints, each a fake ICE transport under a DTLS transport under an SRTP
 * transport, are joined in memory and exchange media. A test calls `Build` to wire them up, then
 * `Connect` to make ICE writable and let the handshake run, and then usually `ExpectMediaFlows` to
 * compare what was sent, what arrived and what crossed the wire. The transports are used on one
 * worker thread through `BlockingCall`, with `Settle` letting queued work finish between steps.
 * Each `Side` gathers what its callbacks report, and the checks read those records back.
 */
#include "kit/dtls/dtls_srtp_transport.h"

#include <gtest/gtest.h>

#include "kit/base/fake_clock.h"
#include "kit/base/field_trials.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/srtp_key_material.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {
namespace {

using testing::FakeIceTransport;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAudioPayloadType = 111;
constexpr uint32_t kSsrc = 0x11223344;

// An Opus-like packet with the audio level (id 1) in a one-byte extension.
Bytes MakeRtp(uint16_t seq, uint8_t level, size_t payload_size) {
    // 0x90 is RTP version 2 with the extension bit set. After the 12-byte header comes 0xbede with
    // a length of one word, then 0x10 (id 1, one byte of data), the level with the voice flag in
    // its top bit, and two bytes of padding. That makes 20 bytes before the payload, hence the
    // `1200 - 20` used below for 1200-byte packets. A level must fit in 7 bits.
    Bytes packet = {0x90, kAudioPayloadType, static_cast<uint8_t>(seq >> 8),
                    static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44,
                    0xbe, 0xde, 0x00, 0x01, 0x10, static_cast<uint8_t>(0x80 | level), 0, 0};
    for (size_t i = 0; i < payload_size; ++i) packet.push_back(static_cast<uint8_t>(i * 13));
    return packet;
}

// An RTCP receiver report with no report blocks. Its length field counts 32-bit words minus one,
// so 1 means the 8 bytes here.
const Bytes kRtcp = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};

class CountingSrtpTransport : public DtlsSrtpTransport {
public:
    using DtlsSrtpTransport::DtlsSrtpTransport;
    // Reads a counter inherited from the base class, which a test could not reach from outside.
    int failures() const { return decryption_failure_count_; }
};

struct Sink : public RtpPacketSinkInterface {
    void OnRtpPacket(const RtpPacketReceived& packet) override { packets.push_back(packet); }
    std::vector<RtpPacketReceived> packets;
};

// The SRTP transport points to the DTLS transport, which points to the ICE transport, so they are
// created from the bottom up and destroyed from the top down.
struct Side {
    std::unique_ptr<FakeIceTransport> ice;
    std::unique_ptr<DtlsTransportInternalImpl> dtls;
    std::unique_ptr<CountingSrtpTransport> srtp;
    scoped_refptr<RTCCertificate> certificate;
    Sink sink;
    std::vector<Bytes> rtcp;
    std::vector<bool> ready;
    std::vector<Bytes> wire;  // what left through ICE
};

class DtlsSrtpTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = Thread::Create();
        ASSERT_TRUE(thread_->Start());
    }

    void TearDown() override {
        // The transports are torn down on the thread they were used on, and before it stops.
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                side->srtp.reset();
                side->dtls.reset();
                side->ice.reset();
            }
        });
        thread_->Stop();
    }

    void Build(const CryptoOptions& options) {
        thread_->BlockingCall([&] {
            for (Side* side : {&a_, &b_}) {
                side->ice = std::make_unique<FakeIceTransport>("t", thread_.get());
                // The hook returns false to let each packet through; it serves only to copy the
                // traffic.
                side->ice->drop = [side](std::span<const uint8_t> packet) {
                    side->wire.emplace_back(packet.begin(), packet.end());
                    return false;
                };
                side->dtls = std::make_unique<DtlsTransportInternalImpl>(env_, side->ice.get(),
                                                                         options);
                side->certificate =
                    RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
                side->srtp = std::make_unique<CountingSrtpTransport>(true, field_trials_);
                side->srtp->SubscribeReadyToSend(side, [side](bool r) { side->ready.push_back(r); });
                side->srtp->SubscribeRtcpPacketReceived(
                    side, [side](CopyOnWriteBuffer* packet, int64_t) {
                        side->rtcp.emplace_back(packet->data(), packet->data() + packet->size());
                    });
                // Id 1 has to match the extension id that `MakeRtp` writes, or the level could not
                // be read back on arrival.
                side->srtp->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, 1}});
                RtpDemuxerCriteria criteria;
                criteria.payload_types().insert(kAudioPayloadType);
                // The sink is chosen by payload type, so no SSRC has to be announced first. A
                // failed `ASSERT` in this lambda leaves only the lambda, not the test that called
                // `Build`.
                ASSERT_TRUE(side->srtp->RegisterRtpDemuxerSink(criteria, &side->sink));
                // Attached after the subscriptions, so that `ready` sees the state changes from
                // the start. RTP and RTCP share this one transport.
                side->srtp->SetDtlsTransports(side->dtls.get(), nullptr);
            }
            FakeIceTransport::Connect(a_.ice.get(), b_.ice.get());
            // This needs a second loop because each side is given the fingerprint of the other's
            // certificate, and both certificates must exist by then. The roles are opposite: `a_`
            // is the DTLS client and `b_` the server.
            for (Side* side : {&a_, &b_}) {
                const Side& peer = side == &a_ ? b_ : a_;
                ASSERT_TRUE(side->dtls->SetLocalCertificate(side->certificate));
                auto fingerprint = SSLFingerprint::CreateFromCertificate(*peer.certificate);
                ASSERT_TRUE(side->dtls
                                ->SetRemoteParameters(fingerprint->algorithm,
                                                      fingerprint->digest.data(),
                                                      fingerprint->digest.size(),
                                                      side == &a_ ? SSL_CLIENT : SSL_SERVER)
                                .ok());
            }
        });
    }

    void Connect() {
        thread_->BlockingCall([this] {
            EXPECT_FALSE(a_.srtp->IsWritable(false));
            // Without keys the send must be refused; passing the packet on unprotected would
            // expose the media.
            CopyOnWriteBuffer early(MakeRtp(1, 1, 10));
            EXPECT_FALSE(a_.srtp->SendRtpPacket(&early, PacketOptions(), 0)) << "sent in clear";
            a_.ice->SetWritable(true);
            b_.ice->SetWritable(true);
        });
        Settle();
    }

    void Settle() {
        // One task may post another to the same thread, so a single empty call would not be
        // enough. Each round gives the work queued by the previous one a chance to run.
        for (int i = 0; i < 200; ++i) thread_->BlockingCall([] {});
    }

    // Sends RTP and RTCP both ways and checks what arrives and what the wire carried.
    void ExpectMediaFlows() {
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                EXPECT_TRUE(side->srtp->IsSrtpActive());
                EXPECT_TRUE(side->srtp->IsWritable(false));
                // Exactly one change to ready is expected, so a transport that flickered on the
                // way up would fail here.
                EXPECT_EQ(side->ready, std::vector<bool>{true});
                // Removes the handshake, and any packets a test injected, so that `wire[0]` is the
                // first RTP packet sent below. Sinks and RTCP lists are not cleared and are
                // compared with exact counts, so this method can run only once per test.
                side->wire.clear();
            }
            for (Side* side : {&a_, &b_}) {
                for (uint16_t seq = 1; seq <= 3; ++seq) {
                    // Packets 1 to 3 carry levels 31 to 33, so a packet delivered in the wrong
                    // place shows up in its level as well as its number.
                    CopyOnWriteBuffer rtp(MakeRtp(seq, 30 + seq, 1200 - 20));
                    EXPECT_TRUE(side->srtp->SendRtpPacket(&rtp, PacketOptions(), 0));
                }
                CopyOnWriteBuffer rtcp(kRtcp.data(), kRtcp.size());
                EXPECT_TRUE(side->srtp->SendRtcpPacket(&rtcp, PacketOptions(), 0));
            }
        });
        Settle();
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                ASSERT_EQ(side->sink.packets.size(), 3u);
                for (uint16_t seq = 1; seq <= 3; ++seq) {
                    const RtpPacketReceived& packet = side->sink.packets[seq - 1];
                    EXPECT_EQ(packet.SequenceNumber(), seq);
                    EXPECT_EQ(packet.Ssrc(), kSsrc);
                    EXPECT_EQ(packet.PayloadType(), kAudioPayloadType);
                    bool voice = false;
                    uint8_t level = 0;
                    ASSERT_TRUE(packet.GetExtension<AudioLevelExtension>(&voice, &level));
                    EXPECT_TRUE(voice);
                    EXPECT_EQ(level, 30 + seq);
                    const Bytes clear = MakeRtp(seq, 30 + seq, 1200 - 20);
                    EXPECT_EQ(Bytes(packet.data().begin(), packet.data().end()), clear);
                }
                EXPECT_EQ(side->rtcp, std::vector<Bytes>{kRtcp});
                // The wire never carries the clear payload.
                ASSERT_EQ(side->wire.size(), 4u);
                const Bytes clear = MakeRtp(1, 31, 1200 - 20);
                // SRTP appends an authentication tag, so the protected packet is longer than the
                // clear one.
                EXPECT_GT(side->wire[0].size(), clear.size());
                // SRTP authenticates the 12-byte RTP header but leaves it readable, so it must
                // match. The payload from byte 20 on must differ; the extension in bytes 12 to 19
                // is not compared.
                EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 12, side->wire[0].begin()));
                EXPECT_FALSE(std::equal(clear.begin() + 20, clear.end(), side->wire[0].begin() + 20));
            }
        });
    }

    // Members are destroyed in reverse order, so the clock, the field trials and the environment
    // outlive the thread and both sides.
    ScopedFakeClock clock_;
    FieldTrials field_trials_{""};
    const Environment env_ = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<Thread> thread_;
    Side a_;
    Side b_;
};

TEST_F(DtlsSrtpTransportTest, ProtectsMediaWithAeadAes256Gcm) {
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    Build(options);
    Connect();
    int suite = 0;
    EXPECT_TRUE(thread_->BlockingCall([&] { return a_.dtls->GetSrtpCryptoSuite(&suite); }));
    EXPECT_EQ(suite, kSrtpAeadAes256Gcm);
    ExpectMediaFlows();
}

TEST_F(DtlsSrtpTransportTest, ProtectsMediaWithAes128CmSha1_80) {
    // With GCM not enabled in the options, the handshake is expected to settle on the AES-CM
    // suite.
    Build(CryptoOptions());
    Connect();
    int suite = 0;
    EXPECT_TRUE(thread_->BlockingCall([&] { return a_.dtls->GetSrtpCryptoSuite(&suite); }));
    EXPECT_EQ(suite, kSrtpAes128CmSha1_80);
    ExpectMediaFlows();
}

TEST_F(DtlsSrtpTransportTest, ProtectsMediaWithAeadAes128GcmFromExportedKeys) {
    // Our offer always prefers AES-256-GCM; a peer that offers only AES-128-GCM gets this suite.
    // Key both ends from the session's exporter as that negotiation would.
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    Build(options);
    Connect();
    thread_->BlockingCall([this] {
        for (Side* side : {&a_, &b_}) {
            std::vector<uint8_t> material(SrtpKeyingMaterialSize(kSrtpAeadAes128Gcm));
            // The transports' own exporter, at the length this suite needs.
            Bytes full;
            ASSERT_TRUE(side->dtls->ExportSrtpKeyingMaterial(full));
            // The TLS 1.2 exporter yields a stream cut at the requested length, so the start of a
            // longer export equals a shorter one. AES-128-GCM takes two 16-byte keys and two
            // 12-byte salts, 56 bytes; AES-256-GCM takes 88.
            std::copy(full.begin(), full.begin() + material.size(), material.begin());
            Bytes send, receive;
            // The role decides which half is for sending, so it must be the one given in `Build`:
            // what `a_` sends with is then what `b_` receives with.
            ASSERT_TRUE(SplitSrtpKeyingMaterial(kSrtpAeadAes128Gcm,
                                                side == &a_ ? SSL_CLIENT : SSL_SERVER, material,
                                                &send, &receive));
            // Both ends are rekeyed within one blocking call, before any media is sent, so no
            // packet meets mismatched keys.
            ASSERT_TRUE(side->srtp->SetRtpParams(kSrtpAeadAes128Gcm, send, kSrtpAeadAes128Gcm,
                                                 receive));
        }
    });
    ExpectMediaFlows();
}

TEST_F(DtlsSrtpTransportTest, CountsPacketsThatFailToUnprotect) {
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    Build(options);
    Connect();
    thread_->BlockingCall([this] {
        // Straight onto the wire: SRTP-looking packets that no key protected.
        for (int i = 0; i < 150; ++i) {
            Bytes forged = MakeRtp(static_cast<uint16_t>(100 + i), 5, 50);
            // Going through ICE directly skips the SRTP layer of `a_`, so `b_` receives
            // well-formed RTP with no valid tag.
            a_.ice->SendPacket(reinterpret_cast<const char*>(forged.data()), forged.size(),
                               PacketOptions(), 0);
        }
    });
    Settle();
    thread_->BlockingCall([this] {
        // Every forged packet must be counted, and none may reach the sink.
        EXPECT_EQ(b_.srtp->failures(), 150);
        EXPECT_TRUE(b_.sink.packets.empty());
    });
    // The forgeries used the same SSRC with higher sequence numbers, 100 to 249. Genuine packets 1
    // to 3 must still get through afterwards.
    ExpectMediaFlows();
}

TEST_F(DtlsSrtpTransportTest, DetachingStopsSrtp) {
    Build(CryptoOptions());
    Connect();
    thread_->BlockingCall([this] {
        ASSERT_TRUE(a_.srtp->IsSrtpActive());
        // Only `a_` is detached. Its keys must go with the transport: sending is refused again,
        // and the observer hears a single change back to not ready.
        a_.srtp->SetDtlsTransports(nullptr, nullptr);
        EXPECT_FALSE(a_.srtp->IsSrtpActive());
        EXPECT_FALSE(a_.srtp->IsWritable(false));
        EXPECT_EQ(a_.ready, (std::vector<bool>{true, false}));
        CopyOnWriteBuffer rtp(MakeRtp(1, 1, 10));
        EXPECT_FALSE(a_.srtp->SendRtpPacket(&rtp, PacketOptions(), 0));
    });
}

}  // namespace
}  // namespace webrtc
