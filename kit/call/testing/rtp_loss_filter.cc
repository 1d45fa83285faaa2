/*
 * Drops packets by a seeded draw, spent only on SSRCs already seen; first packets pass without
 * one.
 */
#include "kit/call/testing/rtp_loss_filter.h"

namespace webrtc::test {

bool RtpLossFilter::Drop(uint32_t ssrc) {
    if (share_ <= 0) return false;
    if (seen_.insert(ssrc).second) return false;
    if (std::uniform_real_distribution<double>(0, 1)(random_) >= share_) return false;
    ++dropped_;
    return true;
}

}  // namespace webrtc::test
