#pragma once

#include <cstdint>
#include <optional>

namespace webrtc {

enum class DataMessageType { kText, kBinary, kControl };

// How one message is sent on an SCTP stream: its kind, ordering and partial reliability
// (at most one of the two limits is set).
struct SendDataParams {
    DataMessageType type = DataMessageType::kText;
    bool ordered = false;
    std::optional<int> max_rtx_count;
    std::optional<int> max_rtx_ms;
};

// The SCTP stream a data channel travels on.
class StreamId {
public:
    StreamId() = default;
    explicit StreamId(int id) : id_(static_cast<uint16_t>(id)), valid_(id >= 0 && id <= 65535) {}
    bool HasValue() const { return valid_; }
    int stream_id_int() const { return id_; }
    uint16_t value() const { return id_; }
    bool operator==(const StreamId&) const = default;
    auto operator<=>(const StreamId&) const = default;

private:
    uint16_t id_ = 0;
    bool valid_ = false;
};

// The scheduling weight of a stream (RFC 8831 6.4); the named levels are the kit's.
class PriorityValue {
public:
    static constexpr uint16_t kVeryLow = 128;
    static constexpr uint16_t kLow = 256;
    static constexpr uint16_t kMedium = 512;
    static constexpr uint16_t kHigh = 1024;

    explicit PriorityValue(uint16_t value = kLow) : value_(value) {}
    uint16_t value() const { return value_; }
    bool operator==(const PriorityValue&) const = default;

private:
    uint16_t value_;
};

// Payload protocol identifiers of WebRTC data channels (RFC 8831 8).
enum class WebrtcPpid : uint32_t {
    kDcep = 50,
    kString = 51,
    kBinaryPartial = 52,
    kBinary = 53,
    kStringPartial = 54,
    kStringEmpty = 56,
    kBinaryEmpty = 57,
};

}  // namespace webrtc
