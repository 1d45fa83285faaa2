// Arbitrary encoded frames of every kind through an outgoing and then an incoming transformer,
// so the readable-prefix walk over H.264 units (STAP-A, FU-A, slice headers, start codes at any
// offset) meets frames no encoder would make. Checks what must hold whatever the input: the
// readable prefix stays inside the plaintext and in the clear, an H.264 plaintext carries only
// four-byte start codes and the same units, and the receiver gets the plaintext back.
#include <wrtc/interfaces/media/frame_transformer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/video/h264_common.h"
#include "transformer_test_support.hpp"

namespace {

using namespace wrtc::interfaces::media;
using test::Bytes;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the payload type: Opus, VP8, H.264 or one the map lacks; audio or
    // video frame.
    const uint8_t selector = data[0];
    const uint8_t payloadTypes[] = {test::kOpus, test::kVp8, test::kH264, 96};
    const uint8_t payloadType = payloadTypes[selector & 3];
    const bool audioFrame = (selector & 4) != 0;
    const Bytes frame(data + 1, data + size);

    test::XorEncryptor encryptor;
    const auto outgoing = webrtc::make_ref_counted<FrameTransformer>(
        true, &encryptor, 0, test::kKinds, [] { return std::pair<uint8_t, bool>(9, true); },
        nullptr);
    const auto incoming = webrtc::make_ref_counted<FrameTransformer>(
        false, &encryptor, 1, test::kKinds, nullptr, [](uint8_t, bool) {});
    const auto sent = webrtc::make_ref_counted<test::RecordingCallback>();
    const auto received = webrtc::make_ref_counted<test::RecordingCallback>();
    outgoing->RegisterTransformedFrameCallback(sent);
    incoming->RegisterTransformedFrameCallback(received);

    auto make = [&](const Bytes& bytes) -> std::unique_ptr<webrtc::TransformableFrameInterface> {
        if (audioFrame) return std::make_unique<test::FakeAudioFrame>(bytes, payloadType, 1);
        return std::make_unique<test::FakeFrame>(bytes, payloadType, 1);
    };
    outgoing->Transform(make(frame));
    Check(!encryptor.encryptCalls.empty());
    const test::XorEncryptor::EncryptCall& call = encryptor.encryptCalls.back();
    Check(call.prefix <= call.frame.size());
    if (sent->frames.empty()) {
        // Only H.264 results are ever refused, each after four tries.
        Check(payloadType == test::kH264 && encryptor.encryptCalls.size() == 4);
        return 0;
    }
    const Bytes& encrypted = sent->frames.back();
    Check(std::equal(call.frame.begin(), call.frame.begin() + call.prefix, encrypted.begin()));

    if (payloadType == test::kH264) {
        const auto before = webrtc::H264::FindNaluIndices(frame);
        const auto after = webrtc::H264::FindNaluIndices(call.frame);
        Check(before.size() == after.size());
        for (size_t i = 0; i < after.size(); ++i) {
            Check(after[i].payload_start_offset - after[i].start_offset == 4);
            Check(after[i].payload_size == before[i].payload_size);
            Check(std::equal(frame.begin() + before[i].payload_start_offset,
                             frame.begin() + before[i].payload_start_offset + before[i].payload_size,
                             call.frame.begin() + after[i].payload_start_offset));
        }
    }

    incoming->Transform(make(encrypted));
    // An empty plaintext cannot be told from a failed decryption: such a frame is dropped.
    if (call.frame.empty()) {
        Check(received->frames.empty());
        return 0;
    }
    Check(received->frames.size() == 1);
    // The sender's level suffix goes again only on audio the map names.
    Bytes expected = call.frame;
    if (payloadType == test::kOpus) expected.resize(expected.size() - 2);
    Check(received->frames.back() == expected);
    return 0;
}
