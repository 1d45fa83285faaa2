// The chain as the session uses it: blocks come in and go out as boxed TL bytes in local form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "e2e/blockchain.hpp"

namespace sonorix::e2e::chain {

class ClientBlockchain {
public:
    static ClientBlockchain create_empty();
    // Whether the bytes are exactly one boxed block, whatever chain it may belong to.
    static bool is_block(std::span<const std::uint8_t> block);
    // None unless the bytes are exactly one boxed block that can anchor a chain.
    static std::optional<ClientBlockchain> create_from_block(std::span<const std::uint8_t> block);

    // The applied block's changes, or none when the bytes are not exactly one boxed block that
    // extends this chain; the chain is then unchanged.
    std::optional<std::vector<Change>> try_apply_block(std::span<const std::uint8_t> block);
    // This participant's next block as boxed bytes; none when the changes are not allowed.
    std::optional<tl::Bytes> build_block(const std::vector<Change>& changes,
                                         const openssl::Key25519& own_key) const;

    const Blockchain& inner() const { return chain_; }
    const GroupState& group_state() const { return chain_.current_group_state(); }
    const SharedKey& group_shared_key() const { return chain_.current_shared_key(); }
    std::int32_t height() const { return chain_.height(); }
    const tl::Int256& previous_block_hash() const { return chain_.previous_hash(); }
    const tl::Int256& last_block_hash() const { return chain_.hash(); }

private:
    explicit ClientBlockchain(Blockchain chain) : chain_(std::move(chain)) {}

    Blockchain chain_;
};

}  // namespace sonorix::e2e::chain
