/*
 * Runs one commit-and-reveal cycle per chain height and turns the participants' nonces into a
 * single hash. A new block resets the cycle, queues the own signed commit and replays the
 * broadcasts that arrived early for that height. Incoming broadcasts are then sorted by height:
 * older ones are ignored, later ones stashed, and current ones checked and counted. The last
 * missing commit opens the reveal stage, and the last missing reveal produces the hash. The own
 * commit and reveal are not counted when queued; they have to come back through
 * receive_inbound_message like those of the others.
 */
#include "e2e/session_verification.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/hash.hpp>

#include "tl/tl_reader.hpp"
#include "tl/tl_writer.hpp"

namespace sonorix::e2e {
namespace {

// Only a message that parses completely counts.
std::optional<chain::GroupBroadcast> parse_broadcast(std::span<const std::uint8_t> message) {
    tl::TlReader reader(message);
    chain::GroupBroadcast broadcast = chain::GroupBroadcast::fetch_boxed(reader);
    if (!reader.finish()) {
        return std::nullopt;
    }
    return broadcast;
}

std::int32_t chain_height_of(const chain::GroupBroadcast& broadcast) {
    return std::visit([](const auto& message) { return message.chain_height; }, broadcast.value);
}

const tl::Int256& chain_hash_of(const chain::GroupBroadcast& broadcast) {
    return std::visit([](const auto& message) -> const tl::Int256& { return message.chain_hash; },
                      broadcast.value);
}

}  // namespace

SessionVerification::SessionVerification(std::int64_t user_id, openssl::Key25519 own_key)
    : user_id_(user_id), own_key_(std::move(own_key)) {}

// Abandons a cycle that is still running and starts over with a fresh nonce. The participants are
// copied from the new block, so signatures and completeness are judged by that list until the next
// block.
void SessionVerification::on_new_main_block(const chain::Blockchain& chain) {
    own_nonce_ = random_nonce();
    height_ = chain.height();
    chain_hash_ = chain.hash();
    cycle_state_ = kCommits;
    commits_.clear();
    reveals_.clear();
    emoji_hash_.reset();
    reveal_sent_ = false;
    participants_.clear();
    for (const chain::GroupParticipant& participant : chain.current_group_state().participants) {
        participants_.emplace(participant.user_id, participant.public_key);
    }

    chain::GroupBroadcastNonceCommit commit;
    commit.user_id = user_id_;
    commit.chain_height = height_;
    commit.chain_hash = chain_hash_;
    commit.nonce_hash = sha256(own_nonce_);
    // Messages not yet pulled belong to the previous height, which receivers on the new block
    // ignore.
    outbound_.clear();
    outbound_.push_back(sign_and_serialize(commit));

    std::list<tl::Bytes> stashed;
    if (auto entry = early_broadcasts_.find(height_); entry != early_broadcasts_.end()) {
        stashed = std::move(entry->second);
        early_broadcasts_.erase(entry);
    }
    // Heights below the chain's are never reached again.
    early_broadcasts_.erase(early_broadcasts_.begin(), early_broadcasts_.lower_bound(height_));
    if (stashed.empty()) {
        return;
    }
    // Replayed in order of arrival, because a reveal is refused while a commit is still missing.
    // The hash is compared here since the block of that height was not known when the message was
    // stashed.
    for (const tl::Bytes& message : stashed) {
        const auto broadcast = parse_broadcast(message);
        if (broadcast && chain_hash_of(*broadcast) == chain_hash_) {
            process_broadcast(*broadcast);
        }
    }
    emit_reveal_if_needed();
}

bool SessionVerification::receive_inbound_message(std::span<const std::uint8_t> message) {
    const auto broadcast = parse_broadcast(message);
    if (!broadcast) {
        return false;
    }
    const std::int32_t height = chain_height_of(*broadcast);
    // A late message for a passed height is normal, so it is dropped without being reported as
    // refused.
    if (height < height_) {
        return true;
    }
    if (height > height_) {
        return stash_early(height, message);
    }
    const bool result = chain_hash_of(*broadcast) == chain_hash_ && process_broadcast(*broadcast);
    emit_reveal_if_needed();
    return result;
}

std::vector<tl::Bytes> SessionVerification::pull_outbound_messages() {
    return std::exchange(outbound_, {});
}

std::size_t SessionVerification::early_broadcast_count() const {
    std::size_t count = 0;
    for (const auto& [height, messages] : early_broadcasts_) {
        count += messages.size();
    }
    return count;
}

bool SessionVerification::stash_early(std::int32_t height, std::span<const std::uint8_t> message) {
    // Compared in 64 bits: before the first block the current height is -1.
    if (std::int64_t{height} - height_ > kMaxEarlyHeightDistance ||
        early_broadcast_count() >= kMaxEarlyTotal) {
        return false;
    }
    // A commit and a reveal from everyone, with room for participants who join meanwhile.
    std::list<tl::Bytes>& messages = early_broadcasts_[height];
    // With 3 participants one height may hold 2 * 3 + 16 = 22 messages. Before the first block
    // there are no participants and the limit is 16. Signatures are checked on replay, not here.
    if (messages.size() >= 2 * participants_.size() + kMaxEarlyPerHeightSlack) {
        return false;
    }
    messages.emplace_back(message.begin(), message.end());
    return true;
}

bool SessionVerification::process_broadcast(const chain::GroupBroadcast& broadcast) {
    if (const auto* commit = std::get_if<chain::GroupBroadcastNonceCommit>(&broadcast.value)) {
        return process_commit(*commit);
    }
    return process_reveal(std::get<chain::GroupBroadcastNonceReveal>(broadcast.value));
}

template <class Message>
bool SessionVerification::signed_by_participant(const Message& message) const {
    // The key comes from the block's participant list and not from the message, so a sender
    // outside the group is refused.
    const auto participant = participants_.find(message.user_id);
    return participant != participants_.end() &&
           openssl::Key25519::verify(participant->second, data_to_sign(message), message.signature);
}

bool SessionVerification::process_commit(const chain::GroupBroadcastNonceCommit& commit) {
    if (cycle_state_ != kCommits || !signed_by_participant(commit) ||
        commits_.contains(commit.user_id)) {
        return false;
    }
    commits_.emplace(commit.user_id, commit.nonce_hash);
    // A sender must be a participant and counts once, so equal sizes mean that everyone has
    // committed. A second commit is refused and does not replace the first, which holds each
    // participant to the nonce chosen before any reveal.
    if (commits_.size() == participants_.size()) {
        cycle_state_ = kReveals;
    }
    return true;
}

bool SessionVerification::process_reveal(const chain::GroupBroadcastNonceReveal& reveal) {
    if (cycle_state_ != kReveals || !signed_by_participant(reveal) ||
        reveals_.contains(reveal.user_id)) {
        return false;
    }
    const auto commit = commits_.find(reveal.user_id);
    // The revealed nonce must hash to what the same user committed to, or it could be picked after
    // seeing the others.
    if (commit == commits_.end() || commit->second != sha256(reveal.nonce)) {
        return false;
    }
    reveals_.emplace(reveal.user_id, reveal.nonce);
    if (reveals_.size() < participants_.size()) {
        return true;
    }
    std::vector<tl::Int256> nonces;
    for (const auto& [user_id, nonce] : reveals_) {
        nonces.push_back(nonce);
    }
    // Ordered by nonce value, so the result depends neither on arrival order nor on user ids and
    // comes out the same for everyone. Nonces starting with 0x9a and 0x03 are joined with 0x03
    // first; three 32-byte nonces give a 96-byte key.
    std::sort(nonces.begin(), nonces.end());
    tl::Bytes key;
    for (const tl::Int256& nonce : nonces) {
        key.insert(key.end(), nonce.begin(), nonce.end());
    }
    const auto hash = openssl::Hmac::sha512(key, chain_hash_);
    emoji_hash_ = tl::Bytes(hash.begin(), hash.end());
    cycle_state_ = kFinished;
    return true;
}

// The own nonce stays private until the commits are complete, and reveal_sent_ limits it to one
// reveal per height.
void SessionVerification::emit_reveal_if_needed() {
    if (cycle_state_ != kReveals || reveal_sent_) {
        return;
    }
    reveal_sent_ = true;
    chain::GroupBroadcastNonceReveal reveal;
    reveal.user_id = user_id_;
    reveal.chain_height = height_;
    reveal.chain_hash = chain_hash_;
    reveal.nonce = own_nonce_;
    outbound_.push_back(sign_and_serialize(reveal));
}

// Serializes the whole message with a zeroed signature. Signing and checking both go through here,
// so they cover the same bytes; the message is taken by value to leave the caller's signature
// intact.
template <class Message>
tl::Bytes SessionVerification::data_to_sign(Message message) {
    message.signature = {};
    tl::TlWriter writer;
    message.store_boxed(writer);
    return writer.result();
}

template <class Message>
tl::Bytes SessionVerification::sign_and_serialize(Message message) const {
    message.signature = own_key_.sign(data_to_sign(message));
    tl::TlWriter writer;
    message.store_boxed(writer);
    return writer.result();
}

tl::Int256 SessionVerification::sha256(std::span<const std::uint8_t> data) {
    const tl::Bytes digest = openssl::Sha256::digest(data);
    tl::Int256 out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

tl::Int256 SessionVerification::random_nonce() {
    tl::Int256 nonce;
    bytes::random_fill(nonce);
    return nonce;
}

}  // namespace sonorix::e2e
