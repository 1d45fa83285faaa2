/*
 * Tracks payload types 0-127 as one bit each and finds free ones in two dynamic ranges. Numbers
 * marked through Reserve are skipped by Take, so those already in use must be reserved before the
 * first Take.
 */
#include "kit/pc/payload_type_picker.h"

namespace webrtc {
namespace {

struct Range {
    int first;
    int last;
};
// Both ends are inclusive, and Take scans the entries in array order.
constexpr Range kDynamicRanges[] = {{96, 127}, {35, 63}};

}  // namespace

bool PayloadTypePicker::IsDynamic(int payload_type) {
    for (const Range& range : kDynamicRanges) {
        if (payload_type >= range.first && payload_type <= range.last) return true;
    }
    return false;
}

void PayloadTypePicker::Reserve(int payload_type) {
    // Other numbers are ignored: bitset::set throws past its size, and -1 would become a huge
    // size_t.
    if (payload_type >= 0 && payload_type < static_cast<int>(taken_.size())) {
        taken_.set(static_cast<size_t>(payload_type));
    }
}

bool PayloadTypePicker::IsTaken(int payload_type) const {
    return payload_type >= 0 && payload_type < static_cast<int>(taken_.size()) &&
           taken_.test(static_cast<size_t>(payload_type));
}

std::optional<int> PayloadTypePicker::Take(std::optional<int> preferred) {
    // On a fresh picker a preferred 111 is returned, while a preferred 0 is not dynamic and yields
    // 96.
    if (preferred && IsDynamic(*preferred) && !IsTaken(*preferred)) {
        Reserve(*preferred);
        return preferred;
    }
    for (const Range& range : kDynamicRanges) {
        for (int payload_type = range.first; payload_type <= range.last; ++payload_type) {
            if (!IsTaken(payload_type)) {
                Reserve(payload_type);
                return payload_type;
            }
        }
    }
    return std::nullopt;
}

}  // namespace webrtc
