/*
 * Checks SrtpSession and the splitting of exported keying material, first against fixture vectors
 * and then against hand-made input. Each vector keys four one-way sessions through Pair, and a
 * packet travels through one side's Protect call and the other side's Unprotect call. Both calls
 * rewrite the buffer they are given, so a test that needs the same bytes again keeps a copy.
 * Sessions hold replay state, which makes the order of the calls within a test matter.
 */
#include "kit/dtls/srtp_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kit/dtls/srtp_key_material.h"
#include "kit/dtls/srtp_suites.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0aff" gives {0x0a, 0xff}. The bound i + 1 < size drops an odd
// digit at the end, and std::stoi throws on a pair that does not start as a number.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One record of the fixture file. LoadVectors fills it by position, so the order of the fields
// here must stay the order of the initializer there.
struct Vector {
    int suite;
    Bytes material, rtp, srtp, rtcp, srtcp;
};

// A file that cannot be opened gives an empty list, not an error. The count check in the first
// test is what turns that into a failure.
std::vector<Vector> LoadVectors() {
    std::ifstream in(std::string(KIT_DTLS_FIXTURES) + "/srtp_vectors.txt");
    std::vector<Vector> vectors;
    std::string suite, material, rtp, srtp, rtcp, srtcp;
    // Fields are split on any whitespace, and a record with fewer than six fields at the end of
    // the file is dropped. The suite is read as decimal, the other five as hex.
    while (in >> suite >> material >> rtp >> srtp >> rtcp >> srtcp) {
        vectors.push_back({std::stoi(suite), FromHex(material), FromHex(rtp), FromHex(srtp),
                           FromHex(rtcp), FromHex(srtcp)});
    }
    return vectors;
}

// Client and server sessions keyed from the same exported material, as both ends of a call.
struct Pair {
    // One session per direction: what client_send protects only server_receive can open, and
    // likewise for server_send and client_receive.
    SrtpSession client_send, server_receive, server_send, client_receive;

    // Splits the same material once per role, so the client's send key comes out equal to the
    // server's receive key. The chain stops at the first refusal, which leaves the later sessions
    // without keys.
    bool Init(int suite, const Bytes& material) {
        Bytes client_tx, client_rx, server_tx, server_rx;
        return SplitSrtpKeyingMaterial(suite, SSL_CLIENT, material, &client_tx, &client_rx) &&
               SplitSrtpKeyingMaterial(suite, SSL_SERVER, material, &server_tx, &server_rx) &&
               client_send.SetSend(suite, client_tx.data(), client_tx.size()) &&
               client_receive.SetReceive(suite, client_rx.data(), client_rx.size()) &&
               server_send.SetSend(suite, server_tx.data(), server_tx.size()) &&
               server_receive.SetReceive(suite, server_rx.data(), server_rx.size());
    }
};

TEST(SrtpSessionTest, MatchesIndependentVectorsForEverySuite) {
    const auto vectors = LoadVectors();
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.suite);
        Pair pair;
        ASSERT_TRUE(pair.Init(v.suite, v.material));
        Bytes packet = v.rtp;
        // Encrypts in place and lengthens the vector by the tag; the same buffer then goes
        // straight to the receiver, which must restore the original bytes and length.
        ASSERT_TRUE(pair.client_send.ProtectRtp(packet));
        EXPECT_EQ(packet, v.srtp);
        ASSERT_TRUE(pair.server_receive.UnprotectRtp(packet));
        EXPECT_EQ(packet, v.rtp);

        packet = v.rtcp;
        ASSERT_TRUE(pair.client_send.ProtectRtcp(packet));
        EXPECT_EQ(packet, v.srtcp);
        ASSERT_TRUE(pair.server_receive.UnprotectRtcp(packet));
        EXPECT_EQ(packet, v.rtcp);

        // The client cannot read its own direction: the server's keys are different.
        packet = v.srtp;
        EXPECT_FALSE(pair.client_receive.UnprotectRtp(packet));
    }
}

TEST(SrtpSessionTest, RejectsTamperedAndReplayedPackets) {
    for (const auto& v : LoadVectors()) {
        SCOPED_TRACE(v.suite);
        Pair pair;
        ASSERT_TRUE(pair.Init(v.suite, v.material));
        Bytes packet = v.rtp;
        ASSERT_TRUE(pair.server_send.ProtectRtp(packet));
        // Kept aside because a successful UnprotectRtp overwrites its argument, and the genuine
        // packet is needed twice more below.
        const Bytes protected_packet = packet;

        // Any flipped bit in header, payload or tag fails authentication.
        for (size_t at : {size_t{1}, size_t{9}, size_t{20}, protected_packet.size() - 1}) {
            // A fresh copy each time, so that exactly one bit is wrong. Bytes 1 and 9 lie in the
            // 12-byte fixed RTP header, 9 within the SSRC, and the last byte belongs to the tag.
            Bytes tampered = protected_packet;
            tampered[at] ^= 0x01;
            EXPECT_FALSE(pair.client_receive.UnprotectRtp(tampered)) << at;
        }
        // Eleven bytes are one short of the fixed RTP header, so the packet must be refused on
        // length alone.
        Bytes truncated(protected_packet.begin(), protected_packet.begin() + 11);
        EXPECT_FALSE(pair.client_receive.UnprotectRtp(truncated));

        packet = protected_packet;
        // Passing here also shows that the failed attempts above did not mark this sequence number
        // as seen.
        ASSERT_TRUE(pair.client_receive.UnprotectRtp(packet));
        packet = protected_packet;
        EXPECT_FALSE(pair.client_receive.UnprotectRtp(packet)) << "replay accepted";
    }
}

TEST(SrtpSessionTest, RefusesWrongKeysAndInactiveUse) {
    SrtpSession session;
    // A first byte of 0x80 reads as RTP version 2 with no padding, extension or CSRCs, so the
    // buffer has a plausible header.
    Bytes packet(40, 0x80);
    EXPECT_FALSE(session.active());
    EXPECT_FALSE(session.ProtectRtp(packet));
    EXPECT_FALSE(session.UnprotectRtcp(packet));
    // Long enough for the largest request below; the length argument, not the buffer, decides
    // whether a key fits its suite.
    const Bytes key(44, 7);
    EXPECT_FALSE(session.SetSend(kSrtpAeadAes128Gcm, key.data(), 30));   // needs 28
    EXPECT_FALSE(session.SetSend(kSrtpAes128CmSha1_80, key.data(), 28)); // needs 30
    EXPECT_FALSE(session.SetSend(0x0002, key.data(), 30));               // not offered
    // 44 is a 32-byte key and a 12-byte salt. The three refusals before it must not stop the
    // session from being keyed now.
    EXPECT_TRUE(session.SetSend(kSrtpAeadAes256Gcm, key.data(), 44));
    EXPECT_TRUE(session.active());
    // No room for the tag.
    size_t size = 40;
    // The capacity equals the packet size, 40 of 40 bytes, so protecting must fail, not write past
    // the end.
    EXPECT_FALSE(session.ProtectRtp(packet.data(), &size, packet.size()));
}

TEST(SrtpKeyMaterialTest, SplitsRfc5764Layout) {
    // 16-byte keys and 12-byte salts: client key, server key, client salt, server salt.
    Bytes material(56);
    // Each byte holds its own offset, so a slice taken from the wrong place shows up in the
    // comparison.
    for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
    Bytes send, receive;
    ASSERT_TRUE(SplitSrtpKeyingMaterial(kSrtpAeadAes128Gcm, SSL_CLIENT, material, &send, &receive));
    // The expected results are key followed by salt: bytes 0-15 and 32-43 for the client, 16-31
    // and 44-55 for the server.
    Bytes client(material.begin(), material.begin() + 16);
    client.insert(client.end(), material.begin() + 32, material.begin() + 44);
    Bytes server(material.begin() + 16, material.begin() + 32);
    server.insert(server.end(), material.begin() + 44, material.end());
    EXPECT_EQ(send, client);
    EXPECT_EQ(receive, server);
    // The server role swaps the two results and changes nothing else.
    ASSERT_TRUE(SplitSrtpKeyingMaterial(kSrtpAeadAes128Gcm, SSL_SERVER, material, &send, &receive));
    EXPECT_EQ(send, server);
    EXPECT_EQ(receive, client);
    // The 56 bytes that suit AES-128-GCM are too few for AES-256-GCM, which needs 88.
    EXPECT_FALSE(SplitSrtpKeyingMaterial(kSrtpAeadAes256Gcm, SSL_CLIENT, material, &send, &receive));
    // Two keys and two salts: 2 * (16 + 14) = 60 here and 2 * (32 + 12) = 88 below. An unknown
    // suite gives 0.
    EXPECT_EQ(SrtpKeyingMaterialSize(kSrtpAes128CmSha1_80), 60u);
    EXPECT_EQ(SrtpKeyingMaterialSize(kSrtpAeadAes256Gcm), 88u);
    EXPECT_EQ(SrtpKeyingMaterialSize(0x0002), 0u);
}

}  // namespace
}  // namespace webrtc
