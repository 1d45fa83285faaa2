#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

// Decides which sequence numbers of a received stream to NACK (RFC 4585 generic NACK) and when.
// A number is asked for once a later one shows it missing (after `first_ask_delay`, zero unless
// configured), then again once per RTT until it arrives or is given up: after `max_retries`
// asks, or when it is older than `max_age`, or `max_packet_age` numbers behind the newest. A
// number given up, or a list grown past `max_list_size`, means a hole only a key frame mends:
// the result then asks for one, unless a key frame has arrived since. Sans-IO: packets and the
// time in, what to send out, with the next time it wants to be asked (NextDeadline).
class NackGenerator {
public:
    struct Config {
        size_t max_list_size = 1000;
        int max_retries = 10;
        TimeDelta max_age = TimeDelta::Seconds(1);
        uint16_t max_packet_age = 10000;
        // The RTT until UpdateRtt says otherwise, and the least time between two asks.
        TimeDelta default_rtt = TimeDelta::Millis(100);
        TimeDelta min_retry_interval = TimeDelta::Millis(5);
        // How long a hole may be reordering before the first ask: packets a little late then
        // fill it without a needless retransmission.
        TimeDelta first_ask_delay = TimeDelta::Zero();
    };
    struct Result {
        // In sequence order.
        std::vector<uint16_t> nack_list;
        bool request_key_frame = false;
    };

    NackGenerator();
    explicit NackGenerator(const Config& config);

    // `is_keyframe`: the packet belongs to a key frame. `is_recovered`: it came by RTX (or
    // another repair); it then only fills its hole.
    Result OnReceivedPacket(uint16_t seq_num, bool is_keyframe, bool is_recovered, Timestamp now);
    // What is due at `now`: asks again, gives up.
    Result OnTimeout(Timestamp now);
    // When OnTimeout next has something to do; none while nothing is missing.
    std::optional<Timestamp> NextDeadline() const;

    void UpdateRtt(TimeDelta rtt);
    // Forgets the missing numbers up to and including `seq_num` (the receiver moved past them,
    // for example to a key frame).
    void ClearUpTo(uint16_t seq_num);

    size_t missing_count() const { return missing_.size(); }
    // Whether `seq_num` is on the list: seen missing and neither come nor given up yet.
    bool IsMissing(uint16_t seq_num) const;

private:
    struct Missing {
        Timestamp created;
        std::optional<Timestamp> sent;
        int retries = 0;
    };

    TimeDelta RetryInterval() const;
    bool KeyFrameSince(int64_t seq) const;
    // Removes what is too old or asked too often; true when a given-up number wants a key frame.
    bool GiveUp(Timestamp now);
    void CollectDue(Timestamp now, Result& result);
    void HandleOverflow(Result& result);

    const Config config_;
    TimeDelta rtt_;
    SeqNumUnwrapper unwrapper_;
    std::optional<int64_t> newest_;
    std::map<int64_t, Missing> missing_;
    // Recent packets of key frames (their newest packet counts).
    std::set<int64_t> key_frames_;
};

}  // namespace webrtc
