// Feeds arbitrary bytes to the chain and to emoji verification the way the service's blocks and
// broadcasts reach them: as the next block, as an anchor block and as a broadcast.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/client_blockchain.hpp"
#include "e2e/session_verification.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonorix::e2e;
    static const openssl::Key25519 own_key = openssl::Key25519::generate();
    const std::span<const std::uint8_t> input(data, size);

    auto empty = chain::ClientBlockchain::create_empty();
    if (empty.try_apply_block(input) && empty.height() != 0) {
        std::abort();
    }

    SessionVerification verification(1, own_key);
    auto anchored = chain::ClientBlockchain::create_from_block(input);
    if (anchored) {
        // The anchor block never extends its own chain.
        if (anchored->try_apply_block(input)) {
            std::abort();
        }
        verification.on_new_main_block(anchored->inner());
    }
    verification.receive_inbound_message(input);
    return 0;
}
