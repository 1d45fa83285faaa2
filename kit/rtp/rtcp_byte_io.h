/*
 * Assembles and splits big-endian integers one byte at a time, so neither the host's byte order
 * nor the pointer's alignment matters. The 64-bit read and the 32- and 64-bit writes are built
 * from narrower ones.
 */
#pragma once

#include <cstdint>

namespace webrtc::rtcp {

// Network byte order reads and writes on buffers whose bounds the caller has already checked.
inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadBE24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
// Each shifted byte is widened to unsigned first; as a promoted int, 0x80 << 24 would not fit.
inline uint32_t ReadBE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t ReadBE64(const uint8_t* p) {
    return static_cast<uint64_t>(ReadBE32(p)) << 32 | ReadBE32(p + 4);
}

inline void WriteBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Bits 24 to 31 of v are dropped, so the value must be below 2^24.
inline void WriteBE24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void WriteBE32(uint8_t* p, uint32_t v) {
    WriteBE16(p, static_cast<uint16_t>(v >> 16));
    WriteBE16(p + 2, static_cast<uint16_t>(v));
}
inline void WriteBE64(uint8_t* p, uint64_t v) {
    WriteBE32(p, static_cast<uint32_t>(v >> 32));
    WriteBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace webrtc::rtcp
