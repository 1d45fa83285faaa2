// Fakes for the frame transformer tests: encryptors, kit frames and a recording callback.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>

#include "kit/base/ref_count.h"
#include "kit/call/frame_transformer_interface.h"

namespace wrtc::interfaces::media::test {

using Bytes = std::vector<uint8_t>;

// The payload types of the connection's map in these tests.
inline constexpr uint8_t kOpus = 111;
inline constexpr uint8_t kVp8 = 100;
inline constexpr uint8_t kH264 = 104;

inline const FrameTransformer::PayloadKinds kKinds = {
    {kOpus, FrameTransformer::PayloadType::AUDIO},
    {kVp8, FrameTransformer::PayloadType::VP8},
    {kH264, FrameTransformer::PayloadType::H264}};

// A stand-in for the session's cipher with the same shape of output: the clear prefix, the rest
// XORed with a keystream that is fresh for every call, then the call's nonce and the prefix size
// (4 bytes each, little-endian). Every call is recorded; any thread may call it.
class XorEncryptor : public E2EEncryptor {
public:
    struct EncryptCall {
        Bytes frame;
        size_t prefix;
    };

    Bytes encrypt(const Bytes& frame, size_t prefix) override {
        std::lock_guard<std::mutex> lock(mutex_);
        encryptCalls.push_back({frame, prefix});
        if (prefix > frame.size()) return {};
        const uint32_t nonce = ++nonce_;
        Bytes out(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(prefix));
        Crypt(std::span<const uint8_t>(frame).subspan(prefix), nonce, out);
        AppendUint32(out, nonce);
        AppendUint32(out, static_cast<uint32_t>(prefix));
        return out;
    }

    Bytes decrypt(int64_t senderUserId, const Bytes& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        decryptSenders.push_back(senderUserId);
        if (frame.size() < 8) return {};
        const size_t prefix = ReadUint32(frame, frame.size() - 4);
        const uint32_t nonce = ReadUint32(frame, frame.size() - 8);
        if (prefix > frame.size() - 8) return {};
        Bytes out(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(prefix));
        Crypt(std::span<const uint8_t>(frame).subspan(prefix, frame.size() - 8 - prefix), nonce,
              out);
        return out;
    }

    std::vector<EncryptCall> encryptCalls;
    std::vector<int64_t> decryptSenders;

private:
    static void Crypt(std::span<const uint8_t> in, uint32_t nonce, Bytes& out) {
        uint64_t state = 0x9e3779b97f4a7c15ull * (nonce + 1);
        for (uint8_t byte : in) {
            // splitmix64
            state += 0x9e3779b97f4a7c15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            out.push_back(static_cast<uint8_t>(byte ^ (z ^ (z >> 31))));
        }
    }
    static void AppendUint32(Bytes& out, uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    static uint32_t ReadUint32(const Bytes& in, size_t at) {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[at + i]) << (8 * i);
        return value;
    }

    std::mutex mutex_;
    uint32_t nonce_ = 0;
};

// Answers each call with the next scripted result (empty once the script has run out) and
// records what it was given.
class ScriptedEncryptor : public E2EEncryptor {
public:
    Bytes encrypt(const Bytes& frame, size_t prefix) override {
        encryptCalls.push_back({frame, prefix});
        return Next();
    }
    Bytes decrypt(int64_t senderUserId, const Bytes& frame) override {
        decryptCalls.push_back({senderUserId, frame});
        return Next();
    }

    std::deque<Bytes> results;
    std::vector<XorEncryptor::EncryptCall> encryptCalls;
    std::vector<std::pair<int64_t, Bytes>> decryptCalls;

private:
    Bytes Next() {
        if (results.empty()) return {};
        Bytes next = std::move(results.front());
        results.pop_front();
        return next;
    }
};

// An encoded frame as the kit hands it over: video on the plain interface, audio on the audio
// one (which the transformer tells apart).
template <typename Interface>
class FakeFrameOf : public Interface {
public:
    FakeFrameOf(Bytes data, uint8_t payloadType, uint32_t ssrc)
        : data_(std::move(data)), payloadType_(payloadType), ssrc_(ssrc) {}

    std::span<const uint8_t> GetData() const override { return data_; }
    void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return payloadType_; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return 0; }

private:
    Bytes data_;
    uint8_t payloadType_;
    uint32_t ssrc_;
};

using FakeFrame = FakeFrameOf<webrtc::TransformableFrameInterface>;

class FakeAudioFrame : public FakeFrameOf<webrtc::TransformableAudioFrameInterface> {
public:
    using FakeFrameOf::FakeFrameOf;
    std::optional<uint16_t> SequenceNumber() const override { return std::nullopt; }
    std::optional<uint8_t> AudioLevel() const override { return std::nullopt; }
};

// Keeps the bytes of every frame handed back.
class RecordingCallback : public webrtc::TransformedFrameCallback {
public:
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto data = frame->GetData();
        frames.emplace_back(data.begin(), data.end());
    }
    std::vector<Bytes> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames;
    }

    std::vector<Bytes> frames;

private:
    std::mutex mutex_;
};

}  // namespace wrtc::interfaces::media::test
