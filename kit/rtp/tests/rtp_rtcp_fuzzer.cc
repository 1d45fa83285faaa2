// Parses arbitrary bytes as RTP and as RTCP and checks that what the parsers report stays inside
// the input.
#include <cstddef>
#include <cstdint>

#include "kit/rtp/rtcp_common_header.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet.h"
#include "kit/rtp/rtp_utils.h"

// Runs each input through the RTP parser, the packet type inference and the RTCP readers, and
// traps when a parser accepts the bytes but reports something inconsistent with them. Rejected
// input is not an error, so the size and range checks sit behind a successful Parse or
// IsValidRtcpCompound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    // Id 200 is above what a one-byte extension header can carry, so the two-byte form is needed
    // to reach it.
    static const RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1},
                                            {RtpExtension::kMidUri, 3},
                                            {RtpExtension::kTransportSequenceNumberUri, 200}});
    RtpPacket rtp(&map);
    if (rtp.Parse(data, size)) {
        if (rtp.headers_size() + rtp.payload_size() + rtp.padding_size() != size) __builtin_trap();
        bool voice;
        uint8_t level;
        if (rtp.GetExtension<AudioLevelExtension>(&voice, &level) && level > 127) __builtin_trap();
        // Goes through each id a byte can hold, mapped or not.
        for (int id = 0; id < 256; ++id) {
            const auto raw = rtp.GetRawExtension(id);
            if (!raw.empty() && (raw.data() < rtp.data().data() ||
                                 raw.data() + raw.size() > rtp.data().data() + size)) {
                __builtin_trap();
            }
        }
        (void)rtp.Csrcs();
    }
    (void)InferRtpPacketType(data, size);
    if (rtcp::IsValidRtcpCompound(data, size)) {
        rtcp::CommonHeader header;
        size_t total = 0;
        for (const uint8_t* at = data; at < data + size; at = header.NextPacket()) {
            // A compound that passed validation must split into packets that parse, and their
            // sizes must add up to the input.
            if (!header.Parse(at, size - static_cast<size_t>(at - data))) __builtin_trap();
            total += header.packet_size();
        }
        if (total != size) __builtin_trap();
    }
    (void)rtcp::ParseRtcpSenderSsrc(data, size);
    return 0;
}
