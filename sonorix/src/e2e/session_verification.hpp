// Emoji verification of the current chain block by a commit-and-reveal cycle: each participant
// publishes a signed hash of a random nonce, reveals the nonce once every commitment is in, and
// the emoji hash mixes all nonces with the block's hash. Not locked: the session serializes calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>
#include <wrtc/crypto/key25519.hpp>

#include "e2e/blockchain.hpp"
#include "tl/e2e_chain_schema.hpp"

namespace sonorix::e2e {

class SessionVerification {
public:
    // Broadcasts for heights above the current one wait until the chain gets there, within
    // bounds: anyone can send them through the service.
    static constexpr std::int32_t kMaxEarlyHeightDistance = 16;
    static constexpr std::size_t kMaxEarlyPerHeightSlack = 16;
    static constexpr std::size_t kMaxEarlyTotal = 1024;

    SessionVerification(std::int64_t user_id, openssl::Key25519 own_key);

    // Starts the cycle of the chain's new height. Throws the key's error if it cannot sign.
    void on_new_main_block(const chain::Blockchain& chain);
    // One broadcast in local form; false when it is refused.
    bool receive_inbound_message(std::span<const std::uint8_t> message);
    // The finished cycle's 64-byte hash; none while the cycle runs.
    std::optional<tl::Bytes> emoji_hash() const { return emoji_hash_; }
    std::vector<tl::Bytes> pull_outbound_messages();

    std::int32_t height() const { return height_; }
    std::int32_t cycle_state() const { return cycle_state_; }
    std::size_t early_broadcast_count() const;

private:
    enum CycleState : std::int32_t { kCommits = 0, kReveals = 1, kFinished = 2 };

    bool process_broadcast(const chain::GroupBroadcast& broadcast);
    bool process_commit(const chain::GroupBroadcastNonceCommit& commit);
    bool process_reveal(const chain::GroupBroadcastNonceReveal& reveal);
    void emit_reveal_if_needed();
    bool stash_early(std::int32_t height, std::span<const std::uint8_t> message);
    // True when the sender is a participant and signed the message.
    template <class Message>
    bool signed_by_participant(const Message& message) const;

    template <class Message>
    static tl::Bytes data_to_sign(Message message);
    template <class Message>
    tl::Bytes sign_and_serialize(Message message) const;
    static tl::Int256 sha256(std::span<const std::uint8_t> data);
    static tl::Int256 random_nonce();

    std::int64_t user_id_;
    std::int32_t height_ = -1;
    tl::Int256 own_nonce_{};
    bool reveal_sent_ = false;
    tl::Int256 chain_hash_{};
    std::int32_t cycle_state_ = kCommits;
    openssl::Key25519 own_key_;
    std::map<std::int64_t, tl::Int256> reveals_;
    std::map<std::int64_t, tl::Int256> commits_;
    std::vector<tl::Bytes> outbound_;
    std::optional<tl::Bytes> emoji_hash_;
    std::map<std::int64_t, tl::Int256> participants_;
    std::map<std::int32_t, std::list<tl::Bytes>> early_broadcasts_;
};

}  // namespace sonorix::e2e
