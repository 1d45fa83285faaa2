/*
 * Adds SRTP between RtpTransport and its users: packets are protected before SendPacket and
 * unprotected before they reach the demuxer or RTCP subscribers. SetRtpParams installs one session
 * for each direction and ResetParams removes them. Without both sessions, sends fail, received
 * packets are dropped, and the transport reports itself as not writable. Each key change therefore
 * ends in MaybeUpdateWritableState, so that subscribers learn of it.
 */
#include "kit/dtls/srtp_transport.h"

#include "kit/base/logging.h"
#include "kit/dtls/dtls_transport_internal.h"
#include "kit/rtp/rtp_utils.h"

namespace webrtc {
namespace {

// Failure counts 0, 100, 200 and so on are logged, so a stream with wrong keys does not flood the
// log.
constexpr int kFailureLogInterval = 100;
// The fixed RTP header is 12 bytes, with the sequence number at bytes 2-3 and the SSRC at bytes
// 8-11.
constexpr size_t kMinRtpPacketSize = 12;

// Protects in place. The buffer is enlarged by the largest trailer first, since the session checks
// packet.size() as its capacity, then cut to the final size, or back to the original size on
// failure.
bool Protect(SrtpSession* session, CopyOnWriteBuffer& packet, bool rtcp) {
    if (!session) return false;
    size_t size = packet.size();
    packet.EnsureCapacity(size + SrtpSession::kMaxTrailerSize);
    packet.SetSize(size + SrtpSession::kMaxTrailerSize);
    const bool ok = rtcp ? session->ProtectRtcp(packet.MutableData(), &size, packet.size())
                         : session->ProtectRtp(packet.MutableData(), &size, packet.size());
    packet.SetSize(ok ? size : packet.size() - SrtpSession::kMaxTrailerSize);
    return ok;
}

// The size changes only on success; a failed packet keeps its received length.
bool Unprotect(SrtpSession* session, CopyOnWriteBuffer& packet, bool rtcp) {
    if (!session) return false;
    size_t size = packet.size();
    const bool ok = rtcp ? session->UnprotectRtcp(packet.MutableData(), &size)
                         : session->UnprotectRtp(packet.MutableData(), &size);
    if (ok) packet.SetSize(size);
    return ok;
}

}  // namespace

SrtpTransport::SrtpTransport(bool rtcp_mux_enabled, const FieldTrialsView& field_trials)
    : RtpTransport(rtcp_mux_enabled, field_trials) {}

SrtpTransport::~SrtpTransport() = default;

// Each key is the master key followed by its salt. When either session cannot be created, existing
// sessions are dropped too, so a failed key change leaves the transport inactive instead of
// running on old keys.
bool SrtpTransport::SetRtpParams(int send_crypto_suite, const std::vector<uint8_t>& send_key,
                                 int receive_crypto_suite,
                                 const std::vector<uint8_t>& receive_key) {
    // Both sessions are built aside, so a working pair is never replaced by half of a new one.
    auto send = std::make_unique<SrtpSession>();
    auto receive = std::make_unique<SrtpSession>();
    if (!send->SetSend(send_crypto_suite, send_key.data(), send_key.size()) ||
        !receive->SetReceive(receive_crypto_suite, receive_key.data(), receive_key.size())) {
        RTC_LOG(LS_ERROR) << "Failed to create SRTP sessions for suites " << send_crypto_suite
                          << "/" << receive_crypto_suite;
        ResetParams();
        return false;
    }
    send_session_ = std::move(send);
    receive_session_ = std::move(receive);
    // Replacing one active pair with another leaves the state unchanged, so subscribers are told
    // only when this makes the transport writable.
    MaybeUpdateWritableState();
    return true;
}

void SrtpTransport::ResetParams() {
    send_session_.reset();
    receive_session_.reset();
    MaybeUpdateWritableState();
}

// Needs both directions; one session alone does not count as active.
bool SrtpTransport::IsSrtpActive() const { return send_session_ && receive_session_; }

// Overriding these two checks is what makes the notifications in the base class depend on the
// keys.
bool SrtpTransport::IsReadyToSend() const { return IsSrtpActive() && RtpTransport::IsReadyToSend(); }

bool SrtpTransport::IsWritable(bool rtcp) const {
    return IsSrtpActive() && RtpTransport::IsWritable(rtcp);
}

bool SrtpTransport::ProtectRtp(CopyOnWriteBuffer& packet) {
    return Protect(send_session_.get(), packet, false);
}

bool SrtpTransport::ProtectRtcp(CopyOnWriteBuffer& packet) {
    return Protect(send_session_.get(), packet, true);
}

bool SrtpTransport::UnprotectRtp(CopyOnWriteBuffer& packet) {
    return Unprotect(receive_session_.get(), packet, false);
}

bool SrtpTransport::UnprotectRtcp(CopyOnWriteBuffer& packet) {
    return Unprotect(receive_session_.get(), packet, true);
}

// The caller's buffer is encrypted in place and stays so even if the transport then fails to send
// it. Passing that same buffer in again would protect it a second time.
bool SrtpTransport::SendRtpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                                  int flags) {
    if (!IsSrtpActive()) {
        RTC_LOG(LS_ERROR) << "Failed to send an RTP packet: SRTP is not active";
        return false;
    }
    if (!ProtectRtp(*packet)) {
        RTC_LOG(LS_ERROR) << "Failed to protect an RTP packet of " << packet->size() << " bytes";
        return false;
    }
    // The flag is added to the caller's own flags only here, after protection has succeeded.
    return SendPacket(false, packet, options, flags | PF_SRTP_BYPASS);
}

// Uses the same send session as RTP; only the libsrtp call and the transport choice differ.
bool SrtpTransport::SendRtcpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                                   int flags) {
    if (!IsSrtpActive()) {
        RTC_LOG(LS_ERROR) << "Failed to send an RTCP packet: SRTP is not active";
        return false;
    }
    if (!ProtectRtcp(*packet)) {
        RTC_LOG(LS_ERROR) << "Failed to protect an RTCP packet of " << packet->size() << " bytes";
        return false;
    }
    return SendPacket(true, packet, options, flags | PF_SRTP_BYPASS);
}

void SrtpTransport::OnRtpPacketReceived(const ReceivedIpPacket& packet) {
    if (!IsSrtpActive()) {
        RTC_LOG(LS_WARNING) << "Inactive SRTP transport received an RTP packet. Drop it.";
        return;
    }
    // Decryption works on this buffer, while the failure log below reads the header from the
    // received packet. SRTP leaves that header unencrypted.
    CopyOnWriteBuffer buffer(packet.payload());
    if (!UnprotectRtp(buffer)) {
        if (decryption_failure_count_ % kFailureLogInterval == 0) {
            const uint8_t* data = packet.payload().data();
            // Shorter packets are logged with 0 for both fields, because parsing would read past
            // their end.
            const bool has_header = packet.payload().size() >= kMinRtpPacketSize;
            RTC_LOG(LS_ERROR) << "Failed to unprotect RTP packet: size=" << packet.payload().size()
                              << ", seqnum=" << (has_header ? ParseRtpSequenceNumber(data) : 0)
                              << ", SSRC=" << (has_header ? ParseRtpSsrc(data) : 0)
                              << ", previous failure count: " << decryption_failure_count_;
        }
        // Incremented after logging, so the message shows the number of earlier failures. RTCP
        // failures are not counted here.
        ++decryption_failure_count_;
        return;
    }
    DemuxPacket(std::move(buffer), packet.arrival_time().value_or(Timestamp::MinusInfinity()),
                packet.ecn());
}

// Every failure is logged, unlike RTP, where only one in kFailureLogInterval is.
void SrtpTransport::OnRtcpPacketReceived(const ReceivedIpPacket& packet) {
    if (!IsSrtpActive()) {
        RTC_LOG(LS_WARNING) << "Inactive SRTP transport received an RTCP packet. Drop it.";
        return;
    }
    CopyOnWriteBuffer buffer(packet.payload());
    if (!UnprotectRtcp(buffer)) {
        RTC_LOG(LS_WARNING) << "Failed to unprotect RTCP packet: size=" << packet.payload().size();
        return;
    }
    const int64_t time_us = packet.arrival_time() ? packet.arrival_time()->us() : -1;
    SendRtcpPacketReceived(&buffer, time_us);
}

}  // namespace webrtc
