#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/rtp/rtcp_ntp_time.h"
#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// XR, packet type 207 (RFC 3611): the receiver reference time block, which lets a participant
// that sends no SR learn its round-trip time, and the DLRR block that answers it. Other blocks
// are read past.
class ExtendedReports : public RtcpPacket {
public:
    static constexpr uint8_t kPacketType = kExtendedReportsType;
    static constexpr size_t kMaxNumberOfDlrrItems = 50;

    // One DLRR sub-block: the receiver's SSRC, the middle 32 bits of its last RRTR and the delay
    // since that arrived, both in 1/65536 s.
    struct ReceiveTimeInfo {
        uint32_t ssrc = 0;
        uint32_t last_rr = 0;
        uint32_t delay_since_last_rr = 0;
        bool operator==(const ReceiveTimeInfo&) const = default;
    };

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    const std::optional<NtpTime>& rrtr() const { return rrtr_; }
    void SetRrtr(NtpTime ntp) { rrtr_ = ntp; }
    const std::vector<ReceiveTimeInfo>& dlrr() const { return dlrr_; }
    // False when the block is full.
    bool AddDlrrItem(const ReceiveTimeInfo& item);

private:
    std::optional<NtpTime> rrtr_;
    std::vector<ReceiveTimeInfo> dlrr_;
};

}  // namespace webrtc::rtcp
