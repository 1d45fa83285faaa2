// The transport-wide sequence numbers of one transport: every RTP packet sent on it, whatever
// its stream, takes the next one, so congestion control can match feedback to packets.
#ifndef KIT_CALL_TRANSPORT_SEQUENCE_NUMBER_H_
#define KIT_CALL_TRANSPORT_SEQUENCE_NUMBER_H_

#include <atomic>
#include <cstdint>

namespace webrtc {

class TransportSequenceNumberAllocator {
public:
    explicit TransportSequenceNumberAllocator(int64_t first = 1) : next_(first) {}

    // The next number, unwrapped; the header extension carries its low 16 bits.
    int64_t Allocate() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> next_;
};

}  // namespace webrtc

#endif  // KIT_CALL_TRANSPORT_SEQUENCE_NUMBER_H_
