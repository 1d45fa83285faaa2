/*
 * Reads and writes source descriptions, keeping just the SSRC and CNAME of each chunk. Parse and
 * AddCName both maintain block_length_ alongside chunks_, and WriteTo depends on the two agreeing.
 * Parse works on a local list and commits at the end, so a refused packet changes nothing.
 */
#include "kit/rtp/rtcp_sdes.h"

#include <cstring>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {
namespace {

constexpr uint8_t kEndItem = 0;
constexpr uint8_t kCnameItem = 1;

// SSRC, the CNAME item, then at least one zero byte ending the item list and padding the chunk
// to a word boundary.
size_t ChunkLength(const Sdes::Chunk& chunk) {
    // A 5-byte name uses 12 bytes and needs no more; a 6-byte name uses 13 and is rounded up to
    // 16.
    const size_t used = 4 + 2 + chunk.cname.size() + 1;
    return (used + 3) & ~size_t{3};
}

}  // namespace

bool Sdes::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType) return false;
    const uint8_t* const begin = packet.payload();
    const uint8_t* const end = begin + packet.payload_size_bytes();
    std::vector<Chunk> chunks;
    const uint8_t* at = begin;
    for (size_t i = 0; i < packet.count(); ++i) {
        if (end - at < 4) return false;
        Chunk chunk;
        chunk.ssrc = ReadBE32(at);
        at += 4;
        bool ended = false;
        while (at < end) {
            const uint8_t type = *at;
            // The end item is a lone byte with no length, so it has to be recognised before at[1]
            // is read.
            if (type == kEndItem) {
                ended = true;
                break;
            }
            if (end - at < 2 || static_cast<size_t>(end - at - 2) < at[1]) return false;
            // Other item types are skipped by their length. A repeated CNAME replaces the earlier
            // one.
            if (type == kCnameItem) chunk.cname.assign(reinterpret_cast<const char*>(at + 2), at[1]);
            at += 2 + at[1];
        }
        // Running out of bytes without an end item also leaves the loop, and is refused.
        if (!ended) return false;
        // The end item and the padding after it reach the next word boundary.
        const size_t offset = static_cast<size_t>(at - begin) + 1;
        const size_t next = (offset + 3) & ~size_t{3};
        if (next > packet.payload_size_bytes()) return false;
        at = begin + next;
        chunks.push_back(std::move(chunk));
    }
    chunks_ = std::move(chunks);
    // Recounted from what WriteTo would emit, which can be shorter than the received packet
    // because other items were dropped.
    block_length_ = CommonHeader::kHeaderSizeBytes;
    for (const auto& chunk : chunks_) block_length_ += ChunkLength(chunk);
    sender_ssrc_ = chunks_.empty() ? 0 : chunks_.front().ssrc;
    return true;
}

bool Sdes::AddCName(uint32_t ssrc, std::string_view cname) {
    if (chunks_.size() >= kMaxNumberOfChunks || cname.size() > kMaxCnameLength) return false;
    chunks_.push_back({ssrc, std::string(cname)});
    block_length_ += ChunkLength(chunks_.back());
    if (chunks_.size() == 1) sender_ssrc_ = ssrc;
    return true;
}

size_t Sdes::BlockLength() const { return block_length_; }

void Sdes::WriteTo(uint8_t* out) const {
    WriteHeader(static_cast<uint8_t>(chunks_.size()), kPacketType, block_length_, out);
    uint8_t* at = out + CommonHeader::kHeaderSizeBytes;
    for (const auto& chunk : chunks_) {
        const size_t length = ChunkLength(chunk);
        // Zeroing first supplies the end item and the padding after the name.
        std::memset(at, 0, length);
        WriteBE32(at, chunk.ssrc);
        at[4] = kCnameItem;
        at[5] = static_cast<uint8_t>(chunk.cname.size());
        std::memcpy(at + 6, chunk.cname.data(), chunk.cname.size());
        at += length;
    }
}

}  // namespace webrtc::rtcp
