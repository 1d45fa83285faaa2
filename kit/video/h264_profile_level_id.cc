/*
 * Converts between the profile-level-id text used in SDP and a pair of profile and level. Parsing
 * splits six hex digits into profile_idc, a byte of constraint flags and level_idc, settles the
 * level, then matches the first two bytes against a table. Formatting goes the other way with a
 * fixed prefix per profile, and CreateH264Format puts the result into the format's parameters.
 * Level 1b shares its level byte with level 1.1, so both directions handle it apart.
 */
#include "kit/video/h264_profile_level_id.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "kit/video/video_codec_type.h"

namespace webrtc {
namespace {

// constraint_set3 marks level 1b in the Baseline, Constrained Baseline and Main profiles.
constexpr uint8_t kConstraintSet3 = 0x10;

// One profile: profile_idc and the profile-iop bits that must match under the mask (x = don't
// care in RFC 6184's table).
struct ProfilePattern {
    uint8_t profile_idc;
    uint8_t iop_mask;
    uint8_t iop_value;
    H264Profile profile;
};

// No input matches two rows, so their order does not matter. For 0x42 with flags 0xe0, 0xe0 & 0x4f
// is 0x40, which fits the first row and not the Baseline row, whose value is 0x00. The masks for
// 0x42, 0x4d and 0x58 leave out bit 0x10, so the level 1b flag does not disturb the match.
constexpr ProfilePattern kProfilePatterns[] = {
    {0x42, 0x4f, 0x40, H264Profile::kProfileConstrainedBaseline},  // x1xx0000
    {0x4d, 0x8f, 0x80, H264Profile::kProfileConstrainedBaseline},  // 1xxx0000
    {0x58, 0xcf, 0xc0, H264Profile::kProfileConstrainedBaseline},  // 11xx0000
    {0x42, 0x4f, 0x00, H264Profile::kProfileBaseline},             // x0xx0000
    {0x58, 0xcf, 0x80, H264Profile::kProfileBaseline},             // 10xx0000
    {0x4d, 0xaf, 0x00, H264Profile::kProfileMain},                 // 0x0x0000
    {0x64, 0xff, 0x00, H264Profile::kProfileHigh},                 // 00000000
    {0x64, 0xff, 0x0c, H264Profile::kProfileConstrainedHigh},      // 00001100
    {0xf4, 0xff, 0x00, H264Profile::kProfilePredictiveHigh444},    // 00000000
};

// Guards the cast to H264Level in the parser, so the list has to follow the enum. 0 is left out: a
// zero level byte must not turn into kLevel1_b, whose enum value is 0.
bool IsLevel(int value) {
    switch (value) {
        case 10:
        case 11:
        case 12:
        case 13:
        case 20:
        case 21:
        case 22:
        case 30:
        case 31:
        case 32:
        case 40:
        case 41:
        case 42:
        case 50:
        case 51:
        case 52:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<H264ProfileLevelId> ParseH264ProfileLevelId(const std::string& text) {
    if (text.size() != 6) return std::nullopt;
    // strtoul alone would also accept leading spaces, a sign or a 0x prefix, so every character is
    // checked first.
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 16);
    // For 42e01f this gives profile_idc 0x42, iop 0xe0 and level_idc 31.
    const uint8_t profile_idc = static_cast<uint8_t>(value >> 16);
    const uint8_t iop = static_cast<uint8_t>(value >> 8);
    const int level_idc = static_cast<int>(value & 0xff);

    H264Level level;
    // This test must come before IsLevel, which would take 11 as plain level 1.1. It ignores the
    // profile, but the rows for 0x64 and 0xf4 compare all flag bits, so they never match with this
    // flag set.
    if (level_idc == static_cast<int>(H264Level::kLevel1_1) && (iop & kConstraintSet3)) {
        level = H264Level::kLevel1_b;
    } else if (IsLevel(level_idc)) {
        level = static_cast<H264Level>(level_idc);
    } else {
        return std::nullopt;
    }
    for (const ProfilePattern& p : kProfilePatterns) {
        if (p.profile_idc == profile_idc && (iop & p.iop_mask) == p.iop_value) {
            return H264ProfileLevelId{p.profile, level};
        }
    }
    return std::nullopt;
}

std::optional<H264ProfileLevelId> ParseSdpForH264ProfileLevelId(const CodecParameterMap& params) {
    const auto it = params.find(kH264FmtpProfileLevelId);
    // Only a missing parameter gets the default; one that is present but malformed yields none.
    if (it == params.end()) {
        return H264ProfileLevelId{H264Profile::kProfileConstrainedBaseline, H264Level::kLevel3_1};
    }
    return ParseH264ProfileLevelId(it->second);
}

std::optional<std::string> H264ProfileLevelIdToString(const H264ProfileLevelId& id) {
    // These strings hold level byte 0b (11) together with flag 0x10, which the parser reads back
    // as 1b. The remaining profiles have no such form.
    if (id.level == H264Level::kLevel1_b) {
        switch (id.profile) {
            case H264Profile::kProfileConstrainedBaseline:
                return std::string("42f00b");
            case H264Profile::kProfileBaseline:
                return std::string("42100b");
            case H264Profile::kProfileMain:
                return std::string("4d100b");
            default:
                return std::nullopt;
        }
    }
    const char* prefix = nullptr;
    // Each profile needs a case here: without one, prefix would stay null and be passed to %s.
    switch (id.profile) {
        case H264Profile::kProfileConstrainedBaseline:
            prefix = "42e0";
            break;
        case H264Profile::kProfileBaseline:
            prefix = "4200";
            break;
        case H264Profile::kProfileMain:
            prefix = "4d00";
            break;
        case H264Profile::kProfileConstrainedHigh:
            prefix = "640c";
            break;
        case H264Profile::kProfileHigh:
            prefix = "6400";
            break;
        case H264Profile::kProfilePredictiveHigh444:
            prefix = "f400";
            break;
    }
    char text[16];
    // The enum values are the level_idc numbers, so level 3.1 prints 31 as 1f and Constrained
    // Baseline becomes 42e01f.
    std::snprintf(text, sizeof(text), "%s%02x", prefix, static_cast<unsigned>(id.level));
    return std::string(text);
}

SdpVideoFormat CreateH264Format(H264Profile profile, H264Level level,
                                const std::string& packetization_mode, bool add_scalability_modes) {
    const auto profile_level_id = H264ProfileLevelIdToString(H264ProfileLevelId{profile, level});
    // The list stays empty unless the caller asks for modes; those added have one spatial layer
    // and one to three temporal layers.
    std::vector<ScalabilityMode> modes;
    if (add_scalability_modes) {
        modes = {ScalabilityMode::kL1T1, ScalabilityMode::kL1T2, ScalabilityMode::kL1T3};
    }
    return SdpVideoFormat(kH264CodecName,
                          {{kH264FmtpProfileLevelId, profile_level_id.value_or("")},
                           {kH264FmtpLevelAsymmetryAllowed, "1"},
                           {kH264FmtpPacketizationMode, packetization_mode}},
                          std::move(modes));
}

}  // namespace webrtc
