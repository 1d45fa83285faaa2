/*
 * Reads and writes extended reports: the sender's SSRC followed by a chain of blocks, each with
 * its own length. Parse gathers the blocks into locals and commits them at the end, so a failure
 * leaves the object unchanged. BlockLength and WriteTo both leave out a block that has no content,
 * and must agree on sizes.
 */
#include "kit/rtp/rtcp_extended_reports.h"

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {
namespace {

constexpr size_t kBlockHeaderLength = 4;
constexpr uint8_t kRrtrBlockType = 4;
constexpr uint8_t kDlrrBlockType = 5;
constexpr size_t kRrtrBodyLength = 8;
constexpr size_t kDlrrItemLength = 12;

}  // namespace

bool ExtendedReports::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType || packet.payload_size_bytes() < 4) return false;
    const uint8_t* at = packet.payload() + 4;
    const uint8_t* const end = packet.payload() + packet.payload_size_bytes();
    std::optional<NtpTime> rrtr;
    std::vector<ReceiveTimeInfo> dlrr;
    while (at < end) {
        if (end - at < static_cast<ptrdiff_t>(kBlockHeaderLength)) return false;
        const uint8_t type = at[0];
        // The length counts words after the block header: 6 means 24 bytes, or two DLRR items.
        const size_t length = 4 * static_cast<size_t>(ReadBE16(at + 2));
        at += kBlockHeaderLength;
        if (static_cast<size_t>(end - at) < length) return false;
        if (type == kRrtrBlockType) {
            if (length != kRrtrBodyLength) return false;
            // A repeated reference time block replaces the earlier one, whereas items of repeated
            // DLRR blocks add up.
            rrtr = NtpTime(ReadBE64(at));
        } else if (type == kDlrrBlockType) {
            if (length % kDlrrItemLength != 0) return false;
            for (size_t i = 0; i < length; i += kDlrrItemLength) {
                // Items beyond the limit are dropped without refusing the packet; the step below
                // still skips the entire block.
                if (dlrr.size() >= kMaxNumberOfDlrrItems) break;
                dlrr.push_back({ReadBE32(at + i), ReadBE32(at + i + 4), ReadBE32(at + i + 8)});
            }
        }
        // Blocks of other types get only the length check above and are stepped over here.
        at += length;
    }
    sender_ssrc_ = ReadBE32(packet.payload());
    rrtr_ = rrtr;
    dlrr_ = std::move(dlrr);
    return true;
}

bool ExtendedReports::AddDlrrItem(const ReceiveTimeInfo& item) {
    if (dlrr_.size() >= kMaxNumberOfDlrrItems) return false;
    dlrr_.push_back(item);
    return true;
}

size_t ExtendedReports::BlockLength() const {
    size_t length = CommonHeader::kHeaderSizeBytes + 4;
    if (rrtr_) length += kBlockHeaderLength + kRrtrBodyLength;
    // Two items take 4 + 2 * 12 = 28 bytes; all items share one block header.
    if (!dlrr_.empty()) length += kBlockHeaderLength + dlrr_.size() * kDlrrItemLength;
    return length;
}

void ExtendedReports::WriteTo(uint8_t* out) const {
    WriteHeader(0, kPacketType, BlockLength(), out);
    WriteBE32(out + 4, sender_ssrc_);
    uint8_t* at = out + 8;
    if (rrtr_) {
        at[0] = kRrtrBlockType;
        at[1] = 0;
        WriteBE16(at + 2, kRrtrBodyLength / 4);
        WriteBE64(at + 4, static_cast<uint64_t>(*rrtr_));
        at += kBlockHeaderLength + kRrtrBodyLength;
    }
    if (!dlrr_.empty()) {
        at[0] = kDlrrBlockType;
        at[1] = 0;
        // Body length in words, without the block header: 3 items give 3 * 12 / 4 = 9.
        WriteBE16(at + 2, static_cast<uint16_t>(dlrr_.size() * kDlrrItemLength / 4));
        at += kBlockHeaderLength;
        for (const auto& item : dlrr_) {
            WriteBE32(at, item.ssrc);
            WriteBE32(at + 4, item.last_rr);
            WriteBE32(at + 8, item.delay_since_last_rr);
            at += kDlrrItemLength;
        }
    }
}

}  // namespace webrtc::rtcp
