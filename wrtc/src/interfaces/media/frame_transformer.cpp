#include <wrtc/interfaces/media/frame_transformer.hpp>

#include <algorithm>
#include <span>

#include "kit/video/bitstream_reader.h"
#include "kit/video/h264_common.h"

namespace wrtc::interfaces::media {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kMaxEncryptAttempts = 4;

// The audio-level suffix: a flags byte whose bit 0 announces the level byte that follows.
constexpr uint8_t kLevelPresent = 0x01;
constexpr uint8_t kVoiceBit = 0x80;
constexpr uint8_t kLevelMask = 0x7F;

// VP8 frame tag: bit 0 of the first byte is set on inter frames. Key frames keep the 3-byte tag,
// the start code and the 4-byte size readable.
constexpr uint8_t kVp8InterFrameBit = 0x01;
constexpr size_t kVp8InterFramePrefix = 1;
constexpr size_t kVp8KeyFramePrefix = 10;

// H.264 NAL unit types and the masks that pick coded slices (types 1 and 5) out of a header.
constexpr uint8_t kNaluTypeMask = 0x1F;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kCodedSliceMask = 0x1B;
constexpr uint8_t kCodedSlice = 0x01;
constexpr uint8_t kFuStartOfCodedSliceMask = 0x9B;
constexpr uint8_t kFuStartOfCodedSlice = 0x81;
constexpr size_t kShortStartCode = 3;
// A failed slice header read still keeps the NAL header and a little more in the clear.
constexpr size_t kUnreadableSliceHeader = 4;
// Three Exp-Golomb values of at most 65 bits each, after the NAL header, even where every third
// byte is an emulation-prevention byte: the slice header never needs more of the unit.
constexpr size_t kSliceHeaderScanBytes = 64;

// The length of the clear part of a coded slice: its NAL header and first_mb_in_slice,
// slice_type and pic_parameter_set_id, rounded up to whole bytes, plus one.
size_t slice_header_length(std::span<const uint8_t> unit) {
    if (unit.size() < 2) return 0;
    const Bytes rbsp =
        webrtc::H264::ParseRbsp(unit.first(std::min(unit.size(), kSliceHeaderScanBytes)));
    if (rbsp.size() < 2) return 0;
    webrtc::BitstreamReader reader(std::span<const uint8_t>(rbsp).subspan(1));
    const size_t available = reader.RemainingBits();
    for (int value = 0; value < 3; ++value) reader.ReadExponentialGolomb();
    if (!reader.Ok()) return kUnreadableSliceHeader;
    const size_t consumed = available - reader.RemainingBits();
    return 2 + (consumed + 7) / 8;
}

// The end of the part of one NAL unit (payload at `s`, `n` bytes) that stays readable, and
// whether the walk over the frame's units ends with it.
std::pair<size_t, bool> readable_end(std::span<const uint8_t> frame, size_t s, size_t n) {
    if (n == 0) return {s + 1, false};
    const uint8_t header = frame[s];
    const uint8_t type = header & kNaluTypeMask;
    if (type == kStapA) {
        if (n < 3) return {s + 1, false};
        if (n == 3) return {s + 3, false};
        return {(frame[s + 3] & kCodedSliceMask) == kCodedSlice ? s + 7 : s + 3, false};
    }
    if (type == kFuA) {
        if (n == 1) return {s + 1, false};
        return {(frame[s + 1] & kFuStartOfCodedSliceMask) == kFuStartOfCodedSlice ? s + 6 : s + 2,
                false};
    }
    if ((header & kCodedSliceMask) == kCodedSlice) {
        return {s + slice_header_length(frame.subspan(s, n)), true};
    }
    if (type == webrtc::H264::kSei || type == webrtc::H264::kSps || type == webrtc::H264::kPps) {
        return {s + n, false};
    }
    return {s + 1, false};
}

struct ClearPrefix {
    Bytes plaintext;
    size_t size = 0;
};

// The plaintext of an Annex B frame (every start code four bytes long) and how many of its
// leading bytes stay readable.
ClearPrefix h264_clear_prefix(std::span<const uint8_t> frame) {
    const std::vector<webrtc::H264::NaluIndex> units = webrtc::H264::FindNaluIndices(frame);
    if (units.empty()) return {Bytes(frame.begin(), frame.end()), 0};

    size_t end = 0;
    for (const webrtc::H264::NaluIndex& unit : units) {
        const auto [readable, last] =
            readable_end(frame, unit.payload_start_offset, unit.payload_size);
        end = std::max(end, readable);
        if (last) break;
    }

    ClearPrefix result;
    result.plaintext.reserve(frame.size() + units.size());
    size_t copied = 0;
    size_t lengthenedInPrefix = 0;
    for (const webrtc::H264::NaluIndex& unit : units) {
        if (unit.payload_start_offset - unit.start_offset != kShortStartCode) continue;
        result.plaintext.insert(result.plaintext.end(), frame.begin() + copied,
                                frame.begin() + unit.start_offset);
        result.plaintext.push_back(0);
        copied = unit.start_offset;
        // Only the start codes inside the readable part move its end; counting later ones too
        // would leave that many bytes of slice data unencrypted.
        if (unit.start_offset < end) ++lengthenedInPrefix;
    }
    result.plaintext.insert(result.plaintext.end(), frame.begin() + copied, frame.end());
    result.size = end + lengthenedInPrefix;
    return result;
}

// An encrypted H.264 frame is sent as NAL units found by a start-code search: the encrypted part
// (and the two clear bytes before it, which could begin one) must not hold 00 00 01.
bool h264_result_acceptable(const Bytes& result, size_t prefix) {
    const size_t length = result.size();
    if (prefix == length) return true;
    const size_t base = prefix >= 2 ? prefix - 2 : 0;
    const size_t n = length > base ? length - base : 0;
    for (size_t i = 0; i + 3 < n;) {
        const uint8_t third = result[base + i + 2];
        if (third > 1) {
            i += 3;
        } else if (third == 0) {
            i += 1;
        } else {
            if (result[base + i] == 0 && result[base + i + 1] == 0) return false;
            i += 3;
        }
    }
    return true;
}

}  // namespace

FrameTransformer::FrameTransformer(bool isOutgoing, E2EEncryptor* encryptor, int64_t id,
                                   const PayloadKinds& payloadKinds,
                                   const LevelProvider& levelProvider,
                                   const LevelObserver& levelObserver)
    : isOutgoing(isOutgoing), id(id), encryptor(encryptor), payloadKinds(payloadKinds) {
    this->levelProvider = levelProvider;
    this->levelObserver = levelObserver;
}

void FrameTransformer::RegisterTransformedFrameCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    this->callback = std::move(callback);
}

void FrameTransformer::RegisterTransformedFrameSinkCallback(
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex);
    sinkCallbacks[ssrc] = std::move(callback);
}

void FrameTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex);
    sinkCallbacks.erase(ssrc);
}

void FrameTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
    std::lock_guard<std::mutex> lock(mutex);
    webrtc::TransformedFrameCallback* output = callback.get();
    if (auto it = sinkCallbacks.find(frame->GetSsrc()); it != sinkCallbacks.end() && it->second) {
        output = it->second.get();
    }
    if (output == nullptr) return;

    const auto kind = payloadKinds.find(frame->GetPayloadType());
    const PayloadType type = kind == payloadKinds.end() ? PayloadType::NONE : kind->second;
    std::optional<Bytes> result =
        isOutgoing ? encrypt_frame(*frame, type) : decrypt_frame(*frame, type);
    if (!result) return;
    frame->SetData(*result);
    output->OnTransformedFrame(std::move(frame));
}

std::optional<std::vector<uint8_t>> FrameTransformer::encrypt_frame(
    const webrtc::TransformableFrameInterface& frame, PayloadType kind) {
    const std::span<const uint8_t> data = frame.GetData();
    // Audio carries its level behind the payload. Video of a codec the map does not name gets
    // no suffix: a decoder would take the two bytes for part of the picture (a VP9 superframe
    // keeps its index in its last bytes), and receivers strip the suffix from audio only.
    const bool audio =
        kind == PayloadType::AUDIO ||
        (kind == PayloadType::NONE &&
         dynamic_cast<const webrtc::TransformableAudioFrameInterface*>(&frame) != nullptr);
    if (audio) {
        Bytes plaintext;
        plaintext.reserve(data.size() + 2);
        plaintext.assign(data.begin(), data.end());
        plaintext.push_back(kLevelPresent);
        uint8_t level = 0;
        if (const std::optional<std::pair<uint8_t, bool>> provided = levelProvider()) {
            level = static_cast<uint8_t>((provided->second ? kVoiceBit : 0) |
                                         (provided->first & kLevelMask));
        }
        plaintext.push_back(level);
        Bytes result = encryptor->encrypt(plaintext, 0);
        if (result.empty()) return std::nullopt;
        return result;
    }

    Bytes plaintext;
    size_t prefix = 0;
    if (kind == PayloadType::H264) {
        ClearPrefix clear = h264_clear_prefix(data);
        plaintext = std::move(clear.plaintext);
        prefix = clear.size;
    } else {
        plaintext.assign(data.begin(), data.end());
        if (kind == PayloadType::VP8 && !data.empty()) {
            prefix = (data[0] & kVp8InterFrameBit) != 0 ? kVp8InterFramePrefix : kVp8KeyFramePrefix;
        }
    }
    prefix = std::min(prefix, plaintext.size());

    for (int attempt = 0; attempt < kMaxEncryptAttempts; ++attempt) {
        Bytes result = encryptor->encrypt(plaintext, prefix);
        if (result.empty()) return std::nullopt;
        if (kind != PayloadType::H264 || h264_result_acceptable(result, prefix)) return result;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> FrameTransformer::decrypt_frame(
    const webrtc::TransformableFrameInterface& frame, PayloadType kind) {
    const std::span<const uint8_t> data = frame.GetData();
    Bytes result = encryptor->decrypt(id, Bytes(data.begin(), data.end()));
    if (result.empty()) return std::nullopt;
    if (kind == PayloadType::AUDIO && result.size() >= 2) {
        const uint8_t flags = result[result.size() - 2];
        if ((flags & kLevelPresent) != 0) {
            const uint8_t level = result.back();
            levelObserver(static_cast<uint8_t>(level & kLevelMask), (level & kVoiceBit) != 0);
            result.resize(result.size() - 2);
        } else {
            result.pop_back();
        }
    }
    return result;
}

}  // namespace wrtc::interfaces::media
