/*
 * Gives each adapter kind a fixed display name; the kinds are single bits, so a value combining
 * two of them matches no case and yields "Unknown".
 */
#include "kit/net/adapter_type.h"

namespace webrtc {

const char* AdapterTypeToString(AdapterType type) {
  switch (type) {
    case ADAPTER_TYPE_ETHERNET:
      return "Ethernet";
    case ADAPTER_TYPE_WIFI:
      return "Wifi";
    case ADAPTER_TYPE_CELLULAR:
      return "Cellular";
    case ADAPTER_TYPE_VPN:
      return "VPN";
    case ADAPTER_TYPE_LOOPBACK:
      return "Loopback";
    case ADAPTER_TYPE_ANY:
      return "Wildcard";
    case ADAPTER_TYPE_UNKNOWN:
      break;
  }
  return "Unknown";
}

}  // namespace webrtc
