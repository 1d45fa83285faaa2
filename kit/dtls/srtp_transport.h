#pragma once

#include <memory>
#include <vector>

#include "kit/dtls/rtp_transport.h"
#include "kit/dtls/srtp_session.h"

namespace webrtc {

// RTP and RTCP protected with SRTP (RFC 3711, RFC 7714). Nothing is sent or received in the
// clear: until keys are set, sends fail and received packets are dropped.
class SrtpTransport : public RtpTransport {
public:
    SrtpTransport(bool rtcp_mux_enabled, const FieldTrialsView& field_trials);
    ~SrtpTransport() override;

    // Keys are master key followed by master salt. False leaves SRTP inactive.
    bool SetRtpParams(int send_crypto_suite, const std::vector<uint8_t>& send_key,
                      int receive_crypto_suite, const std::vector<uint8_t>& receive_key);
    void ResetParams();
    bool IsSrtpActive() const override;
    bool IsReadyToSend() const override;
    bool IsWritable(bool rtcp) const override;

    bool SendRtpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                       int flags) override;
    bool SendRtcpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                        int flags) override;

    // In place; false when SRTP is inactive or the packet fails authentication.
    bool ProtectRtp(CopyOnWriteBuffer& packet);
    bool ProtectRtcp(CopyOnWriteBuffer& packet);
    bool UnprotectRtp(CopyOnWriteBuffer& packet);
    bool UnprotectRtcp(CopyOnWriteBuffer& packet);

protected:
    void OnRtpPacketReceived(const ReceivedIpPacket& packet) override;
    void OnRtcpPacketReceived(const ReceivedIpPacket& packet) override;

    // Received RTP packets that failed to unprotect; only every hundredth failure is logged.
    int decryption_failure_count_ = 0;

private:
    std::unique_ptr<SrtpSession> send_session_;
    std::unique_ptr<SrtpSession> receive_session_;
};

}  // namespace webrtc
