/*
 * Tracks holes in a received RTP sequence in a map ordered by unwrapped number, each with its
 * creation time, last ask and ask count. An arriving packet either fills a hole or, when it moves
 * the newest number forward, opens holes for the numbers it skipped. That path and the timer call
 * then share two steps: give up expired holes, then collect those due. The deadline query mirrors
 * the conditions of these steps, so a timer set from it finds work to do.
 */
#include "kit/rtp/nack_generator.h"

#include <algorithm>

namespace webrtc {

NackGenerator::NackGenerator() : NackGenerator(Config()) {}

NackGenerator::NackGenerator(const Config& config) : config_(config), rtt_(config.default_rtt) {}

void NackGenerator::UpdateRtt(TimeDelta rtt) { rtt_ = rtt; }

TimeDelta NackGenerator::RetryInterval() const { return std::max(rtt_, config_.min_retry_interval); }

bool NackGenerator::KeyFrameSince(int64_t seq) const {
    return !key_frames_.empty() && *key_frames_.rbegin() > seq;
}

NackGenerator::Result NackGenerator::OnReceivedPacket(uint16_t seq_num, bool is_keyframe,
                                                      bool is_recovered, Timestamp now) {
    Result result;
    const int64_t seq = unwrapper_.Unwrap(seq_num);
    if (!newest_) {
        newest_ = seq;
        if (is_keyframe) key_frames_.insert(seq);
        return result;
    }
    if (is_keyframe) key_frames_.insert(seq);
    // Key frames further back than any number still tracked no longer matter.
    const int64_t horizon = *newest_ - config_.max_packet_age;
    key_frames_.erase(key_frames_.begin(), key_frames_.lower_bound(horizon));

    if (seq <= *newest_) {
        missing_.erase(seq);  // late, reordered or repaired
        return result;
    }
    if (is_recovered) {
        // A repair from beyond the newest packet says nothing about holes before it.
        return result;
    }
    // With the default limit of 1000 and the newest at 100, packet 1101 leaves a gap of 1000 and
    // is tracked hole by hole, while 1102 leaves 1001 and starts over.
    const int64_t gap = seq - *newest_ - 1;
    if (gap > static_cast<int64_t>(config_.max_list_size)) {
        // Too many at once to ask for: start over from here with a key frame.
        missing_.clear();
        newest_ = seq;
        result.request_key_frame = !is_keyframe;
        return result;
    }
    for (int64_t missing = *newest_ + 1; missing < seq; ++missing) missing_[missing] = Missing{now, std::nullopt, 0};
    newest_ = seq;
    HandleOverflow(result);
    // Giving up has to come before collecting: CollectDue has no retry limit of its own and would
    // ask again for a hole that has used up its asks.
    if (GiveUp(now)) result.request_key_frame = true;
    CollectDue(now, result);
    return result;
}

NackGenerator::Result NackGenerator::OnTimeout(Timestamp now) {
    Result result;
    if (GiveUp(now)) result.request_key_frame = true;
    CollectDue(now, result);
    return result;
}

void NackGenerator::HandleOverflow(Result& result) {
    // A gap that passed the check on its own can still overflow together with older holes: 600
    // held and 500 new make 1100.
    if (missing_.size() <= config_.max_list_size) return;
    // Holes before the latest key frame need no repair: the receiver starts again there.
    if (!key_frames_.empty()) {
        missing_.erase(missing_.begin(), missing_.lower_bound(*key_frames_.rbegin()));
    }
    if (missing_.size() > config_.max_list_size) {
        missing_.clear();
        result.request_key_frame = true;
    }
}

bool NackGenerator::GiveUp(Timestamp now) {
    bool wants_key_frame = false;
    const TimeDelta interval = RetryInterval();
    for (auto it = missing_.begin(); it != missing_.end();) {
        const Missing& entry = it->second;
        // Holes are recorded only after the first packet has set newest_, so it has a value
        // whenever this loop runs.
        const bool too_old = now - entry.created > config_.max_age ||
                             *newest_ - it->first > config_.max_packet_age;
        // The last ask still gets a full interval to be answered. With the defaults and timely
        // calls, asks go out at 0, 100 and so on up to 900 ms, and the hole is dropped at 1000 ms.
        const bool asked_enough = entry.retries >= config_.max_retries && entry.sent &&
                                  now - *entry.sent >= interval;
        if (too_old || asked_enough) {
            if (!KeyFrameSince(it->first)) wants_key_frame = true;
            it = missing_.erase(it);
        } else {
            ++it;
        }
    }
    return wants_key_frame;
}

void NackGenerator::CollectDue(Timestamp now, Result& result) {
    const TimeDelta interval = RetryInterval();
    for (auto& [seq, entry] : missing_) {
        if (entry.sent && now - *entry.sent < interval) continue;
        if (!entry.sent && now - entry.created < config_.first_ask_delay) continue;
        entry.sent = now;
        ++entry.retries;
        result.nack_list.push_back(static_cast<uint16_t>(seq));
    }
}

std::optional<Timestamp> NackGenerator::NextDeadline() const {
    std::optional<Timestamp> deadline;
    const TimeDelta interval = RetryInterval();
    for (const auto& [seq, entry] : missing_) {
        // The next ask (or, after the last one, the give-up), and the give-up by age.
        Timestamp due =
            entry.sent ? *entry.sent + interval : entry.created + config_.first_ask_delay;
        // GiveUp compares the age with a strict greater-than, so at exactly max_age it would keep
        // the hole; the extra microsecond puts the deadline where the test succeeds.
        due = std::min(due, entry.created + config_.max_age + TimeDelta::Micros(1));
        if (!deadline || due < *deadline) deadline = due;
    }
    return deadline;
}

bool NackGenerator::IsMissing(uint16_t seq_num) const {
    return newest_ && missing_.contains(unwrapper_.PeekUnwrap(seq_num));
}

void NackGenerator::ClearUpTo(uint16_t seq_num) {
    const int64_t seq = unwrapper_.PeekUnwrap(seq_num);
    missing_.erase(missing_.begin(), missing_.upper_bound(seq));
}

}  // namespace webrtc
