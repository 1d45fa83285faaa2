/*
 * Runs DTLS engines against each other in memory, and against a peer built directly on OpenSSL,
 * under a clock the tests move by hand. Sending only queues a datagram in the other endpoint's
 * inbox; the tests then decide when it is delivered, lost or preceded by a forged one. The usual
 * order is to create the engines, set the remote fingerprints, start both and pump until the
 * queues are empty. States and application data are recorded by the callbacks, so a test can check
 * the whole sequence and not just the final state.
 */
#include "kit/dtls/dtls_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "kit/dtls/packet_demux.h"
#include "kit/dtls/srtp_key_material.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/ssl_identity.h"
#include "kit/dtls/tests/fake_openssl_time.h"
#include "kit/dtls/tests/openssl_dtls_peer.h"

namespace webrtc {
namespace {

using State = DtlsEngine::State;
using Bytes = std::vector<uint8_t>;

// Adds GCM to the default options, which already offer kSrtpAes128CmSha1_80, as the cases with
// untouched options in the profile test show.
CryptoOptions GcmOptions() {
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    return options;
}

// One endpoint: an engine, what it received and sent, and the datagrams on their way to it.
struct Endpoint {
    // Each Endpoint makes its own key and certificate, so a fingerprint taken before a Restart no
    // longer matches afterwards.
    std::unique_ptr<SSLIdentity> identity = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    std::unique_ptr<DtlsEngine> engine;
    std::deque<Bytes> inbox;
    std::vector<Bytes> received;
    std::vector<State> states;
    size_t datagrams_sent = 0;
    size_t largest_datagram = 0;
};

class DtlsEngineTest : public ::testing::Test {
protected:
    // Every test starts at the same fake time, whatever the tests before it advanced.
    void SetUp() override { testing::SetOpenSslFakeTimeUs(1'700'000'000'000'000); }

    // Leaves the engines without fingerprints and not started, so that each test can choose when,
    // and whether, to do either. `b_` gets the role opposite to `a_`.
    void Create(SSLRole a_role, const CryptoOptions& a_options = GcmOptions(),
                const CryptoOptions& b_options = GcmOptions()) {
        Make(a_, b_, a_role, a_options);
        Make(b_, a_, a_role == SSL_CLIENT ? SSL_SERVER : SSL_CLIENT, b_options);
    }

    // The callbacks keep references to both endpoints. They stay valid across Restart because it
    // assigns new values to the members `a_` and `b_` and does not move them elsewhere.
    void Make(Endpoint& self, Endpoint& peer, SSLRole role, const CryptoOptions& options) {
        DtlsEngine::Callbacks callbacks;
        callbacks.send_packet = [this, &self, &peer](const uint8_t* data, size_t size) {
            // Counted before the loss test, so retransmissions that never arrive still show up in
            // the counters.
            ++self.datagrams_sent;
            self.largest_datagram = std::max(self.largest_datagram, size);
            if (drop_ && drop_(&self == &a_, Bytes(data, data + size))) return;
            // Queued rather than delivered at once, so an engine is not entered again from within
            // its own send callback.
            peer.inbox.emplace_back(data, data + size);
        };
        callbacks.application_data = [&self](const uint8_t* data, size_t size) {
            self.received.emplace_back(data, data + size);
        };
        callbacks.state_changed = [&self](State state) { self.states.push_back(state); };
        self.engine = std::make_unique<DtlsEngine>(*self.identity, role, options, std::move(callbacks));
    }

    // Plays the part of signaling: the digest comes straight from the peer's certificate. The
    // engine must exist already, so Create or Make goes first.
    static void SetFingerprint(Endpoint& self, const Endpoint& peer) {
        auto fingerprint = SSLFingerprint::Create(kDigestSha256, *peer.identity);
        ASSERT_TRUE(self.engine->SetRemoteFingerprint(fingerprint->algorithm,
                                                      fingerprint->digest.data(),
                                                      fingerprint->digest.size()));
    }

    void StartBoth() {
        ASSERT_TRUE(a_.engine->Start());
        ASSERT_TRUE(b_.engine->Start());
    }

    // Fresh endpoints that know each other's fingerprints, started.
    void Restart(SSLRole a_role) {
        // Replaces engines, identities, queues and records. `drop_` is not reset and keeps acting
        // on the new endpoints.
        a_ = Endpoint();
        b_ = Endpoint();
        Create(a_role);
        SetFingerprint(a_, b_);
        SetFingerprint(b_, a_);
        StartBoth();
    }

    // Delivers queued datagrams until none are left; bounded.
    void Pump() {
        // A round delivers at most one datagram to each side, so the two advance in turn. If they
        // kept answering each other, the bound would end the loop and the assertion after it would
        // fail instead of the test hanging.
        for (int i = 0; i < 1000 && (!a_.inbox.empty() || !b_.inbox.empty()); ++i) {
            for (Endpoint* e : {&a_, &b_}) {
                if (e->inbox.empty()) continue;
                Bytes packet = std::move(e->inbox.front());
                e->inbox.pop_front();
                // This also checks that what the engines send is recognised as DTLS by the
                // demultiplexer.
                EXPECT_EQ(ClassifyPacket(packet.data(), packet.size()), PacketKind::kDtls);
                e->engine->OnPacket(packet.data(), packet.size());
            }
        }
        ASSERT_TRUE(a_.inbox.empty() && b_.inbox.empty());
    }

    // Advances the fake clock to the next retransmission of either engine and fires it.
    void FireNextTimeout() {
        // INT64_MAX stands for no timer at all. With 200 ms left on one side and none on the
        // other, the clock moves by 200.
        int64_t next = INT64_MAX;
        for (Endpoint* e : {&a_, &b_}) {
            if (auto t = e->engine->TimeUntilRetransmitMs()) next = std::min(next, *t);
        }
        ASSERT_NE(next, INT64_MAX) << "no timer running";
        testing::AdvanceOpenSslFakeTimeMs(next);
        // Both engines are told, though perhaps only one is due; a call before the timer is due
        // must do nothing, as the retransmission test checks.
        for (Endpoint* e : {&a_, &b_}) e->engine->OnRetransmitTimeout();
    }

    static void ExpectConnected(const Endpoint& e) {
        EXPECT_EQ(e.engine->state(), State::kConnected);
    }

    Endpoint a_;
    Endpoint b_;
    // Returns true to lose a datagram; the flag says whether `a_` sent it.
    std::function<bool(bool from_a, const Bytes&)> drop_;
};

TEST_F(DtlsEngineTest, HandshakeWithEitherSideAsClient) {
    for (SSLRole a_role : {SSL_CLIENT, SSL_SERVER}) {
        SCOPED_TRACE(a_role);
        Restart(a_role);
        Pump();
        ExpectConnected(a_);
        ExpectConnected(b_);
        // The whole list is compared, so a repeated or additional state change fails too.
        EXPECT_EQ(a_.states, (std::vector<State>{State::kConnecting, State::kConnected}));
        EXPECT_LE(a_.largest_datagram, static_cast<size_t>(DtlsEngine::kDefaultMtu));
        EXPECT_LE(b_.largest_datagram, static_cast<size_t>(DtlsEngine::kDefaultMtu));

        int version = 0;
        ASSERT_TRUE(a_.engine->GetSslVersionBytes(&version));
        EXPECT_EQ(version, DTLS1_2_VERSION);
        EXPECT_EQ(a_.engine->GetTlsCipherSuiteName(), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
        EXPECT_EQ(a_.engine->GetSslGroupId(), 29);                  // x25519
        EXPECT_EQ(b_.engine->GetSslPeerSignatureAlgorithm(), 0x0403);  // ecdsa_secp256r1_sha256

        // Both sides export the same DTLS-SRTP keying material.
        int suite = 0;
        ASSERT_TRUE(a_.engine->GetSrtpCryptoSuite(&suite));
        // The size depends on the negotiated suite, so the suite has to be read first.
        Bytes ka(SrtpKeyingMaterialSize(suite)), kb(ka.size());
        ASSERT_TRUE(a_.engine->ExportKeyingMaterial(kDtlsSrtpExporterLabel, ka.data(), ka.size()));
        ASSERT_TRUE(b_.engine->ExportKeyingMaterial(kDtlsSrtpExporterLabel, kb.data(), kb.size()));
        EXPECT_EQ(ka, kb);
        // Both buffers start as zeros, so the equality above would also hold if neither export
        // wrote a byte.
        EXPECT_NE(ka, Bytes(ka.size(), 0));

        // Application data flows both ways.
        const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(a_.engine->SendApplicationData(hello.data(), hello.size()), 5);
        // Large, but it has to arrive as one piece: `received` gets one entry per callback and is
        // compared with a single entry.
        const Bytes big(1100, 0x5a);
        EXPECT_EQ(b_.engine->SendApplicationData(big.data(), big.size()), 1100);
        Pump();
        EXPECT_EQ(b_.received, std::vector<Bytes>{hello});
        EXPECT_EQ(a_.received, std::vector<Bytes>{big});
    }
}

// Each row gives the options of both sides and the profile they should agree on. GCM wins when
// both offer it, otherwise the common SHA1_80 profile is used, and with no overlap there is none.
TEST_F(DtlsEngineTest, NegotiatesSrtpProfileInPreferenceOrder) {
    CryptoOptions no_gcm;
    CryptoOptions gcm_only = GcmOptions();
    gcm_only.srtp.enable_aes128_sha1_80_crypto_cipher = false;
    CryptoOptions none;
    none.srtp.enable_aes128_sha1_80_crypto_cipher = false;
    struct Case {
        CryptoOptions client, server;
        int expected;  // kSrtpInvalidCryptoSuite: none agreed
    };
    const Case cases[] = {
        {GcmOptions(), GcmOptions(), kSrtpAeadAes256Gcm},
        {GcmOptions(), no_gcm, kSrtpAes128CmSha1_80},
        {no_gcm, GcmOptions(), kSrtpAes128CmSha1_80},
        {gcm_only, GcmOptions(), kSrtpAeadAes256Gcm},
        {gcm_only, no_gcm, kSrtpInvalidCryptoSuite},
        {none, GcmOptions(), kSrtpInvalidCryptoSuite},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        a_ = Endpoint();
        b_ = Endpoint();
        Create(SSL_CLIENT, cases[i].client, cases[i].server);
        SetFingerprint(a_, b_);
        SetFingerprint(b_, a_);
        StartBoth();
        Pump();
        // The handshake is expected to complete even in the rows where no SRTP profile is agreed.
        ExpectConnected(a_);
        ExpectConnected(b_);
        // The return values are ignored below. Presetting the invalid suite makes a call that
        // reports nothing count as no agreement.
        int client_suite = kSrtpInvalidCryptoSuite, server_suite = kSrtpInvalidCryptoSuite;
        a_.engine->GetSrtpCryptoSuite(&client_suite);
        b_.engine->GetSrtpCryptoSuite(&server_suite);
        EXPECT_EQ(client_suite, cases[i].expected);
        EXPECT_EQ(server_suite, cases[i].expected);
    }
}

TEST_F(DtlsEngineTest, WrongFingerprintFailsAndNeverConnects) {
    // The wrong fingerprint is known before the handshake (checked during it) or only after it.
    for (bool before : {true, false}) {
        for (SSLRole checker_role : {SSL_CLIENT, SSL_SERVER}) {
            SCOPED_TRACE(std::to_string(before) + " " + std::to_string(checker_role));
            a_ = Endpoint();
            b_ = Endpoint();
            // `a_` is the side that checks a wrong fingerprint, in either role. `b_` is given the
            // right one, so any failure comes from the check in `a_`.
            Create(checker_role);
            SetFingerprint(b_, a_);
            // A real digest of another certificate has the right form and length, so only the
            // comparison can refuse it.
            auto stranger = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
            auto wrong = SSLFingerprint::Create(kDigestSha256, *stranger);
            if (before) {
                ASSERT_TRUE(a_.engine->SetRemoteFingerprint(wrong->algorithm, wrong->digest.data(),
                                                            wrong->digest.size()));
            }
            StartBoth();
            Pump();
            const Bytes data = {1, 2, 3};
            // The result is ignored because `b_` may or may not have connected, depending on the
            // case. Whatever gets through must not reach the application on the side of `a_`.
            b_.engine->SendApplicationData(data.data(), data.size());
            Pump();
            if (!before) {
                // True only means that the fingerprint is usable. The mismatch shows up as the
                // kFailed state checked next.
                ASSERT_TRUE(a_.engine->SetRemoteFingerprint(wrong->algorithm, wrong->digest.data(),
                                                            wrong->digest.size()));
            }
            EXPECT_EQ(a_.engine->state(), State::kFailed);
            // Looks through the history as well, so a brief passage through kConnected before the
            // failure would be caught.
            EXPECT_EQ(std::count(a_.states.begin(), a_.states.end(), State::kConnected), 0);
            EXPECT_TRUE(a_.received.empty());
            Bytes key(SrtpKeyingMaterialSize(kSrtpAeadAes256Gcm));
            EXPECT_FALSE(a_.engine->ExportKeyingMaterial(kDtlsSrtpExporterLabel, key.data(),
                                                         key.size()));
        }
    }
}

// Finishing the handshake is not enough to connect: until a fingerprint is set, the engine stays
// in kConnecting, delivers no data, refuses to send and reports no SRTP suite.
TEST_F(DtlsEngineTest, WithoutRemoteFingerprintNeverConnects) {
    Create(SSL_SERVER);
    SetFingerprint(b_, a_);
    StartBoth();
    Pump();
    // The handshake itself is over for the peer, but this side has judged nobody.
    ExpectConnected(b_);
    EXPECT_EQ(a_.engine->state(), State::kConnecting);
    const Bytes data = {1, 2, 3};
    ASSERT_EQ(b_.engine->SendApplicationData(data.data(), data.size()), 3);
    Pump();
    EXPECT_TRUE(a_.received.empty());
    EXPECT_EQ(a_.engine->SendApplicationData(data.data(), data.size()), -1);
    int suite = 0;
    EXPECT_FALSE(a_.engine->GetSrtpCryptoSuite(&suite));

    // The right fingerprint arriving late accepts the peer.
    SetFingerprint(a_, b_);
    // No packet is delivered in between, so setting the fingerprint must itself complete the
    // connection.
    ExpectConnected(a_);
    ASSERT_EQ(b_.engine->SendApplicationData(data.data(), data.size()), 3);
    Pump();
    // One entry and not two: the data that came before the fingerprint was discarded, not kept for
    // later delivery.
    EXPECT_EQ(a_.received, std::vector<Bytes>{data});
}

TEST_F(DtlsEngineTest, RefusesUnusableFingerprints) {
    Create(SSL_CLIENT);
    // One buffer serves all the calls, which pass different lengths. 16 is the true size of an MD5
    // digest, so that call must be refused for its algorithm; 20 is the size of SHA-1, so the
    // sha-256 call must be refused for its length.
    const Bytes digest(32, 1);
    EXPECT_FALSE(a_.engine->SetRemoteFingerprint("md5", digest.data(), 16));
    EXPECT_FALSE(a_.engine->SetRemoteFingerprint("sha-256", digest.data(), 20));
    EXPECT_FALSE(a_.engine->SetRemoteFingerprint("", digest.data(), 0));
    EXPECT_FALSE(a_.engine->has_remote_fingerprint());
}

TEST_F(DtlsEngineTest, RetransmitsLostFlightsOnDoublingTimer) {
    Create(SSL_CLIENT);
    SetFingerprint(a_, b_);
    SetFingerprint(b_, a_);
    int client_flights_to_lose = 2;
    // The lambda only tests whether the counter is above zero and does not lower it; the test body
    // does that by hand. Until it reaches 0, everything `a_` sends is lost.
    drop_ = [&](bool from_a, const Bytes&) { return from_a && client_flights_to_lose > 0; };
    StartBoth();
    client_flights_to_lose = 1;  // the ClientHello is lost
    EXPECT_EQ(a_.datagrams_sent, 1u);
    ASSERT_EQ(a_.engine->TimeUntilRetransmitMs(), 100);
    // Nothing has reached the server, so it has sent no flight and has nothing to repeat.
    EXPECT_EQ(b_.engine->TimeUntilRetransmitMs(), std::nullopt);

    // Nothing happens before the timer is due (OpenSSL counts the last 15 ms as due).
    testing::AdvanceOpenSslFakeTimeMs(80);
    a_.engine->OnRetransmitTimeout();
    EXPECT_EQ(a_.datagrams_sent, 1u);

    // 80 + 20 reaches the full 100 ms, so the ClientHello goes out a second time and the next wait
    // doubles to 200.
    testing::AdvanceOpenSslFakeTimeMs(20);
    a_.engine->OnRetransmitTimeout();  // lost again
    client_flights_to_lose = 0;
    EXPECT_EQ(a_.datagrams_sent, 2u);
    ASSERT_EQ(a_.engine->TimeUntilRetransmitMs(), 200);

    FireNextTimeout();
    EXPECT_EQ(a_.datagrams_sent, 3u);
    // The ClientHello is through; the client's next flight starts its timer afresh.
    for (Endpoint* e : {&b_, &a_}) {
        // Each side empties its inbox once, the server first: it answers the ClientHello, then the
        // client answers that. Pump would run on to the end of the handshake, and the client's
        // fresh timer could not be observed.
        while (!e->inbox.empty()) {
            const Bytes packet = std::move(e->inbox.front());
            e->inbox.pop_front();
            e->engine->OnPacket(packet.data(), packet.size());
        }
    }
    EXPECT_GT(a_.datagrams_sent, 3u);
    // Back to 100 and not 400: progress resets the doubling.
    EXPECT_EQ(a_.engine->TimeUntilRetransmitMs(), 100);
    Pump();
    ExpectConnected(a_);
    ExpectConnected(b_);
}

TEST_F(DtlsEngineTest, RetransmissionTimerDoublesUpToAMinute) {
    Create(SSL_CLIENT);
    SetFingerprint(a_, b_);
    drop_ = [](bool, const Bytes&) { return true; };  // the peer never answers
    ASSERT_TRUE(a_.engine->Start());
    std::vector<int64_t> timers;
    // Stops after 20 timeouts, or earlier if the engine gives up and leaves kConnecting.
    for (int i = 0; i < 20 && a_.engine->state() == State::kConnecting; ++i) {
        const std::optional<int64_t> next = a_.engine->TimeUntilRetransmitMs();
        ASSERT_TRUE(next);
        timers.push_back(*next);
        testing::AdvanceOpenSslFakeTimeMs(*next);
        a_.engine->OnRetransmitTimeout();
    }
    // Twelve values are needed to see the limit hold and not just be reached: the entries at 10
    // and 11 are both capped.
    ASSERT_GE(timers.size(), 12u);
    for (size_t i = 0; i < timers.size(); ++i) {
        // At i = 9 the wait is 100 << 9 = 51200 ms; at i = 10 it would be 102400 and is held at
        // 60000.
        EXPECT_EQ(timers[i], std::min<int64_t>(100 << i, 60000)) << i;
    }
}

TEST_F(DtlsEngineTest, LostFinalFlightIsRecovered) {
    Create(SSL_CLIENT);
    SetFingerprint(a_, b_);
    SetFingerprint(b_, a_);
    // The server's last flight (it starts with a ChangeCipherSpec record) is lost once; the
    // client's retransmission must make the server send it again.
    constexpr uint8_t kChangeCipherSpec = 20;
    int lost = 0;
    drop_ = [&](bool from_a, const Bytes& packet) {
        // The first byte of a datagram is the type of its first record. Only the first match is
        // dropped, so the repeated flight gets through.
        if (from_a || packet[0] != kChangeCipherSpec || lost > 0) return false;
        ++lost;
        return true;
    };
    StartBoth();
    Pump();
    ExpectConnected(b_);
    // The queues are empty but the two sides disagree: the server has finished while the client
    // still waits for the lost flight. Only a timeout can get it moving again.
    EXPECT_EQ(a_.engine->state(), State::kConnecting);
    EXPECT_EQ(lost, 1);
    for (int i = 0; i < 5 && a_.engine->state() != State::kConnected; ++i) {
        FireNextTimeout();
        Pump();
    }
    ExpectConnected(a_);
}

TEST_F(DtlsEngineTest, CloseAlertClosesPeer) {
    Create(SSL_CLIENT);
    SetFingerprint(a_, b_);
    SetFingerprint(b_, a_);
    StartBoth();
    Pump();
    a_.engine->Close();
    EXPECT_EQ(a_.engine->state(), State::kClosed);
    // Close has queued the alert for the peer, which learns of it only when the datagram is
    // delivered.
    Pump();
    EXPECT_EQ(b_.engine->state(), State::kClosed);
    const Bytes data = {1};
    EXPECT_EQ(a_.engine->SendApplicationData(data.data(), data.size()), -1);
}

// Datagrams anyone on the path can forge without a key. OpenSSL 3.0 ends the session on several
// of them (a record shorter than the GCM nonce and tag, a protected ChangeCipherSpec, plaintext
// application data during the handshake, a malformed alert or handshake fragment), so none of
// them may reach it.
struct Forged {
    const char* name;
    Bytes datagram;
    // A plaintext alert may end a handshake: it is forged only once that is over.
    bool after_connect_only = false;
};

std::vector<Forged> ForgedDatagrams(bool to_client) {
    // Builds a DTLS 1.2 record: a 13-byte header of type, version, epoch, six-byte sequence number
    // (9 here) and body length, then the body. A 40-byte body makes a 53-byte datagram. Epoch 0 is
    // plaintext and epoch 1 is under the negotiated keys.
    auto record = [](uint8_t type, uint16_t epoch, Bytes body) {
        const uint8_t header[] = {type, 0xfe, 0xfd, uint8_t(epoch >> 8), uint8_t(epoch), 0, 0, 0,
                                  0, 0, 9, uint8_t(body.size() >> 8), uint8_t(body.size())};
        body.insert(body.begin(), std::begin(header), std::end(header));
        return body;
    };
    // A ClientHello to the client, a ServerHello to the server.
    const uint8_t own_hello = to_client ? 1 : 2;
    // A complete handshake message: type, length 4, message number 0, fragment offset 0 and
    // fragment length 4 take 12 bytes, followed by four bytes of body.
    const Bytes hello_fragment = {own_hello, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 3, 3, 3, 3};
    Bytes cut_short = record(23, 1, Bytes(40, 7));
    // The header still promises 40 bytes, but only 30 - 13 = 17 of them remain.
    cut_short.resize(30);
    // With GCM a protected record carries an 8-byte nonce and a 16-byte tag, so 23 bytes is one
    // short of the smallest. In the oversized fragment the length field reads 0x070707 = 460551,
    // while only 8 bytes follow the handshake header.
    return {
        {"1-byte application data", record(23, 1, Bytes(1, 7))},
        {"16-byte application data", record(23, 1, Bytes(16, 7))},
        {"23-byte application data", record(23, 1, Bytes(23, 7))},
        // Long enough to be genuine: they fail authentication and are dropped as such.
        {"40-byte application data", record(23, 1, Bytes(40, 7))},
        {"40-byte protected alert", record(21, 1, Bytes(40, 7))},
        {"40-byte protected handshake", record(22, 1, Bytes(40, 7))},
        {"2-byte protected alert", record(21, 1, {2, 40})},
        {"10-byte protected handshake", record(22, 1, Bytes(10, 7))},
        {"protected ChangeCipherSpec", record(20, 1, Bytes(30, 7))},
        {"plaintext application data", record(23, 0, Bytes(30, 7))},
        {"alert of unknown description", record(21, 0, {1, 8})},
        {"plaintext alert after connect", record(21, 0, {2, 40}), true},
        {"handshake fragment past its record", record(22, 0, Bytes(20, 7))},
        {"hello to the side that sends it", record(22, 0, hello_fragment)},
        {"epoch 2", record(23, 2, Bytes(40, 7))},
        {"record past the datagram", cut_short},
        {"record header alone", {22, 0xfe, 0xfd}},
    };
}

TEST_F(DtlsEngineTest, ForgedDatagramsNeverEndTheSession) {
    const Bytes ping = {'p', 'i', 'n', 'g'};
    // Delivered to either side before its first datagram, between any two steps of the
    // handshake, and after connect.
    for (bool to_client : {true, false}) {
        for (const auto& [name, forged, after_connect_only] : ForgedDatagrams(to_client)) {
            // Each pass runs a fresh handshake and forges one step later than the pass before. If
            // a handshake takes n rounds, steps 0 to n - 1 fall inside it and step n comes after
            // it, which ends the loop. Starting at 1000, beyond the 100 rounds allowed below, goes
            // straight to the case after connect.
            for (int inject_at = after_connect_only ? 1000 : 0;; ++inject_at) {
                SCOPED_TRACE(std::string(name) + (to_client ? " to the client" : " to the server") +
                             " at step " + std::to_string(inject_at));
                Restart(SSL_CLIENT);
                Endpoint& target = to_client ? a_ : b_;
                int step = 0;
                bool injected = false;
                for (int i = 0; i < 100 && (!a_.inbox.empty() || !b_.inbox.empty()); ++i) {
                    if (step++ == inject_at) {
                        // Put at the front, so the forged datagram is processed before the genuine
                        // ones already waiting.
                        target.inbox.push_front(forged);
                        injected = true;
                    }
                    for (Endpoint* e : {&a_, &b_}) {
                        if (e->inbox.empty()) continue;
                        Bytes packet = std::move(e->inbox.front());
                        e->inbox.pop_front();
                        e->engine->OnPacket(packet.data(), packet.size());
                    }
                }
                // The handshake ended before the chosen step, so the datagram now meets an
                // established session.
                if (!injected) target.engine->OnPacket(forged.data(), forged.size());
                Pump();
                // An exact history shows that neither side failed, closed or connected twice
                // because of the forged datagram.
                EXPECT_EQ(a_.states, (std::vector<State>{State::kConnecting, State::kConnected}));
                EXPECT_EQ(b_.states, (std::vector<State>{State::kConnecting, State::kConnected}));
                EXPECT_EQ(a_.engine->SendApplicationData(ping.data(), ping.size()), 4);
                EXPECT_EQ(b_.engine->SendApplicationData(ping.data(), ping.size()), 4);
                Pump();
                // Only the ping may arrive. Anything else in the list would be forged data passed
                // to the application.
                EXPECT_EQ(a_.received, std::vector<Bytes>{ping});
                EXPECT_EQ(b_.received, std::vector<Bytes>{ping});
                if (!injected) break;
            }
        }
    }
}

// SSLIdentity::Create makes only P-256 keys, so the RSA pair is read from fixture files. If they
// cannot be read or do not match, the result is null and the test's first assertion stops it.
std::unique_ptr<SSLIdentity> RsaIdentity() {
    auto read = [](const char* name) {
        std::ifstream in(std::string(KIT_DTLS_FIXTURES) + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return SSLIdentity::CreateFromPem(read("rsa_key.pem"), read("rsa_cert.pem"));
}

TEST(DtlsEngineAgainstOpenSslTest, ReportsTheAgreedGroupAndThePeersSignatureScheme) {
    const auto ecdsa = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    const auto rsa = RsaIdentity();
    ASSERT_TRUE(rsa);
    // The expected values are TLS registry codes: group 23 is P-256, 24 is P-384 and 29 is X25519.
    // Signature 0x0503, for example, is ECDSA with SHA-384.
    struct Case {
        SSLRole engine_role;
        const SSLIdentity* peer_identity;
        const char* ciphers;
        const char* groups;
        const char* sigalgs;
        uint16_t group;      // TLS NamedGroup
        uint16_t signature;  // TLS SignatureScheme
    };
    // The suite names the key type of the server's certificate. An engine acting as server has an
    // ECDSA certificate, so kEcdsaGcm applies even when the client presents an RSA one; kRsaGcm is
    // for RSA peers that act as server.
    const char* kEcdsaGcm = "ECDHE-ECDSA-AES128-GCM-SHA256";
    const char* kRsaGcm = "ECDHE-RSA-AES128-GCM-SHA256";
    // As a server the engine reads the client's CertificateVerify, as a client the server's key
    // exchange. A client must offer P-256 and ECDSA for the engine's certificate to be usable.
    const Case cases[] = {
        {SSL_SERVER, ecdsa.get(), kEcdsaGcm, "P-256", "ECDSA+SHA256", 23, 0x0403},
        {SSL_SERVER, ecdsa.get(), kEcdsaGcm, "P-384:P-256", "ECDSA+SHA256", 24, 0x0403},
        {SSL_SERVER, ecdsa.get(), kEcdsaGcm, "P-256", "ECDSA+SHA384", 23, 0x0503},
        {SSL_SERVER, rsa.get(), kEcdsaGcm, "X25519:P-256", "rsa_pss_rsae_sha384:ECDSA+SHA256", 29,
         0x0805},
        {SSL_CLIENT, ecdsa.get(), kEcdsaGcm, "P-256", "ECDSA+SHA512", 23, 0x0603},
        {SSL_CLIENT, rsa.get(), kRsaGcm, "X25519", "RSA+SHA256", 29, 0x0401},
        {SSL_CLIENT, rsa.get(), kRsaGcm, "P-384", "rsa_pss_rsae_sha256", 24, 0x0804},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine_role == SSL_CLIENT ? "client " : "server ") + c.groups +
                     " " + c.sigalgs);
        testing::OpenSslDtlsPeer::Config config;
        config.identity = c.peer_identity;
        config.client = c.engine_role == SSL_SERVER;
        config.ciphers = c.ciphers;
        config.groups = c.groups;
        config.sigalgs = c.sigalgs;
        testing::OpenSslDtlsPeer peer(config);
        ASSERT_TRUE(peer.ok());
        const auto identity = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
        DtlsEngine::Callbacks callbacks;
        // The callback refers to `peer`, which is declared before the engine and so is destroyed
        // after it.
        callbacks.send_packet = [&peer](const uint8_t* data, size_t size) {
            peer.Receive(Bytes(data, data + size));
        };
        DtlsEngine engine(*identity, c.engine_role, GcmOptions(), std::move(callbacks));
        const auto fingerprint = SSLFingerprint::Create(kDigestSha256, *c.peer_identity);
        ASSERT_TRUE(engine.SetRemoteFingerprint(fingerprint->algorithm,
                                                fingerprint->digest.data(),
                                                fingerprint->digest.size()));
        ASSERT_TRUE(engine.Start());
        // Zero means that no group has been agreed yet.
        EXPECT_EQ(engine.GetSslGroupId(), 0);
        // The peer takes a step, and whatever it produced goes to the engine as one packet. The
        // bound turns a stalled handshake into a failed assertion.
        for (int i = 0; i < 10 && engine.state() != State::kConnected; ++i) {
            peer.Handshake();
            const Bytes flight = peer.TakeOutput();
            if (!flight.empty()) engine.OnPacket(flight.data(), flight.size());
        }
        ASSERT_EQ(engine.state(), State::kConnected);
        EXPECT_EQ(engine.GetSslGroupId(), c.group);
        EXPECT_EQ(engine.GetSslPeerSignatureAlgorithm(), c.signature);
    }
}

// Checks each range at both ends and just outside: 0 to 3 is STUN, 20 to 63 DTLS and 128 to 191
// RTP or RTCP. A single byte must be enough to decide.
TEST(PacketDemuxTest, ClassifiesByFirstByte) {
    const std::pair<uint8_t, PacketKind> cases[] = {
        {0, PacketKind::kStun},        {3, PacketKind::kStun},   {4, PacketKind::kOther},
        {19, PacketKind::kOther},      {20, PacketKind::kDtls},  {63, PacketKind::kDtls},
        {64, PacketKind::kOther},      {127, PacketKind::kOther}, {128, PacketKind::kRtpOrRtcp},
        {191, PacketKind::kRtpOrRtcp}, {192, PacketKind::kOther}, {255, PacketKind::kOther},
    };
    for (const auto& [first, kind] : cases) {
        EXPECT_EQ(ClassifyPacket(&first, 1), kind) << int(first);
    }
    // An empty datagram has no first byte, so the size must be tested before the pointer is read.
    EXPECT_EQ(ClassifyPacket(nullptr, 0), PacketKind::kOther);
}

}  // namespace
}  // namespace webrtc
