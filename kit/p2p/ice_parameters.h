// ICE roles, modes and credentials.
#pragma once

#include <string>
#include <string_view>

namespace webrtc {

inline constexpr int ICE_UFRAG_LENGTH = 4;
inline constexpr int ICE_PWD_LENGTH = 24;
// RFC 8445: a ufrag has at least 4 characters, a password at least 22.
inline constexpr size_t ICE_UFRAG_MIN_LENGTH = 4;
inline constexpr size_t ICE_PWD_MIN_LENGTH = 22;

enum IceRole { ICEROLE_CONTROLLING = 0, ICEROLE_CONTROLLED, ICEROLE_UNKNOWN };
enum IceMode { ICEMODE_FULL, ICEMODE_LITE };

const char* IceRoleToString(IceRole role);

struct IceParameters {
  IceParameters() = default;
  IceParameters(std::string_view ufrag_in, std::string_view pwd_in, bool renomination_in)
      : ufrag(ufrag_in), pwd(pwd_in), renomination(renomination_in) {}

  std::string ufrag;
  std::string pwd;
  // Whether this side accepts (local) or sends (remote) renomination.
  bool renomination = false;

  bool operator==(const IceParameters& o) const {
    return ufrag == o.ufrag && pwd == o.pwd && renomination == o.renomination;
  }
  bool operator!=(const IceParameters& o) const { return !(*this == o); }
};

}  // namespace webrtc
