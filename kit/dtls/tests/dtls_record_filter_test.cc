/*
 * These tests build DTLS records byte by byte, run them through `FilterDtlsRecords`, and compare
 * both the number of dropped records and the bytes left over. The helpers nest: a handshake
 * fragment goes into a record, and records are concatenated into a datagram, so a test can damage
 * exactly one layer. What the filter accepts depends on a `DtlsReadContext`, which holds the
 * peer's role, whether the handshake is over and the shape of protected records. The last test
 * swaps the handmade bytes for real OpenSSL peers, taking the context from the receiver before
 * each delivery.
 */
#include "kit/dtls/dtls_record_filter.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "kit/dtls/ssl_identity.h"
#include "kit/dtls/tests/openssl_dtls_peer.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// The header is 13 bytes: type, version, epoch, a six-byte sequence number (5 here) and the body
// length. `Record(kAppData, 1, Filler(24))` therefore gives 37 bytes ending its header in 0, 24.
// The length field has 16 bits, so a body must stay below 65536 bytes for the header to be true.
Bytes Record(uint8_t type, uint16_t epoch, const Bytes& body, uint16_t version = 0xfefd) {
    Bytes record = {type, uint8_t(version >> 8), uint8_t(version), uint8_t(epoch >> 8),
                    uint8_t(epoch), 0, 0, 0, 0, 0, 5, uint8_t(body.size() >> 8),
                    uint8_t(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

Bytes Filler(size_t size) { return Bytes(size, 0x5a); }

// One handshake fragment: type, message length, message_seq 0, offset, fragment.
Bytes Fragment(uint8_t type, uint32_t length, uint32_t offset, size_t fragment_size) {
    // Nothing checks `offset + fragment_size` against `length`, which lets a test describe an
    // impossible fragment: 100, 70, 40 claims bytes 70 to 110 of a 100-byte message.
    Bytes fragment = {type,
                      uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0, 0,
                      uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset),
                      uint8_t(fragment_size >> 16), uint8_t(fragment_size >> 8),
                      uint8_t(fragment_size)};
    fragment.resize(fragment.size() + fragment_size, 0x33);
    return fragment;
}

// Length fields inside the bytes stay as they were, so what matters is where this is applied.
// Around a fragment, the fragment overstates its size while the record is consistent; around a
// record, the record overruns the datagram. The argument must not be empty, because `pop_back` on
// an empty vector is undefined.
Bytes WithoutLastByte(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The explicit nonce and the tag add up to 8 + 16 = 24 bytes, which is why the table below tests
// bodies of 24 and 23 bytes.
constexpr ProtectedRecordShape kGcm{8, 16, 0};
constexpr uint8_t kCcs = 20, kAlert = 21, kHandshake = 22, kAppData = 23;
constexpr uint8_t kServerHello = 2, kClientHello = 1;

TEST(DtlsRecordFilterTest, KeepsOnlyRecordsThatCanBeGenuine) {
    DtlsReadContext handshaking;  // a client that knows the suite
    handshaking.peer_is_server = true;
    handshaking.protected_shape = kGcm;
    // A copy of the handshaking client with no suite chosen yet: without a shape the filter has no
    // way to judge a protected record, and the table expects it to be dropped.
    DtlsReadContext hello_pending = handshaking;
    hello_pending.protected_shape.reset();
    DtlsReadContext connected = handshaking;
    connected.handshake_done = true;

    const Bytes fatal_alert = {2, 40};
    struct Case {
        const char* name;
        DtlsReadContext context;
        Bytes datagram;
        bool kept;
    };
    // Many dropped rows differ from a kept one in a single property, so a failure points at one
    // rule. Limits are probed right at the edge: a fragment at offset 60 with 40 bytes ends
    // exactly at its length of 100 and is kept, while offset 70 reaches 110 and is not. The
    // overlong record has 16384 + 2049 bytes, one more than the 2048 bytes of expansion TLS 1.2
    // allows. Version 0xfeff passes for a plaintext handshake record but not for a protected one.
    const Case cases[] = {
        {"shortest GCM record", connected, Record(kAppData, 1, Filler(24)), true},
        {"GCM record without room for nonce and tag", connected, Record(kAppData, 1, Filler(23)),
         false},
        {"short protected alert", connected, Record(kAlert, 1, Filler(2)), false},
        {"short protected handshake", handshaking, Record(kHandshake, 1, Filler(10)), false},
        {"empty protected record", connected, Record(kAppData, 1, {}), false},
        {"protected Finished", handshaking, Record(kHandshake, 1, Filler(40)), true},
        {"protected record before the suite is known", hello_pending,
         Record(kHandshake, 1, Filler(40)), false},
        {"protected ChangeCipherSpec", connected, Record(kCcs, 1, Filler(24)), false},
        {"protected record of an old version", connected,
         Record(kAppData, 1, Filler(40), 0xfeff), false},
        {"protected record too long", connected, Record(kAppData, 1, Filler(16384 + 2049)),
         false},
        {"epoch 2", connected, Record(kAppData, 2, Filler(40)), false},
        {"epoch 0xffff", handshaking, Record(kAlert, 0xffff, fatal_alert), false},
        {"plaintext alert during the handshake", handshaking, Record(kAlert, 0, fatal_alert),
         true},
        {"plaintext alert after the handshake", connected, Record(kAlert, 0, fatal_alert), false},
        {"plaintext alert of unknown level", handshaking, Record(kAlert, 0, {3, 40}), false},
        {"plaintext alert of unknown description", handshaking, Record(kAlert, 0, {2, 8}), false},
        {"plaintext alert of three bytes", handshaking, Record(kAlert, 0, {2, 40, 0}), false},
        {"plaintext application data", handshaking, Record(kAppData, 0, Filler(40)), false},
        {"ChangeCipherSpec", handshaking, Record(kCcs, 0, {1}), true},
        {"ChangeCipherSpec of another value", handshaking, Record(kCcs, 0, {2}), false},
        {"ChangeCipherSpec of two bytes", handshaking, Record(kCcs, 0, {1, 1}), false},
        {"ChangeCipherSpec after the handshake", connected, Record(kCcs, 0, {1}), false},
        {"ServerHello to a client", handshaking,
         Record(kHandshake, 0, Fragment(kServerHello, 40, 0, 40)), true},
        {"ClientHello to a client", handshaking,
         Record(kHandshake, 0, Fragment(kClientHello, 40, 0, 40)), false},
        {"two fragments, the second the tail of a message", handshaking,
         Record(kHandshake, 0, Concat({Fragment(14, 0, 0, 0), Fragment(11, 100, 60, 40)})), true},
        {"handshake record of an old version", handshaking,
         Record(kHandshake, 0, Fragment(kServerHello, 40, 0, 40), 0xfeff), true},
        {"handshake record of an unknown version", handshaking,
         Record(kHandshake, 0, Fragment(kServerHello, 40, 0, 40), 0x0303), false},
        {"fragment longer than its record", handshaking,
         Record(kHandshake, 0, WithoutLastByte(Fragment(kServerHello, 40, 0, 40))), false},
        {"fragment past the end of its message", handshaking,
         Record(kHandshake, 0, Fragment(11, 100, 70, 40)), false},
        {"fragment header cut short", handshaking,
         Record(kHandshake, 0, Concat({Fragment(14, 0, 0, 0), Filler(5)})), false},
        {"empty handshake record", handshaking, Record(kHandshake, 0, {}), false},
        {"huge handshake message", handshaking,
         Record(kHandshake, 0, Fragment(11, 0xffffff, 0, 40)), false},
        {"unknown content type", handshaking, Record(24, 0, Filler(40)), false},
        {"record header alone", connected, Bytes{kHandshake, 0xfe, 0xfd}, false},
        {"record header of 12 bytes", connected, WithoutLastByte(Record(kAppData, 1, {})), false},
        {"record longer than the datagram", connected,
         WithoutLastByte(Record(kAppData, 1, Filler(40))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        // Each datagram holds one record or a broken piece of one, so the count is 0 or 1. A
        // header too short to parse also counts as one drop.
        const size_t dropped = FilterDtlsRecords(c.datagram, c.context, out);
        EXPECT_EQ(dropped, c.kept ? 0u : 1u);
        EXPECT_EQ(out, c.kept ? c.datagram : Bytes());
    }
}

TEST(DtlsRecordFilterTest, KeepsTheGoodRecordsOfAMixedDatagram) {
    DtlsReadContext context;
    // The receiver is a server here, so a ClientHello is the right opening message; the same
    // message sent to a client is dropped in the table above.
    context.peer_is_server = false;
    context.protected_shape = kGcm;
    const Bytes hello = Record(kHandshake, 0, Fragment(kClientHello, 60, 0, 60));
    const Bytes finished = Record(kHandshake, 1, Filler(40));
    // Four bytes are too few for the 24 a GCM record needs, but the header's length is true, so
    // the filter can still step over this record and find the next.
    const Bytes forged = Record(kAppData, 1, Filler(4));
    Bytes out;
    EXPECT_EQ(FilterDtlsRecords(Concat({hello, forged, finished}), context, out), 1u);
    EXPECT_EQ(out, Concat({hello, finished}));

    // A record cut short by the end of the datagram goes; what came before it stays.
    out.clear();
    // The last record is one byte short of its stated length, leaving no boundary from which to go
    // on.
    EXPECT_EQ(FilterDtlsRecords(Concat({hello, WithoutLastByte(finished)}), context, out), 1u);
    EXPECT_EQ(out, hello);
}

// What `receiver` knows, as the engine would tell the filter.
DtlsReadContext ContextOf(const testing::OpenSslDtlsPeer& receiver) {
    DtlsReadContext context;
    context.peer_is_server = receiver.client();
    context.handshake_done = receiver.finished();
    // The pending cipher is the suite chosen but perhaps not yet in use. Asking for the current
    // cipher would give the shape too late for the first protected record of the handshake.
    context.protected_shape = ProtectedRecordShapeOf(SSL_get_pending_cipher(receiver.ssl()));
    return context;
}

// Moves what `from` wrote into `to` through the filter, which must keep all of it.
void Send(testing::OpenSslDtlsPeer& from, testing::OpenSslDtlsPeer& to) {
    const Bytes written = from.TakeOutput();
    Bytes kept;
    // The context is taken before `Receive`, so the whole output is judged by what the receiver
    // knew beforehand. This matters for the flight that completes the handshake: it carries a
    // ChangeCipherSpec, which the filter drops once `handshake_done` is set.
    EXPECT_EQ(FilterDtlsRecords(written, ContextOf(to), kept), 0u);
    EXPECT_EQ(kept, written);
    to.Receive(kept);
}

TEST(DtlsRecordFilterTest, KeepsEveryRecordOpenSslWritesUnderEachSuite) {
    // The peers get a raw pointer to this identity, so it is declared outside the loop and
    // outlives them all. Its ECDSA key fits the suites below, which all authenticate with ECDSA.
    const auto identity = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    struct Suite {
        const char* cipher;
        bool etm;
        size_t floor;  // the shortest record body the suite can produce
    };
    // GCM: 8-byte nonce and 16-byte tag; ChaCha20-Poly1305: the tag alone; CBC: the IV, then the
    // MAC and at least one padding byte in whole blocks (with encrypt-then-MAC, one block and then
    // the MAC, which is longer, and the filter cannot tell which of the two the peers agreed).
    const Suite suites[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true, 24},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", true, 24},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true, 16},
        {"ECDHE-ECDSA-AES128-SHA", false, 16 + 32},
        {"ECDHE-ECDSA-AES128-SHA", true, 16 + 32},
        {"ECDHE-ECDSA-AES256-SHA", false, 16 + 32},
        {"ECDHE-ECDSA-AES256-SHA", true, 16 + 32},
    };
    for (const Suite& suite : suites) {
        SCOPED_TRACE(std::string(suite.cipher) + (suite.etm ? " encrypt-then-MAC" : ""));
        testing::OpenSslDtlsPeer::Config config;
        config.identity = identity.get();
        config.ciphers = suite.cipher;
        config.encrypt_then_mac = suite.etm;
        testing::OpenSslDtlsPeer client(config);
        // Both peers share one config, so the role may change only after the client has been
        // built.
        config.client = false;
        testing::OpenSslDtlsPeer server(config);
        ASSERT_TRUE(client.ok() && server.ok());
        // The cap of ten rounds turns a stalled handshake into a failed assertion below instead of
        // an endless loop.
        for (int i = 0; i < 10 && !(client.finished() && server.finished()); ++i) {
            client.Handshake();
            Send(client, server);
            server.Handshake();
            Send(server, client);
        }
        ASSERT_TRUE(client.finished() && server.finished());
        const auto shape = ProtectedRecordShapeOf(SSL_get_current_cipher(client.ssl()));
        ASSERT_TRUE(shape);

        // Every record of every size passes (SendTo checks) and decrypts.
        for (int size = 1; size <= 80; ++size) {
            const Bytes message(static_cast<size_t>(size), static_cast<uint8_t>(size));
            ASSERT_EQ(SSL_write(client.ssl(), message.data(), size), size);
            Send(client, server);
            // The spare byte lets `SSL_read` return more than `size` if extra data arrived, which
            // the exact comparison would catch. It is trimmed off before the contents are
            // compared.
            Bytes read(message.size() + 1);
            ASSERT_EQ(SSL_read(server.ssl(), read.data(), size + 1), size);
            read.resize(message.size());
            EXPECT_EQ(read, message);
        }
        // For the CBC suites, a 20-byte SHA-1 MAC and one padding byte make 21, rounded up to 32,
        // plus the 16-byte IV: 48. With encrypt-then-MAC the minimum is 16 + 16 + 20 = 52, yet 48
        // must still pass there. Together with the loop below, this pins the floor exactly.
        EXPECT_TRUE(IsPlausibleProtectedLength(*shape, suite.floor));
        for (size_t length = 0; length < suite.floor; ++length) {
            EXPECT_FALSE(IsPlausibleProtectedLength(*shape, length)) << length;
        }
    }
    // OpenSSL keeps its error queue per thread, so entries left here could be mistaken for the
    // failure of a later call on the same thread.
    ERR_clear_error();
}

}  // namespace
}  // namespace webrtc
