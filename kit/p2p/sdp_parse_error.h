// Why a line of session-description text could not be parsed.
#pragma once

#include <string>

namespace webrtc {

struct SdpParseError {
  // The offending line.
  std::string line;
  std::string description;
};

}  // namespace webrtc
