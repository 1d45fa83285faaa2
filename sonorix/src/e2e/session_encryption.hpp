// Media frames encrypted for a conference under the epoch keys of the group chain. A frame is
// encrypted once under a fresh one-time secret, which is wrapped for every epoch key held, so a
// receiver that holds any one of those epochs can read it. Every packet is signed by its sender,
// numbered per channel and checked against a replay window. The frame layout is shared with
// other participants' clients. Not locked: the session serializes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <wrtc/crypto/key25519.hpp>

#include "tl/e2e_chain_schema.hpp"

namespace sonorix::e2e {

struct EpochInfo {
    std::int32_t epoch = 0;
    tl::Int256 block_hash{};
    std::int64_t user_id = 0;
    tl::Bytes key;
    chain::GroupState group_state;
};

class SessionEncryption {
public:
    using ByteSpan = std::span<const std::uint8_t>;

    static constexpr std::uint32_t kAssociatedDataMagic = 0x40a6bee9;
    static constexpr std::uint32_t kSignedDataMagic = 0x1ce56c2d;
    static constexpr std::uint32_t kChannelCount = 1024;
    static constexpr std::size_t kPrefixSizeLimit = 65536;
    // Epochs held at once before old ones are dropped early; also the most a frame may list.
    static constexpr std::size_t kMaxEpochs = 15;
    static constexpr std::size_t kReplayWindow = 1024;
    static constexpr std::int64_t kForgetDelayMs = 10000;

    SessionEncryption(std::int64_t user_id, openssl::Key25519 own_key);

    std::int64_t user_id() const { return user_id_; }

    // False when the own key is not in the group under this user id.
    bool add_shared_key(std::int32_t epoch, const tl::Int256& block_hash, tl::Bytes key,
                        const chain::GroupState& group_state);
    // The epoch stays readable for kForgetDelayMs more.
    void forget_shared_key(std::int32_t epoch, const tl::Int256& block_hash);

    // Throws the own key's error when it cannot sign.
    std::optional<tl::Bytes> encrypt(std::int32_t channel, ByteSpan frame, std::size_t prefix_size);
    std::optional<tl::Bytes> decrypt(std::int64_t sender_user_id, ByteSpan frame);

    std::size_t epoch_count() const { return epochs_.size(); }
    bool holds_epoch(std::int32_t epoch) const { return epochs_.contains(epoch); }

private:
    using WindowKey = std::pair<tl::Int256, std::int32_t>;

    void sync();
    std::optional<tl::Bytes> encrypt_packet_with_secret(std::int32_t channel,
                                                        ByteSpan associated_header, ByteSpan data,
                                                        ByteSpan secret);
    std::optional<tl::Bytes> decrypt_packet_with_secret(std::int64_t sender_user_id,
                                                        ByteSpan epoch_part, ByteSpan prefix,
                                                        ByteSpan packet, ByteSpan secret,
                                                        const chain::GroupState& group_state);
    bool check_not_seen(const tl::Int256& public_key, std::int32_t channel, std::uint32_t number);
    void mark_as_seen(const tl::Int256& public_key, std::int32_t channel, std::uint32_t number);
    static bool valid_channel_id(std::int32_t channel);

    std::int64_t user_id_;
    openssl::Key25519 own_key_;
    std::map<std::int32_t, std::uint32_t> sequence_numbers_;
    std::map<std::int32_t, EpochInfo> epochs_;
    std::map<tl::Int256, std::int32_t> epoch_by_hash_;
    std::deque<std::pair<std::int64_t, std::int32_t>> forget_queue_;
    std::map<WindowKey, std::set<std::uint32_t>> replay_windows_;
};

}  // namespace sonorix::e2e
