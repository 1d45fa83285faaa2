#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/p2p/ice_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  webrtc::SdpParseError error;
  auto candidate = webrtc::CreateIceCandidate("", 0, line, &error);
  if (!candidate) return 0;
  // Printing is stable: the printed line parses back to the same line.
  const std::string printed = candidate->ToString();
  auto again = webrtc::CreateIceCandidate("", 0, printed, &error);
  if (!again || again->ToString() != printed) __builtin_trap();
  return 0;
}
