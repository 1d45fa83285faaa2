/*
 * Encrypts and decrypts frames for a group whose key changes from epoch to epoch. encrypt protects
 * a frame once with a fresh random secret and wraps that secret under the key of each epoch held;
 * decrypt finds an epoch it also holds, unwraps the secret, then checks the sender's signature and
 * the replay window. add_shared_key and forget_shared_key control which epochs are held, and sync,
 * run at the start of all four, does the delayed removal, as no timer is used. No method here
 * takes a lock and even decrypt changes state, so the caller must serialise the calls.
 */
#include "e2e/session_encryption.hpp"

#include <array>
#include <wrtc/crypto/bytes.hpp>

#include "e2e/message_encryption.hpp"
#include "e2e/state.hpp"
#include "kit/base/time_utils.h"

namespace sonorix::e2e {
namespace {

using chain::MessageEncryption;

constexpr std::size_t kWordSize = 4;
// Also the size of one wrapped secret: encrypt refuses any other length, and decrypt steps through
// both lists with it.
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kSignatureSize = openssl::Key25519::kSignatureSize;
constexpr std::size_t kSecretSize = 32;
// Channel and sequence number open every packet's plaintext.
constexpr std::size_t kPacketHeaderSize = 2 * kWordSize;

void append_uint32(tl::Bytes& out, std::uint32_t value) {
    MessageEncryption::append_int32(out, value);
}

void append_raw(tl::Bytes& out, SessionEncryption::ByteSpan data) {
    out.insert(out.end(), data.begin(), data.end());
}

tl::Bytes magic(std::uint32_t value) {
    tl::Bytes out;
    append_uint32(out, value);
    return out;
}

std::uint32_t read_frame_uint32(SessionEncryption::ByteSpan data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// The signature covers this short value, not the packet bytes. large_id comes out of encrypt_data
// or decrypt_data, so both sides can build the same input.
tl::Bytes signed_data(const MessageEncryption::LargeId& large_id) {
    tl::Bytes out = magic(SessionEncryption::kSignedDataMagic);
    append_raw(out, large_id);
    return out;
}

}  // namespace

SessionEncryption::SessionEncryption(std::int64_t user_id, openssl::Key25519 own_key)
    : user_id_(user_id), own_key_(std::move(own_key)) {}

void SessionEncryption::sync() {
    const std::int64_t now = webrtc::TimeMillis();
    while (!forget_queue_.empty()) {
        const auto [due, epoch] = forget_queue_.front();
        // The delay is constant, so the front entry is due first and the loop can stop there. With
        // more than kMaxEpochs held, queued epochs go early, oldest request first; an epoch that
        // was not queued stays.
        if (now < due && epochs_.size() <= kMaxEpochs) {
            return;
        }
        const auto found = epochs_.find(epoch);
        if (found != epochs_.end()) {
            epoch_by_hash_.erase(found->second.block_hash);
            epochs_.erase(found);
        }
        forget_queue_.pop_front();
    }
}

bool SessionEncryption::add_shared_key(std::int32_t epoch, const tl::Int256& block_hash,
                                       tl::Bytes key, const chain::GroupState& group_state) {
    sync();
    // The key is stored only if the group state lists this participant under both its own public
    // key and its user id.
    const auto self = State::find_participant(group_state, own_key_.public_key_bytes());
    if (!self || self->user_id != user_id_) {
        return false;
    }
    epoch_by_hash_[block_hash] = epoch;
    epochs_[epoch] = EpochInfo{epoch, block_hash, self->user_id, std::move(key), group_state};
    return true;
}

// The epoch stays usable for kForgetDelayMs, so frames already on their way under its key can
// still be decrypted. An epoch that is not held may be queued too; sync then just drops the entry.
void SessionEncryption::forget_shared_key(std::int32_t epoch, const tl::Int256& /*block_hash*/) {
    sync();
    forget_queue_.emplace_back(webrtc::TimeMillis() + kForgetDelayMs, epoch);
}

// The result is prefix, epoch count, block hashes, wrapped secrets, packet and prefix size. A
// 10-byte prefix and two epochs give 10 + 4 + 64 + 64 + 4 = 146 bytes around the packet. The
// prefix stays readable but goes into the associated data.
std::optional<tl::Bytes> SessionEncryption::encrypt(std::int32_t channel, ByteSpan frame,
                                                    std::size_t prefix_size) {
    sync();
    if (prefix_size > frame.size() || prefix_size >= kPrefixSizeLimit || epochs_.empty()) {
        return std::nullopt;
    }
    const ByteSpan prefix = frame.first(prefix_size);

    tl::Bytes epoch_part;
    epoch_part.reserve(kWordSize + kHashSize * epochs_.size());
    append_uint32(epoch_part, static_cast<std::uint32_t>(epochs_.size()));
    for (const auto& [number, info] : epochs_) {
        append_raw(epoch_part, info.block_hash);
    }

    std::array<std::uint8_t, kSecretSize> secret;
    bytes::random_fill(secret);

    tl::Bytes associated_header = epoch_part;
    append_raw(associated_header, prefix);
    const auto packet =
        encrypt_packet_with_secret(channel, associated_header, frame.subspan(prefix_size), secret);
    if (!packet) {
        return std::nullopt;
    }

    tl::Bytes out;
    out.reserve(prefix_size + epoch_part.size() + kHashSize * epochs_.size() + packet->size() +
                kWordSize);
    append_raw(out, prefix);
    append_raw(out, epoch_part);
    // Needs the finished packet, which is an input to each wrapped secret. It walks epochs_ in the
    // same order as the hashes above, since decrypt pairs hash i with secret i.
    for (const auto& [number, info] : epochs_) {
        const auto header = MessageEncryption::encrypt_header(secret, *packet, info.key);
        if (!header || header->size() != kHashSize) {
            return std::nullopt;
        }
        append_raw(out, *header);
    }
    append_raw(out, *packet);
    append_uint32(out, static_cast<std::uint32_t>(prefix_size));
    return out;
}

std::optional<tl::Bytes> SessionEncryption::encrypt_packet_with_secret(std::int32_t channel,
                                                                       ByteSpan associated_header,
                                                                       ByteSpan data,
                                                                       ByteSpan secret) {
    if (!valid_channel_id(channel)) {
        return std::nullopt;
    }
    std::uint32_t& sequence_number = sequence_numbers_[channel];
    // Refuses rather than wrapping to 0, as receivers reject repeated and old numbers. A number
    // spent on a frame that fails later leaves a gap, which check_not_seen accepts.
    if (sequence_number == 0xFFFFFFFF) {
        return std::nullopt;
    }
    ++sequence_number;

    tl::Bytes plaintext;
    plaintext.reserve(kPacketHeaderSize + data.size());
    append_uint32(plaintext, static_cast<std::uint32_t>(channel));
    append_uint32(plaintext, sequence_number);
    append_raw(plaintext, data);

    tl::Bytes extra = magic(kAssociatedDataMagic);
    append_raw(extra, associated_header);
    MessageEncryption::LargeId large_id;
    tl::Bytes packet = MessageEncryption::encrypt_data(plaintext, secret, extra, &large_id);
    const auto signature = own_key_.sign(signed_data(large_id));
    append_raw(packet, signature);
    return packet;
}

std::optional<tl::Bytes> SessionEncryption::decrypt(std::int64_t sender_user_id, ByteSpan frame) {
    sync();
    if (frame.size() < kWordSize) {
        return std::nullopt;
    }
    const std::size_t prefix_size = read_frame_uint32(frame.last(kWordSize));
    // The size comes from the frame itself, so it is checked before any slicing; the subtraction
    // cannot underflow because at least four bytes are present.
    if (prefix_size >= kPrefixSizeLimit || prefix_size > frame.size() - kWordSize) {
        return std::nullopt;
    }
    const ByteSpan body = frame.subspan(prefix_size, frame.size() - kWordSize - prefix_size);
    if (sender_user_id == user_id_ || body.size() < kWordSize) {
        return std::nullopt;
    }
    const std::size_t count = read_frame_uint32(body);
    // Bounding the count first keeps the offsets below small. For two epochs the wrapped secrets
    // start at 4 + 64 = 68 and the packet at 132.
    if (count > kMaxEpochs) {
        return std::nullopt;
    }
    const std::size_t headers_offset = kWordSize + kHashSize * count;
    const std::size_t packet_offset = headers_offset + kHashSize * count;
    if (body.size() < packet_offset) {
        return std::nullopt;
    }
    const ByteSpan epoch_part = body.first(headers_offset);
    const ByteSpan packet = body.subspan(packet_offset);

    for (std::size_t i = 0; i < count; ++i) {
        tl::Int256 hash;
        const ByteSpan hash_bytes = body.subspan(kWordSize + kHashSize * i, kHashSize);
        std::copy(hash_bytes.begin(), hash_bytes.end(), hash.begin());
        const auto number = epoch_by_hash_.find(hash);
        // Epochs this side does not hold are skipped. The first secret that unwraps decides the
        // result: if its packet is then refused, no other epoch is tried.
        if (number == epoch_by_hash_.end()) {
            continue;
        }
        const auto info = epochs_.find(number->second);
        if (info == epochs_.end()) {
            continue;
        }
        const auto secret = MessageEncryption::decrypt_header(
            body.subspan(headers_offset + kHashSize * i, kHashSize), packet, info->second.key);
        if (!secret) {
            continue;
        }
        return decrypt_packet_with_secret(sender_user_id, epoch_part, frame.first(prefix_size),
                                          packet, *secret, info->second.group_state);
    }
    return std::nullopt;
}

std::optional<tl::Bytes> SessionEncryption::decrypt_packet_with_secret(
    std::int64_t sender_user_id, ByteSpan epoch_part, ByteSpan prefix, ByteSpan packet,
    ByteSpan secret, const chain::GroupState& group_state) {
    // Looks in the group state of the epoch that opened the frame, so the signature is checked
    // with the key the sender had there, and a user outside that group is refused.
    const auto sender = State::find_participant(group_state, sender_user_id);
    if (!sender || packet.size() < kSignatureSize) {
        return std::nullopt;
    }
    // Must repeat the byte order used by encrypt: constant, epoch part, prefix.
    tl::Bytes extra = magic(kAssociatedDataMagic);
    append_raw(extra, epoch_part);
    append_raw(extra, prefix);
    MessageEncryption::LargeId large_id;
    const auto plaintext = MessageEncryption::decrypt_data(
        packet.first(packet.size() - kSignatureSize), secret, extra, &large_id);
    if (!plaintext) {
        return std::nullopt;
    }
    if (!openssl::Key25519::verify(sender->public_key, signed_data(large_id),
                                   packet.last(kSignatureSize))) {
        return std::nullopt;
    }
    if (plaintext->size() < kPacketHeaderSize) {
        return std::nullopt;
    }
    const std::uint32_t channel = read_frame_uint32(*plaintext);
    if (channel >= kChannelCount) {
        return std::nullopt;
    }
    const std::uint32_t sequence_number = read_frame_uint32(ByteSpan(*plaintext).subspan(kWordSize));
    const auto channel_id = static_cast<std::int32_t>(channel);
    // Comes after the signature check, so a packet with a bad signature cannot use up a sequence
    // number or move the window.
    if (!check_not_seen(sender->public_key, channel_id, sequence_number)) {
        return std::nullopt;
    }
    mark_as_seen(sender->public_key, channel_id, sequence_number);

    tl::Bytes out;
    out.reserve(prefix.size() + plaintext->size() - kPacketHeaderSize);
    append_raw(out, prefix);
    append_raw(out, ByteSpan(*plaintext).subspan(kPacketHeaderSize));
    return out;
}

// The smallest number kept is the lower limit: with 5 and 7 in the window, 6 is accepted while 7
// and 4 are refused. An empty window accepts any number.
bool SessionEncryption::check_not_seen(const tl::Int256& public_key, std::int32_t channel,
                                       std::uint32_t number) {
    const auto& window = replay_windows_[{public_key, channel}];
    if (window.empty()) {
        return true;
    }
    return number >= *window.begin() && !window.contains(number);
}

// Call only after check_not_seen has agreed. Dropping the smallest entries raises the lower limit,
// so a dropped number stays refused. Once 5 is marked, kReplayWindow + 5 keeps it and
// kReplayWindow + 6 pushes it out.
void SessionEncryption::mark_as_seen(const tl::Int256& public_key, std::int32_t channel,
                                     std::uint32_t number) {
    auto& window = replay_windows_[{public_key, channel}];
    window.insert(number);
    // Without wrap-around: a wrapped bound would let a number near the top evict itself and so
    // be accepted again and again.
    while (!window.empty() &&
           (window.size() > kReplayWindow ||
            std::uint64_t{*window.begin()} + kReplayWindow < std::uint64_t{number})) {
        window.erase(window.begin());
    }
}

bool SessionEncryption::valid_channel_id(std::int32_t channel) {
    // The cast turns negative channels into large values, -1 into 4294967295, so one comparison
    // covers both ends.
    return static_cast<std::uint32_t>(channel) < kChannelCount;
}

}  // namespace sonorix::e2e
