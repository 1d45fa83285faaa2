// Uniform 32-bit draws from a Mersenne Twister seeded with one value of the system's random
// device: the SSRCs of a group connection and the tag suffix of a reflector port.
#pragma once

#include <cstdint>
#include <functional>

namespace wrtc::interfaces {

// Each call seeds a new generator; the returned function draws from it.
std::function<uint32_t()> make_urandom_draw();

}  // namespace wrtc::interfaces
