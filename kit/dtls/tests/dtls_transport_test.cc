/*
 * Runs two DtlsTransportInternalImpl objects against each other over in-memory ICE and checks
 * their sessions from handshake to teardown. The fixture builds both sides on one network thread;
 * a test then gives them certificates, roles and fingerprints, makes ICE writable to start the
 * handshake, lets the queued deliveries run and reads the results back on that thread. Callbacks
 * record packets, writability changes and states in order, so tests can compare whole histories
 * and not just the final state. Time is a fake clock that the tests advance themselves, so
 * retransmissions come at exact moments.
 */
#include "kit/dtls/dtls_transport_internal_impl.h"

#include <gtest/gtest.h>

#include "kit/base/fake_clock.h"
#include "kit/base/field_trials.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/tests/fake_ice_transport.h"
#include "kit/dtls/tests/openssl_dtls_peer.h"

namespace webrtc {
namespace {

using testing::FakeIceTransport;
using Bytes = std::vector<uint8_t>;

CryptoOptions GcmOptions() {
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    return options;
}

struct Received {
    Bytes data;
    ReceivedIpPacket::DecryptionInfo decryption;
};

// The callbacks set up by Make capture a reference to the Side, so it must stay at the same
// address while its transports live. The certificate is kept here as well because the other side's
// fingerprint setting is computed from it.
struct Side {
    std::unique_ptr<FakeIceTransport> ice;
    std::unique_ptr<DtlsTransportInternalImpl> dtls;
    scoped_refptr<RTCCertificate> certificate;
    std::vector<Received> received;
    std::vector<bool> writable_changes;
    std::vector<DtlsTransportState> states;
};

class DtlsTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = Thread::Create();
        ASSERT_TRUE(thread_->Start());
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) Make(*side, side == &a_ ? "a" : "b");
            FakeIceTransport::Connect(a_.ice.get(), b_.ice.get());
        });
    }

    void TearDown() override {
        thread_->BlockingCall([this] {
            for (Side* side : {&a_, &b_}) {
                // DTLS goes first: it was given a raw pointer to the ICE transport and may still
                // send a close alert through it while being destroyed.
                side->dtls.reset();
                side->ice.reset();
            }
        });
        thread_->Stop();
    }

    void Make(Side& side, const std::string& name) {
        side.ice = std::make_unique<FakeIceTransport>(name, thread_.get());
        side.dtls = std::make_unique<DtlsTransportInternalImpl>(env_, side.ice.get(), GcmOptions());
        side.certificate = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        side.dtls->RegisterReceivedPacketCallback(
            &side, [&side](PacketTransportInternal*, const ReceivedIpPacket& packet) {
                side.received.push_back({Bytes(packet.payload().begin(), packet.payload().end()),
                                         packet.decryption_info()});
            });
        side.dtls->SubscribeWritableState(&side, [&side](PacketTransportInternal* transport) {
            side.writable_changes.push_back(transport->writable());
        });
        side.dtls->SubscribeDtlsTransportState(
            &side, [&side](DtlsTransportInternal*, DtlsTransportState state) {
                side.states.push_back(state);
            });
    }

    // Two new sides for the next case of a table.
    void StartOver() {
        // The old transports must be gone before the Sides are overwritten, since their callbacks
        // write into the vectors inside. SetUp then starts a new thread as well; the fixture's
        // final TearDown handles the last pair.
        TearDown();
        a_ = Side();
        b_ = Side();
        SetUp();
    }

    // Runs the network thread until nothing more is pending; bounded.
    void Settle() {
        // A blocking call returns after the tasks queued ahead of it have run. Those may post
        // further ones, such as the answer to a delivered datagram, so a handshake needs several
        // rounds. clock_ does not move here, so no retransmission comes due.
        for (int i = 0; i < 200; ++i) thread_->BlockingCall([] {});
    }

    // The fingerprint is that of the peer's certificate, which the handshake checks the peer
    // against. Without it the side knows its role but cannot verify anyone yet. The role in the
    // last call is nullopt because SetDtlsRole has already set it.
    void SetUpSide(Side& side, SSLRole role, const Side& peer, bool with_fingerprint = true) {
        thread_->BlockingCall([&] {
            ASSERT_TRUE(side.dtls->SetLocalCertificate(side.certificate));
            ASSERT_TRUE(side.dtls->SetDtlsRole(role));
            if (with_fingerprint) {
                auto fingerprint = SSLFingerprint::CreateFromCertificate(*peer.certificate);
                ASSERT_TRUE(side.dtls
                                ->SetRemoteParameters(fingerprint->algorithm,
                                                      fingerprint->digest.data(),
                                                      fingerprint->digest.size(), std::nullopt)
                                .ok());
            }
        });
    }

    void MakeIceWritable() {
        // Both change in one task, so b can already answer when a's first datagram, delivered by a
        // later task, arrives.
        thread_->BlockingCall([this] {
            a_.ice->SetWritable(true);
            b_.ice->SetWritable(true);
        });
    }

    template <typename F>
    auto OnThread(F f) {
        return thread_->BlockingCall(std::move(f));
    }

    // Declared first so that it is in place before the other members are built and is removed
    // after them.
    ScopedFakeClock clock_;
    const Environment env_ = CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr);
    std::unique_ptr<Thread> thread_;
    Side a_;
    Side b_;
};

TEST_F(DtlsTransportTest, ConnectsWithEitherSideAsClientAndCarriesData) {
    for (SSLRole a_role : {SSL_CLIENT, SSL_SERVER}) {
        SCOPED_TRACE(a_role);
        StartOver();
        SetUpSide(a_, a_role, b_);
        SetUpSide(b_, a_role == SSL_CLIENT ? SSL_SERVER : SSL_CLIENT, a_);
        MakeIceWritable();
        Settle();
        OnThread([&] {
            for (Side* side : {&a_, &b_}) {
                EXPECT_TRUE(side->dtls->writable());
                EXPECT_EQ(side->dtls->dtls_state(), DtlsTransportState::kConnected);
                // Exactly one change and two states: a repeated signal or a detour through another
                // state fails here, even if the side ends up connected.
                EXPECT_EQ(side->writable_changes, std::vector<bool>{true});
                EXPECT_EQ(side->states, (std::vector{DtlsTransportState::kConnecting,
                                                     DtlsTransportState::kConnected}));
                int suite = 0;
                EXPECT_TRUE(side->dtls->GetSrtpCryptoSuite(&suite));
                EXPECT_EQ(suite, kSrtpAeadAes256Gcm);
                EXPECT_EQ(side->dtls->GetSslGroupId(), 29);                  // x25519
                EXPECT_EQ(side->dtls->GetSslPeerSignatureAlgorithm(), 0x0403);  // ECDSA P-256
                ASSERT_TRUE(side->dtls->GetRemoteSSLCertChain());
            }
            Bytes ka, kb;
            EXPECT_TRUE(a_.dtls->ExportSrtpKeyingMaterial(ka));
            EXPECT_TRUE(b_.dtls->ExportSrtpKeyingMaterial(kb));
            // Two AES-256-GCM master keys of 32 bytes and two salts of 12: 2 * (32 + 12) = 88.
            // Both ends must export the same bytes, or neither could decrypt the other's SRTP.
            EXPECT_EQ(ka.size(), 88u);
            EXPECT_EQ(ka, kb);

            const Bytes message = {1, 2, 3, 4};
            EXPECT_EQ(a_.dtls->SendPacket(reinterpret_cast<const char*>(message.data()),
                                          message.size(), PacketOptions(), 0),
                      4);
            // An SRTP packet passes outside DTLS; anything else may not.
            Bytes srtp(40, 0);
            // RTP version 2 gives a first byte of 128 to 191, while DTLS records start with 20 to
            // 63, so the two can be told apart. The message sent after this one starts with 1 and
            // is shorter than an RTP header, so the bypass has to refuse it.
            srtp[0] = 0x80;
            EXPECT_EQ(b_.dtls->SendPacket(reinterpret_cast<const char*>(srtp.data()), srtp.size(),
                                          PacketOptions(), PF_SRTP_BYPASS),
                      40);
            EXPECT_EQ(b_.dtls->SendPacket(reinterpret_cast<const char*>(message.data()),
                                          message.size(), PacketOptions(), PF_SRTP_BYPASS),
                      -1);
        });
        Settle();
        OnThread([&] {
            // One packet each way, so the refused message did not reach a. b gets the decrypted
            // plaintext; a gets the 40 bytes as they were sent, marked as still encrypted because
            // DTLS did not touch them.
            ASSERT_EQ(b_.received.size(), 1u);
            EXPECT_EQ(b_.received[0].data, (Bytes{1, 2, 3, 4}));
            EXPECT_EQ(b_.received[0].decryption, ReceivedIpPacket::kDtlsDecrypted);
            ASSERT_EQ(a_.received.size(), 1u);
            EXPECT_EQ(a_.received[0].data.size(), 40u);
            EXPECT_EQ(a_.received[0].decryption, ReceivedIpPacket::kSrtpEncrypted);
        });
    }
}

// The far end is replaced by a new one (a server that answers a rejoin with a new session) over
// the same ICE transport, which stays writable. With a certificate of its own, its new fingerprint
// is enough. With the certificate of the one before (a server with one certificate for all), the
// transport is told that the far end is new, and takes no handshake before it is given the new
// far end's fingerprint, the same as before. Either way the old session ends, a new handshake
// follows, and the keys are the new session's.
TEST_F(DtlsTransportTest, ANewFarEndGetsANewSession) {
    for (const bool same_certificate : {false, true}) {
        SCOPED_TRACE(same_certificate ? "the certificate of before" : "a certificate of its own");
        StartOver();
        SetUpSide(a_, SSL_SERVER, b_);
        SetUpSide(b_, SSL_CLIENT, a_);
        MakeIceWritable();
        Settle();
        Bytes old_keys;
        OnThread([&] {
            ASSERT_EQ(a_.dtls->dtls_state(), DtlsTransportState::kConnected);
            EXPECT_TRUE(a_.dtls->ExportSrtpKeyingMaterial(old_keys));
            // Forgets the first session's history, so that the vectors checked at the end describe
            // the replacement alone.
            a_.states.clear();
            a_.writable_changes.clear();
        });

        // TearDown does not know of this local, so the loop body destroys its transports itself,
        // on the network thread and before c goes out of scope.
        Side c;
        OnThread([&] {
            Make(c, "c");
            if (same_certificate) c.certificate = b_.certificate;
        });
        // The same fingerprint again changes nothing.
        SetUpSide(a_, SSL_SERVER, b_);
        OnThread([&] { EXPECT_TRUE(a_.states.empty()); });
        if (same_certificate) {
            OnThread([&] {
                // With an equal fingerprint nothing else reveals the new far end, so it has to be
                // announced. The old session is dropped inside this call, without waiting for a
                // packet.
                a_.dtls->ResetForNewPeer();
                EXPECT_FALSE(a_.dtls->writable());
                EXPECT_EQ(a_.dtls->dtls_state(), DtlsTransportState::kNew);
            });
        } else {
            SetUpSide(a_, SSL_SERVER, c);
        }
        SetUpSide(c, SSL_CLIENT, a_);
        OnThread([&] {
            // This cuts b off from a. a's ICE transport has been writable throughout, so the new
            // handshake is started by c, the client, when its own ICE transport turns writable.
            FakeIceTransport::Connect(a_.ice.get(), c.ice.get());
            c.ice->SetWritable(true);
        });
        Settle();
        if (same_certificate) {
            // The new far end's ClientHello waits for its fingerprint.
            OnThread([&] {
                EXPECT_FALSE(a_.dtls->writable());
                EXPECT_NE(c.dtls->dtls_state(), DtlsTransportState::kConnected);
            });
            SetUpSide(a_, SSL_SERVER, c);
            Settle();
        }
        OnThread([&] {
            // kNew comes first because the old session has to end before the new one starts; in
            // the same way writability is lost once and gained once.
            EXPECT_EQ(a_.states,
                      (std::vector{DtlsTransportState::kNew, DtlsTransportState::kConnecting,
                                   DtlsTransportState::kConnected}));
            EXPECT_EQ(a_.writable_changes, (std::vector<bool>{false, true}));
            ASSERT_EQ(c.dtls->dtls_state(), DtlsTransportState::kConnected);
            Bytes keys, c_keys;
            EXPECT_TRUE(a_.dtls->ExportSrtpKeyingMaterial(keys));
            EXPECT_TRUE(c.dtls->ExportSrtpKeyingMaterial(c_keys));
            EXPECT_EQ(keys, c_keys);
            EXPECT_NE(keys, old_keys);
        });
        OnThread([&] {
            c.dtls.reset();
            c.ice.reset();
        });
    }
}

TEST_F(DtlsTransportTest, WrongFingerprintFailsAndIsNeverWritable) {
    SetUpSide(a_, SSL_CLIENT, b_);
    auto stranger = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
    OnThread([&] {
        // b gets its role with the remote parameters instead of through SetDtlsRole. Its
        // fingerprint belongs to a certificate that a does not hold, so b rejects the one a
        // presents.
        ASSERT_TRUE(b_.dtls->SetLocalCertificate(b_.certificate));
        auto wrong = SSLFingerprint::CreateFromCertificate(*stranger);
        ASSERT_TRUE(b_.dtls
                        ->SetRemoteParameters(wrong->algorithm, wrong->digest.data(),
                                              wrong->digest.size(), SSL_SERVER)
                        .ok());
    });
    MakeIceWritable();
    Settle();
    OnThread([&] {
        EXPECT_EQ(b_.dtls->dtls_state(), DtlsTransportState::kFailed);
        EXPECT_FALSE(b_.dtls->writable());
        // A brief true followed by false would leave two entries, so an empty list shows that b
        // was not writable even for a moment.
        EXPECT_TRUE(b_.writable_changes.empty());
        EXPECT_FALSE(a_.dtls->writable());
        const Bytes data = {1};
        EXPECT_EQ(b_.dtls->SendPacket(reinterpret_cast<const char*>(data.data()), 1,
                                      PacketOptions(), 0),
                  -1);
    });
}

TEST_F(DtlsTransportTest, MissingRemoteParametersNeverReachWritable) {
    SetUpSide(a_, SSL_CLIENT, b_);
    SetUpSide(b_, SSL_SERVER, a_, /*with_fingerprint=*/false);
    MakeIceWritable();
    // Ten steps of 30 s give a five minutes of fake time to retransmit in. b must neither accept
    // nor fail: it stays in kNew, since it has nothing to verify a against.
    for (int i = 0; i < 10; ++i) {
        clock_.AdvanceTime(TimeDelta::Seconds(30));
        Settle();
    }
    OnThread([&] {
        EXPECT_EQ(b_.dtls->dtls_state(), DtlsTransportState::kNew);
        EXPECT_FALSE(b_.dtls->writable());
        EXPECT_FALSE(a_.dtls->writable());
        EXPECT_TRUE(b_.writable_changes.empty());
    });
}

TEST_F(DtlsTransportTest, LateFingerprintAnswersTheWaitingClientHello) {
    SetUpSide(a_, SSL_CLIENT, b_);
    SetUpSide(b_, SSL_SERVER, a_, /*with_fingerprint=*/false);
    MakeIceWritable();
    Settle();
    // The ClientHello has arrived and waits; no retransmission is needed once b can answer.
    const size_t sent_before = OnThread([&] { return a_.ice->packets_sent(); });
    // One datagram, a's ClientHello. The clock stands still in this test, so a cannot retransmit,
    // and the connection below has to come from b having kept that datagram.
    EXPECT_EQ(sent_before, 1u);
    OnThread([&] {
        auto fingerprint = SSLFingerprint::CreateFromCertificate(*a_.certificate);
        ASSERT_TRUE(b_.dtls
                        ->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                              fingerprint->digest.size(), std::nullopt)
                        .ok());
    });
    Settle();
    OnThread([&] {
        EXPECT_TRUE(a_.dtls->writable());
        EXPECT_TRUE(b_.dtls->writable());
    });
}

TEST_F(DtlsTransportTest, RetransmitsOnTheKitClock) {
    SetUpSide(a_, SSL_CLIENT, b_);
    SetUpSide(b_, SSL_SERVER, a_);
    // The filter outlives this body (the transports flush on destruction), so it owns its count.
    OnThread([&] {
        // The first two calls see 2 and 1 and lose the datagram; the third sees 0 and lets it
        // pass, as do later ones. packets_sent() counts the lost ones too, which the checks below
        // rely on.
        a_.ice->drop = [to_lose = 2](std::span<const uint8_t>) mutable { return to_lose-- > 0; };
    });
    MakeIceWritable();
    Settle();
    EXPECT_EQ(OnThread([&] { return a_.ice->packets_sent(); }), 1u);
    // The first retransmission follows 100 ms later, the next 200 ms after that.
    clock_.AdvanceTime(TimeDelta::Millis(99));
    Settle();
    EXPECT_EQ(OnThread([&] { return a_.ice->packets_sent(); }), 1u);
    // Now at 100 ms: the second datagram goes out and is lost as well, so a is still not writable.
    clock_.AdvanceTime(TimeDelta::Millis(1));
    Settle();
    EXPECT_EQ(OnThread([&] { return a_.ice->packets_sent(); }), 2u);
    EXPECT_FALSE(OnThread([&] { return a_.dtls->writable(); }));
    // At 299 ms nothing new is due, as the wait has doubled to 200 ms. One more millisecond brings
    // the third datagram, which passes the filter and lets the handshake finish.
    clock_.AdvanceTime(TimeDelta::Millis(199));
    Settle();
    EXPECT_EQ(OnThread([&] { return a_.ice->packets_sent(); }), 2u);
    clock_.AdvanceTime(TimeDelta::Millis(1));
    Settle();
    OnThread([&] {
        EXPECT_TRUE(a_.dtls->writable());
        EXPECT_TRUE(b_.dtls->writable());
        // The hook refers to this test's locals; the close alert at teardown must not use it.
        a_.ice->drop = nullptr;
    });
}

TEST_F(DtlsTransportTest, WaitsForIceAndRefusesBadParameters) {
    SetUpSide(a_, SSL_CLIENT, b_);
    SetUpSide(b_, SSL_SERVER, a_);
    Settle();
    OnThread([&] {
        EXPECT_EQ(a_.ice->packets_sent(), 0u);
        EXPECT_EQ(a_.dtls->dtls_state(), DtlsTransportState::kNew);
        const Bytes digest(32, 0);
        // md5 is refused for the algorithm, as 16 bytes is its right length; sha-256 is refused
        // for the length, 31 instead of 32. Neither call may disturb the parameters already set,
        // which the handshake below depends on.
        EXPECT_EQ(a_.dtls->SetRemoteParameters("md5", digest.data(), 16, std::nullopt).type(),
                  RTCErrorType::INVALID_PARAMETER);
        EXPECT_EQ(a_.dtls->SetRemoteParameters("sha-256", digest.data(), 31, std::nullopt).type(),
                  RTCErrorType::INVALID_PARAMETER);
        // Another certificate cannot replace the local one.
        auto other = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        EXPECT_FALSE(a_.dtls->SetLocalCertificate(other));
        EXPECT_TRUE(a_.dtls->SetLocalCertificate(a_.certificate));
    });
    MakeIceWritable();
    Settle();
    OnThread([&] { EXPECT_TRUE(a_.dtls->writable()); });
    // Losing ICE writability makes DTLS unwritable; it comes back without a new handshake.
    OnThread([&] { a_.ice->SetWritable(false); });
    OnThread([&] { EXPECT_FALSE(a_.dtls->writable()); });
    OnThread([&] { a_.ice->SetWritable(true); });
    OnThread([&] {
        EXPECT_TRUE(a_.dtls->writable());
        EXPECT_EQ(a_.writable_changes, (std::vector<bool>{true, false, true}));
    });
}

// The far end ends a connected session while ICE stays up: with a close alert the transport is
// closed, with a fatal one (here the peer's answer to the refusal of its renegotiation, which
// the kit refuses) failed; either way for good, unwritable, and it sends nothing more. The far
// end is plain OpenSSL on b's ICE transport, as either role.
TEST_F(DtlsTransportTest, ASessionTheFarEndEndsStaysClosedOrFailed) {
    struct Case {
        const char* name;
        SSLRole role;  // a's
        bool fatal;
        DtlsTransportState end;
    };
    const Case cases[] = {
        {"close alert to a client", SSL_CLIENT, false, DtlsTransportState::kClosed},
        {"close alert to a server", SSL_SERVER, false, DtlsTransportState::kClosed},
        {"fatal alert to a client", SSL_CLIENT, true, DtlsTransportState::kFailed},
        {"fatal alert to a server", SSL_SERVER, true, DtlsTransportState::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        testing::OpenSslDtlsPeer::Config config;
        // The peer presents b's certificate, so it matches the fingerprint that SetUpSide gives to
        // a.
        config.identity = b_.certificate->identity();
        config.client = c.role == SSL_SERVER;
        std::unique_ptr<testing::OpenSslDtlsPeer> peer;
        // Whatever the peer has written goes out as one datagram.
        const auto flush = [&] {
            const Bytes out = peer->TakeOutput();
            if (!out.empty()) {
                b_.ice->SendPacket(reinterpret_cast<const char*>(out.data()), out.size(),
                                   PacketOptions(), 0);
            }
        };
        OnThread([&] {
            // b's DTLS transport makes way, so that datagrams reaching b's ICE transport go to the
            // OpenSSL peer instead.
            b_.dtls.reset();
            peer = std::make_unique<testing::OpenSslDtlsPeer>(config);
            ASSERT_TRUE(peer->ok());
            b_.ice->RegisterReceivedPacketCallback(
                &peer, [&](PacketTransportInternal*, const ReceivedIpPacket& packet) {
                    // Handshake moves an unfinished handshake on, SSL_read makes OpenSSL process
                    // records that come after it, such as alerts, and flush sends whatever either
                    // of them wrote in answer.
                    peer->Receive(Bytes(packet.payload().begin(), packet.payload().end()));
                    peer->Handshake();
                    uint8_t buffer[2048];
                    (void)SSL_read(peer->ssl(), buffer, sizeof(buffer));
                    flush();
                });
        });
        SetUpSide(a_, c.role, b_);
        MakeIceWritable();
        OnThread([&] {
            // As client the peer writes its ClientHello here. As server it has nothing to write
            // yet, and flush skips the empty output.
            peer->Handshake();
            flush();
        });
        Settle();
        OnThread([&] {
            ASSERT_TRUE(peer->finished());
            ASSERT_TRUE(a_.dtls->writable());
            if (c.fatal) {
                // SSL_renegotiate merely schedules the new handshake; the Handshake call after it
                // writes the first message. a's refusal then comes in through the receive
                // callback, and the peer's fatal alert leaves from there.
                ASSERT_EQ(SSL_renegotiate(peer->ssl()), 1);
                peer->Handshake();
            } else {
                SSL_shutdown(peer->ssl());
            }
            flush();
        });
        Settle();
        OnThread([&] {
            EXPECT_EQ(a_.dtls->dtls_state(), c.end);
            EXPECT_EQ(a_.states, (std::vector{DtlsTransportState::kConnecting,
                                              DtlsTransportState::kConnected, c.end}));
            EXPECT_EQ(a_.writable_changes, (std::vector<bool>{true, false}));
            // ICE is still up, so the loss of writability comes from DTLS alone. The count taken
            // next would expose a refused send that still put a datagram on the wire.
            EXPECT_TRUE(a_.ice->writable());
            const size_t sent = a_.ice->packets_sent();
            const Bytes data = {1, 2, 3};
            EXPECT_EQ(a_.dtls->SendPacket(reinterpret_cast<const char*>(data.data()), data.size(),
                                          PacketOptions(), 0),
                      -1);
            // ICE writable again (a new pair, say) brings nothing back.
            a_.ice->SetWritable(false);
            a_.ice->SetWritable(true);
            EXPECT_FALSE(a_.dtls->writable());
            EXPECT_EQ(a_.ice->packets_sent(), sent);
            // The callback uses peer, so it is removed before peer is destroyed. The address of
            // peer is the key it was registered under.
            b_.ice->DeregisterReceivedPacketCallback(&peer);
            peer.reset();
        });
    }
}

// Destroying a connected transport tells the peer with a close alert, which closes the peer's
// session; destroying it after SkipCloseAlertOnDestroy sends nothing at all, and the peer's
// session stays connected and writable.
TEST_F(DtlsTransportTest, DestroyingAConnectedTransportClosesThePeerUnlessToldNotTo) {
    struct Case {
        const char* name;
        bool quiet;
        size_t sent;  // by a's ICE transport as a's DTLS transport goes
        DtlsTransportState peer;
        bool peer_writable;
    };
    const Case cases[] = {
        {"with the close alert", false, 1, DtlsTransportState::kClosed, false},
        {"without it", true, 0, DtlsTransportState::kConnected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        SetUpSide(a_, SSL_CLIENT, b_);
        SetUpSide(b_, SSL_SERVER, a_);
        MakeIceWritable();
        Settle();
        // The handshake's own datagrams are counted here and subtracted below, which leaves those
        // sent by the destruction of a's DTLS transport.
        const size_t before = OnThread([&] {
            EXPECT_TRUE(a_.dtls->writable());
            EXPECT_TRUE(b_.dtls->writable());
            return a_.ice->packets_sent();
        });
        OnThread([&] {
            // This has to come before the reset, because the alert is sent during destruction.
            if (c.quiet) a_.dtls->SkipCloseAlertOnDestroy();
            a_.dtls.reset();
        });
        Settle();
        OnThread([&] {
            EXPECT_EQ(a_.ice->packets_sent() - before, c.sent);
            EXPECT_EQ(b_.dtls->dtls_state(), c.peer);
            EXPECT_EQ(b_.dtls->writable(), c.peer_writable);
            EXPECT_EQ(b_.states.back(), c.peer);
        });
    }
}

TEST_F(DtlsTransportTest, DropsSrtpBeforeDtlsIsConnected) {
    // b gets no certificate, role or fingerprint, so it cannot have a session when the packet
    // comes. a's ClientHello reaches it as well and must not surface as received data either.
    SetUpSide(a_, SSL_CLIENT, b_);
    MakeIceWritable();
    OnThread([&] {
        Bytes rtp(20, 0);
        rtp[0] = 0x80;
        // Straight into b's ICE transport: b has no DTLS session, so this is nobody's SRTP.
        a_.ice->SendPacket(reinterpret_cast<const char*>(rtp.data()), rtp.size(), PacketOptions(),
                           0);
    });
    Settle();
    OnThread([&] { EXPECT_TRUE(b_.received.empty()); });
}

}  // namespace
}  // namespace webrtc
