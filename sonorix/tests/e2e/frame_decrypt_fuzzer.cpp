// Feeds arbitrary bytes to media frame decryption as a participant's frame. The receiver holds the
// epoch of the "one epoch" known-answer frame (its seed in the corpus), so mutations of a real
// frame reach every step: layout, header, packet, signature, replay window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <wrtc/crypto/key25519.hpp>

#include "../tl/hex_util.hpp"
#include "e2e/session_encryption.hpp"

namespace {

constexpr std::int64_t kSender = 4242;
constexpr std::int64_t kReceiver = 77;

sonorix::tl::Int256 int256(const char* hex) {
    const auto bytes = sonorix::testing::from_hex(hex);
    sonorix::tl::Int256 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonorix::e2e;
    static const openssl::Key25519 own_key = openssl::Key25519::generate();
    static const chain::GroupState group{
        {{kSender, int256("ae33655628e76c01920501708c6e26d6be8ba17392adf342f709d5c7c3d5c71d"), true,
          true, 0},
         {kReceiver, own_key.public_key_bytes(), true, true, 0}},
        0};
    SessionEncryption receiver(kReceiver, own_key);
    if (!receiver.add_shared_key(
            0, int256("b54a54a8ed6773b2c4a2ef49ad43b0878e976a81f44d1d9a0e15f89436d81340"),
            sonorix::testing::from_hex(
                "aa4f46a1b316bdc34ac69ae5dd21fb2d08078e00d931b07a53d4841769f23081"),
            group)) {
        std::abort();
    }
    const std::span<const std::uint8_t> frame(data, size);
    const auto first = receiver.decrypt(kSender, frame);
    // A frame is never accepted twice.
    if (first && receiver.decrypt(kSender, frame)) {
        std::abort();
    }
    return 0;
}
