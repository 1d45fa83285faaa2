/*
 * Wraps one libsrtp session that either protects or unprotects packets in place. SetSend or
 * SetReceive must succeed first; until then the packet methods return false. The pointer versions
 * do the work and check lengths, while the vector versions manage the extra room and call them.
 */
#include "kit/dtls/srtp_session.h"

#include <climits>
#include <mutex>

#include "kit/dtls/srtp_suites.h"

namespace webrtc {
namespace {

// Large enough for the reordering a jitter buffer tolerates.
constexpr unsigned long kReplayWindowSize = 1024;

// The static initializer runs srtp_init once, even with concurrent first calls. Its result is
// remembered, so after a failure each later Create fails too.
bool InitLibSrtp() {
    static const bool ok = srtp_init() == srtp_err_status_ok;
    return ok;
}

// RTP and RTCP get the same cipher and tag length. A suite added to GetSrtpKeyAndSaltLengths needs
// a case here as well, or Create fails.
bool SetPolicies(int crypto_suite, srtp_crypto_policy_t* rtp, srtp_crypto_policy_t* rtcp) {
    switch (crypto_suite) {
        case kSrtpAes128CmSha1_80:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
            return true;
        case kSrtpAeadAes128Gcm:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(rtcp);
            return true;
        case kSrtpAeadAes256Gcm:
            srtp_crypto_policy_set_aes_gcm_256_16_auth(rtp);
            srtp_crypto_policy_set_aes_gcm_256_16_auth(rtcp);
            return true;
        default:
            return false;
    }
}

// libsrtp takes packet lengths as int, so larger sizes are refused before the casts.
bool FitsInt(size_t size) { return size <= static_cast<size_t>(INT_MAX); }

}  // namespace

SrtpSession::SrtpSession() = default;

SrtpSession::~SrtpSession() {
    if (session_) srtp_dealloc(session_);
}

bool SrtpSession::SetSend(int crypto_suite, const uint8_t* key, size_t key_size) {
    return Create(true, crypto_suite, key, key_size);
}

bool SrtpSession::SetReceive(int crypto_suite, const uint8_t* key, size_t key_size) {
    return Create(false, crypto_suite, key, key_size);
}

// Any failure leaves an existing session in place and usable, because the old one is freed only
// after the new one exists.
bool SrtpSession::Create(bool outbound, int crypto_suite, const uint8_t* key, size_t key_size) {
    int key_length = 0;
    int salt_length = 0;
    // The key size must match exactly: 30 bytes for kSrtpAes128CmSha1_80, 28 for
    // kSrtpAeadAes128Gcm and 44 for kSrtpAeadAes256Gcm.
    if (!InitLibSrtp() || !GetSrtpKeyAndSaltLengths(crypto_suite, &key_length, &salt_length) ||
        key_size != static_cast<size_t>(key_length + salt_length)) {
        return false;
    }
    // Zeroing the policy also clears its next pointer, so libsrtp sees a list of one policy.
    srtp_policy_t policy{};
    if (!SetPolicies(crypto_suite, &policy.rtp, &policy.rtcp)) return false;
    // A wildcard policy lets libsrtp set up a stream when a new SSRC first appears, with no
    // registration per SSRC.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    // libsrtp copies the key while it creates the session.
    std::vector<uint8_t> key_copy(key, key + key_size);
    // The policy wants a non-const pointer, hence the local copy, which outlives the srtp_create
    // call.
    policy.key = key_copy.data();
    policy.window_size = kReplayWindowSize;
    // Retransmissions resend a packet with its sequence number.
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return false;
    if (session_) srtp_dealloc(session_);
    session_ = session;
    return true;
}

bool SrtpSession::ProtectRtp(uint8_t* data, size_t* size, size_t capacity) {
    // libsrtp appends the trailer without knowing the buffer's capacity, so the room is checked
    // first. Testing capacity against int also covers the smaller *size.
    if (!session_ || capacity < *size + kMaxTrailerSize || !FitsInt(capacity)) return false;
    int length = static_cast<int>(*size);
    if (srtp_protect(session_, data, &length) != srtp_err_status_ok) return false;
    *size = static_cast<size_t>(length);
    return true;
}

// Has the same contract as ProtectRtp, but the trailer also carries the SRTCP index.
bool SrtpSession::ProtectRtcp(uint8_t* data, size_t* size, size_t capacity) {
    if (!session_ || capacity < *size + kMaxTrailerSize || !FitsInt(capacity)) return false;
    int length = static_cast<int>(*size);
    if (srtp_protect_rtcp(session_, data, &length) != srtp_err_status_ok) return false;
    *size = static_cast<size_t>(length);
    return true;
}

// *size is updated only on success, so after a failure it still holds the received length.
bool SrtpSession::UnprotectRtp(uint8_t* data, size_t* size) {
    if (!session_ || !FitsInt(*size)) return false;
    int length = static_cast<int>(*size);
    if (srtp_unprotect(session_, data, &length) != srtp_err_status_ok) return false;
    *size = static_cast<size_t>(length);
    return true;
}

bool SrtpSession::UnprotectRtcp(uint8_t* data, size_t* size) {
    if (!session_ || !FitsInt(*size)) return false;
    int length = static_cast<int>(*size);
    if (srtp_unprotect_rtcp(session_, data, &length) != srtp_err_status_ok) return false;
    *size = static_cast<size_t>(length);
    return true;
}

namespace {

// Grows the vector by the largest trailer, then trims it to what was used. A 100-byte packet given
// a 10-byte tag ends at 110 bytes; on failure it returns to 100.
template <typename Fn>
bool ProtectVector(std::vector<uint8_t>& packet, Fn protect) {
    size_t size = packet.size();
    packet.resize(size + SrtpSession::kMaxTrailerSize);
    const bool ok = protect(packet.data(), &size, packet.size());
    packet.resize(ok ? size : packet.size() - SrtpSession::kMaxTrailerSize);
    return ok;
}

// The result is never longer than the input, so no room is added, and a failure keeps the vector's
// length.
template <typename Fn>
bool UnprotectVector(std::vector<uint8_t>& packet, Fn unprotect) {
    size_t size = packet.size();
    if (!unprotect(packet.data(), &size)) return false;
    packet.resize(size);
    return true;
}

}  // namespace

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
    // The three arguments select the pointer overload, so this does not call itself.
    return ProtectVector(packet, [this](uint8_t* d, size_t* s, size_t c) { return ProtectRtp(d, s, c); });
}

bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
    return ProtectVector(packet, [this](uint8_t* d, size_t* s, size_t c) { return ProtectRtcp(d, s, c); });
}

bool SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
    return UnprotectVector(packet, [this](uint8_t* d, size_t* s) { return UnprotectRtp(d, s); });
}

bool SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
    return UnprotectVector(packet, [this](uint8_t* d, size_t* s) { return UnprotectRtcp(d, s); });
}

}  // namespace webrtc
