#pragma once

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

// One direction of SRTP and SRTCP over libsrtp2, for any SSRC.
class SrtpSession {
public:
    // Bytes SRTP may add to an RTP or RTCP packet (tag, SRTCP index).
    static constexpr size_t kMaxTrailerSize = SRTP_MAX_TRAILER_LEN;

    SrtpSession();
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // `key` is the master key followed by the master salt. False for a wrong length or suite.
    bool SetSend(int crypto_suite, const uint8_t* key, size_t key_size);
    bool SetReceive(int crypto_suite, const uint8_t* key, size_t key_size);
    bool active() const { return session_ != nullptr; }

    // In place: `*size` bytes of `data` grow by at most kMaxTrailerSize within `capacity`.
    bool ProtectRtp(uint8_t* data, size_t* size, size_t capacity);
    bool ProtectRtcp(uint8_t* data, size_t* size, size_t capacity);
    // In place; the packet shrinks. False for a packet that fails authentication or replays.
    bool UnprotectRtp(uint8_t* data, size_t* size);
    bool UnprotectRtcp(uint8_t* data, size_t* size);

    // Conveniences over a vector, which is resized as needed.
    bool ProtectRtp(std::vector<uint8_t>& packet);
    bool ProtectRtcp(std::vector<uint8_t>& packet);
    bool UnprotectRtp(std::vector<uint8_t>& packet);
    bool UnprotectRtcp(std::vector<uint8_t>& packet);

private:
    bool Create(bool outbound, int crypto_suite, const uint8_t* key, size_t key_size);

    srtp_t session_ = nullptr;
};

}  // namespace webrtc
