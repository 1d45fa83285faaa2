#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format.h"

namespace webrtc {

// VP8 frames in RTP (RFC 7741): every packet starts with the payload descriptor of the frame;
// the first also has S set, for the start of partition `partition_id`. A picture id travels in
// its 15-bit form.
class RtpPacketizerVp8 : public RtpPacketizer {
public:
    // The most bytes a descriptor takes: required byte, extension byte, two picture id bytes,
    // TL0PICIDX, TID/Y/KEYIDX.
    static constexpr size_t kMaxDescriptorSize = 6;

    RtpPacketizerVp8(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                     const RTPVideoHeaderVP8& header);

    size_t NumPackets() const override { return sizes_.size() - next_; }
    bool NextPacket(RtpPacketToSend* packet) override;

    // The descriptor of `header` with S as given: its size, or 0 when a field is out of range.
    static size_t WriteDescriptor(const RTPVideoHeaderVP8& header, bool start,
                                  std::span<uint8_t, kMaxDescriptorSize> out);

private:
    std::span<const uint8_t> remaining_;
    RTPVideoHeaderVP8 header_;
    uint8_t descriptor_[kMaxDescriptorSize]{};
    size_t descriptor_size_ = 0;
    std::vector<size_t> sizes_;
    size_t next_ = 0;
};

}  // namespace webrtc
