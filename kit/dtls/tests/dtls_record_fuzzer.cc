// Feeds arbitrary datagrams to a DTLS engine. The first input byte picks the role; the rest is a
// sequence of datagrams, each preceded by a two-byte big-endian length. Each datagram also goes
// through the record filter, whose output must be whole records that it keeps as they are.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/dtls/dtls_engine.h"
#include "kit/dtls/dtls_record_filter.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/ssl_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    static const auto identity = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    static const auto peer_fingerprint =
        SSLFingerprint::Create(kDigestSha256, *SSLIdentity::Create(KeyParams::ECDSA(), 3600));
    if (size < 1) return 0;
    const SSLRole role = data[0] & 1 ? SSL_CLIENT : SSL_SERVER;
    DtlsEngine::Callbacks callbacks;
    callbacks.send_packet = [](const uint8_t*, size_t size) {
        if (size > static_cast<size_t>(DtlsEngine::kDefaultMtu)) __builtin_trap();
    };
    // The fuzzer cannot forge the peer's certificate, so application data must never appear.
    callbacks.application_data = [](const uint8_t*, size_t) { __builtin_trap(); };
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    DtlsEngine engine(*identity, role, options, std::move(callbacks));
    engine.SetRemoteFingerprint(peer_fingerprint->algorithm, peer_fingerprint->digest.data(),
                                peer_fingerprint->digest.size());
    engine.Start();
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(size - at - 2, data[at] << 8 | data[at + 1]);
        engine.OnPacket(data + at + 2, length);
        DtlsReadContext context;
        context.peer_is_server = role == SSL_CLIENT;
        context.handshake_done = data[0] & 2;
        if (data[0] & 4) context.protected_shape = ProtectedRecordShape{8, 16, 0};
        std::vector<uint8_t> kept;
        FilterDtlsRecords({data + at + 2, length}, context, kept);
        std::vector<uint8_t> again;
        if (kept.size() > length || FilterDtlsRecords(kept, context, again) != 0 || again != kept) {
            __builtin_trap();
        }
        at += 2 + length;
    }
    if (engine.state() == DtlsEngine::State::kConnected) __builtin_trap();
    return 0;
}
