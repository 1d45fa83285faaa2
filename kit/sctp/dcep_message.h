#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/sctp/data_channel_interface.h"

namespace webrtc {

// Messages of the data channel establishment protocol (RFC 8832).
inline constexpr uint8_t kDcepOpenMessageType = 0x03;
inline constexpr uint8_t kDcepAckMessageType = 0x02;

struct DcepOpenMessage {
    std::string label;
    std::string protocol;
    bool ordered = true;
    std::optional<int> max_retransmits;
    std::optional<int> max_retransmit_time_ms;
    uint16_t priority = PriorityValue::kLow;
};

std::vector<uint8_t> WriteDcepOpenMessage(const DcepOpenMessage& message);
std::vector<uint8_t> WriteDcepAckMessage();
// Null when the bytes are not a well-formed DATA_CHANNEL_OPEN.
std::optional<DcepOpenMessage> ParseDcepOpenMessage(const uint8_t* data, size_t size);
bool IsDcepOpenMessage(const uint8_t* data, size_t size);
bool IsDcepAckMessage(const uint8_t* data, size_t size);

}  // namespace webrtc
