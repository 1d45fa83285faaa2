/*
 * Maps an ICE role to a fixed word; values other than controlling and controlled give "unknown".
 */
#include "kit/p2p/ice_parameters.h"

namespace webrtc {

const char* IceRoleToString(IceRole role) {
  switch (role) {
    case ICEROLE_CONTROLLING:
      return "controlling";
    case ICEROLE_CONTROLLED:
      return "controlled";
    case ICEROLE_UNKNOWN:
      break;
  }
  return "unknown";
}

}  // namespace webrtc
