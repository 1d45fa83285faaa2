// Hands out dynamic RTP payload types without repeats: 96-127 first, then 35-63, the range
// RFC 3551 leaves unassigned and browsers use once the first is full.
#pragma once

#include <bitset>
#include <optional>

namespace webrtc {

class PayloadTypePicker {
public:
    static bool IsDynamic(int payload_type);

    // Marks `payload_type` as used.
    void Reserve(int payload_type);
    bool IsTaken(int payload_type) const;
    // `preferred` when it is dynamic and free, else the first free dynamic payload type; it is
    // then marked as used. None when every dynamic payload type is used.
    std::optional<int> Take(std::optional<int> preferred = std::nullopt);

private:
    std::bitset<128> taken_;
};

}  // namespace webrtc
