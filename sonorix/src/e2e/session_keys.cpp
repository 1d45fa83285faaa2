// The session's key handling and outbound data: the join block, the group key after each block,
// the emoji text, the verification messages to publish and the frame encryptor entry points.
#include <algorithm>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/hash.hpp>

#include "e2e/message_encryption.hpp"
#include "e2e/session.hpp"
#include "e2e/state.hpp"
#include "utils/emoji_fingerprint.hpp"

namespace sonorix::e2e {
namespace {

using chain::MessageEncryption;

// Length in bytes of the group key and of the header secret. decrypt_shared_key refuses a group
// key of another length, and a key derived by HMAC is cut to it.
constexpr std::size_t kKeySize = 32;
// Everyone may add and remove participants unless a block says otherwise.
constexpr std::int32_t kJoinNonParticipantPermissions = 3;

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

void Session::set_last_block(tl::Bytes block) {
    std::lock_guard polling(polling_mutex_);
    last_block_ = std::move(block);
}

// Builds on top of last_block_ when one was set, otherwise makes the first block of a new chain. A
// builder that returns nothing and one that throws end the same way, through fail and
// report_failure with an empty result, so the caller has to check for empty bytes.
tl::Bytes Session::make_join_block() {
    std::lock_guard polling(polling_mutex_);
    if (failed_) {
        return {};
    }
    const chain::GroupParticipant self{encryption_->user_id(), own_key_.public_key_bytes(), true,
                                       true, 0};
    std::optional<tl::Bytes> block;
    try {
        block = last_block_
                    ? create_self_add_block(own_key_, *last_block_, self)
                    : create_zero_block(own_key_,
                                        chain::GroupState{{self}, kJoinNonParticipantPermissions});
    } catch (...) {
        block.reset();
    }
    if (!block) {
        fail("join block cannot be built");
        report_failure();
        return {};
    }
    return std::move(*block);
}

std::optional<tl::Bytes> Session::create_zero_block(const openssl::Key25519& key,
                                                    const chain::GroupState& group_state) {
    const auto changes = make_changes_for_new_state(group_state);
    if (changes.empty()) {
        return std::nullopt;
    }
    return chain::ClientBlockchain::create_empty().build_block(changes, key);
}

std::optional<tl::Bytes> Session::create_self_add_block(const openssl::Key25519& key,
                                                        ByteSpan block,
                                                        const chain::GroupParticipant& self) {
    const auto local = from_server_to_local(block);
    if (!local) {
        return std::nullopt;
    }
    const auto chain = chain::ClientBlockchain::create_from_block(*local);
    if (!chain) {
        return std::nullopt;
    }
    chain::GroupState group_state;
    group_state.non_participant_permissions = chain->group_state().non_participant_permissions;
    // An entry under the own user id is left out and replaced by self below, since
    // validate_group_state refuses a user id that appears twice. With users 5 and 7 in the group
    // and 7 joining again, the new list is 5 and 7, the latter with its new key.
    for (const auto& participant : chain->group_state().participants) {
        if (participant.user_id != self.user_id) {
            group_state.participants.push_back(participant);
        }
    }
    group_state.participants.push_back(self);
    const auto changes = make_changes_for_new_state(group_state);
    if (changes.empty()) {
        return std::nullopt;
    }
    return chain->build_block(changes, key);
}

// Makes a new group key and wraps it in two layers: the key is encrypted once under header_secret,
// and header_secret is encrypted for each participant under a secret shared between the ephemeral
// key and that participant's public key. If this fails for one participant the result is empty,
// and no block is built.
std::vector<chain::Change> Session::make_changes_for_new_state(
    const chain::GroupState& group_state) {
    const auto ephemeral = openssl::Key25519::generate();
    std::array<std::uint8_t, kKeySize> raw_key;
    std::array<std::uint8_t, kKeySize> header_secret;
    bytes::random_fill(raw_key);
    bytes::random_fill(header_secret);
    const tl::Bytes encrypted_key = MessageEncryption::encrypt_data(raw_key, header_secret, {});
    bytes::set_with_const(raw_key, 0);

    chain::SharedKey shared_key;
    shared_key.ephemeral_public_key = ephemeral.public_key_bytes();
    shared_key.encrypted_shared_key.assign(encrypted_key.begin(), encrypted_key.end());
    for (const auto& participant : group_state.participants) {
        const auto secret = ephemeral.compute_shared_secret(participant.public_key);
        auto header = MessageEncryption::encrypt_header(header_secret, encrypted_key, secret);
        if (!header) {
            return {};
        }
        // Id and header are pushed together, so equal indexes belong together; decrypt_shared_key
        // finds its header by the position of the user id.
        shared_key.destination_user_ids.push_back(participant.user_id);
        shared_key.destination_headers.push_back(std::move(*header));
    }
    bytes::set_with_const(header_secret, 0);
    // The group change has to come first: State::apply_change clears the shared key with it, and
    // set_shared_key accepts a key only when none is set and its destinations match the new
    // participants.
    return {chain::Change{chain::ChangeSetGroupState{group_state}},
            chain::Change{chain::ChangeSetSharedKey{std::move(shared_key)}}};
}

// Reads the group key of the chain's current block and hands it to the encryption as the epoch
// numbered by the chain height. The previous epoch is given up before the checks, so it also
// expires when the own user is no longer in the group.
bool Session::update_group_shared_key() {
    // Subtracted as unsigned so that the lowest height wraps instead of overflowing. Height 5
    // gives epoch 4, height 0 gives -1.
    const auto previous_epoch =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(chain_->height()) - 1u);
    encryption_->forget_shared_key(previous_epoch, chain_->previous_block_hash());
    const chain::GroupState group_state = chain_->group_state();
    const auto self = State::find_participant(group_state, own_key_.public_key_bytes());
    if (!self || self->user_id != encryption_->user_id()) {
        fail("not a participant of the group");
        return false;
    }
    auto key = decrypt_shared_key();
    if (!key) {
        fail("group key not readable");
        return false;
    }
    // group_state_version is the lowest version among the participants, so one participant at
    // version 0 keeps the plain key in use for the whole group. Above 0 the key is mixed with the
    // block hash, and the first 32 of the 64 HMAC bytes become the epoch key.
    if (State::group_state_version(group_state) > 0) {
        const auto derived = openssl::Hmac::sha512(*key, chain_->last_block_hash());
        key->assign(derived.begin(), derived.begin() + kKeySize);
    }
    if (!encryption_->add_shared_key(chain_->height(), chain_->last_block_hash(), std::move(*key),
                                     group_state)) {
        fail("group key not taken");
        return false;
    }
    return true;
}

std::optional<tl::Bytes> Session::decrypt_shared_key() const {
    const chain::SharedKey& shared_key = chain_->group_shared_key();
    const auto& ids = shared_key.destination_user_ids;
    const auto position = std::find(ids.begin(), ids.end(), encryption_->user_id());
    if (position == ids.end()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(position - ids.begin());
    // Ids and headers are separate lists, so an index found in one is checked against the length
    // of the other.
    if (index >= shared_key.destination_headers.size()) {
        return std::nullopt;
    }
    // The same secret that the block's builder got from the ephemeral private key and the own
    // public key. It opens the header, and the header secret inside opens the group key.
    const auto secret = own_key_.compute_shared_secret(shared_key.ephemeral_public_key);
    const auto encrypted_key = as_bytes(shared_key.encrypted_shared_key);
    const auto header_secret = MessageEncryption::decrypt_header(
        shared_key.destination_headers[index], encrypted_key, secret);
    if (!header_secret) {
        return std::nullopt;
    }
    auto key = MessageEncryption::decrypt_data(encrypted_key, *header_secret, {});
    if (!key || key->size() != kKeySize) {
        return std::nullopt;
    }
    return key;
}

void Session::refresh_from_call() {
    std::optional<tl::Bytes> emoji_hash;
    {
        std::lock_guard lock(mutex_);
        if (!chain_) {
            return;
        }
        // Copied under the lock, which is released before update_emojis takes mutex_ itself.
        emoji_hash = verification_->emoji_hash();
    }
    update_emojis(emoji_hash);
}

void Session::update_emojis(const std::optional<tl::Bytes>& emoji_hash) {
    if (!emoji_hash) {
        return;
    }
    std::string text = utils::EmojiFingerprint::from_hash(*emoji_hash);
    {
        std::lock_guard lock(mutex_);
        emoji_text_ = text;
    }
    // Called without the lock, so that the callback can call get_fingerprint_emojis, which takes
    // it.
    emoji_callback_(std::move(text));
}

void Session::check_for_outbound_messages() {
    std::vector<tl::Bytes> messages;
    {
        std::lock_guard lock(mutex_);
        if (!chain_) {
            return;
        }
        messages = verification_->pull_outbound_messages();
    }
    if (!messages.empty()) {
        outbound_block_callback_(messages.back());
    }
}

tl::Bytes Session::public_key() const {
    const auto key = own_key_.public_key_bytes();
    return tl::Bytes(key.begin(), key.end());
}

std::string Session::get_fingerprint_emojis() const {
    std::lock_guard lock(mutex_);
    return emoji_text_;
}

void Session::on_outbound_block(std::function<void(tl::Bytes)> callback) {
    outbound_block_callback_ = std::move(callback);
}

void Session::on_subchain_request(std::function<void(SubchainRequest)> callback) {
    subchain_request_callback_ = std::move(callback);
}

void Session::on_update_emoji_hash(std::function<void(std::string)> callback) {
    emoji_callback_ = std::move(callback);
}

void Session::on_failure(std::function<void(std::string)> callback) {
    failure_callback_ = std::move(callback);
}

// Frames go out on channel 0. An empty result stands for a failed session, a refused frame and a
// thrown error alike, so the caller cannot tell them apart.
std::vector<std::uint8_t> Session::encrypt(const std::vector<std::uint8_t>& frame,
                                           size_t unencryptedPrefixSize) {
    std::lock_guard lock(mutex_);
    if (failed_) {
        return {};
    }
    try {
        auto encrypted = encryption_->encrypt(0, frame, unencryptedPrefixSize);
        return encrypted ? std::move(*encrypted) : std::vector<std::uint8_t>{};
    } catch (...) {
        return {};
    }
}

std::vector<std::uint8_t> Session::decrypt(std::int64_t senderUserId,
                                           const std::vector<std::uint8_t>& frame) {
    std::lock_guard lock(mutex_);
    if (failed_) {
        return {};
    }
    try {
        auto decrypted = encryption_->decrypt(senderUserId, frame);
        return decrypted ? std::move(*decrypted) : std::vector<std::uint8_t>{};
    } catch (...) {
        return {};
    }
}

}  // namespace sonorix::e2e
