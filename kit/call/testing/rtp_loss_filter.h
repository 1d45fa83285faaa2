// Drops a share of the RTP packets that pass it, from a fixed seed, so that NACK and RTX have
// holes to mend over a network that loses nothing (loopback).
//
// A receiver learns of a hole from the packets after it, so the first packet of each SSRC always
// passes: nothing could ask for it again. Its loss could be mended only by a key frame request,
// and a stream's first packet carries what the whole stream depends on (an H.264 key frame's
// parameter sets), which some peers neither ask for again nor send again.
//
//   RtpLossFilter loss(0.05, /*seed=*/1);
//   if (!loss.Drop(packet_ssrc)) send(packet);
#ifndef KIT_CALL_TESTING_RTP_LOSS_FILTER_H_
#define KIT_CALL_TESTING_RTP_LOSS_FILTER_H_

#include <cstdint>
#include <random>
#include <set>

namespace webrtc::test {

class RtpLossFilter {
public:
    RtpLossFilter(double share, uint64_t seed) : share_(share), random_(seed) {}

    // Whether the next packet, sent on `ssrc`, is lost.
    bool Drop(uint32_t ssrc);
    uint64_t dropped() const { return dropped_; }

private:
    double share_;
    std::mt19937_64 random_;
    std::set<uint32_t> seen_;
    uint64_t dropped_ = 0;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_RTP_LOSS_FILTER_H_
