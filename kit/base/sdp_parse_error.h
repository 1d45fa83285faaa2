// Why a line of session-description text (such as a candidate line) could not be parsed.
#ifndef KIT_BASE_SDP_PARSE_ERROR_H_
#define KIT_BASE_SDP_PARSE_ERROR_H_

#include <string>

namespace webrtc {

struct SdpParseError {
    // The line that failed; empty when the failure is not tied to one line.
    std::string line;
    std::string description;
};

}  // namespace webrtc

#endif  // KIT_BASE_SDP_PARSE_ERROR_H_
