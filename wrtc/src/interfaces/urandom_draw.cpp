/*
 * Builds a source of uniform 32-bit numbers: a Mersenne Twister seeded once from /dev/urandom,
 * whose state is shared by copies of the returned function.
 */
#include <wrtc/interfaces/urandom_draw.hpp>

#include <limits>
#include <memory>
#include <random>

namespace wrtc::interfaces {

std::function<uint32_t()> make_urandom_draw() {
    std::random_device device("/dev/urandom");
    auto engine = std::make_shared<std::mt19937>(device());
    return [engine] {
        std::uniform_int_distribution<uint32_t> distribution(0, std::numeric_limits<uint32_t>::max());
        return distribution(*engine);
    };
}

}  // namespace wrtc::interfaces
