// The end-to-end frame transformer a media channel installs in the kit, one per channel and
// direction (one per layer SSRC for outgoing video), in conference calls only. Outgoing frames
// are encrypted, incoming ones decrypted, by the session behind E2EEncryptor; the transformer
// decides what stays readable for the media server:
//   - H.264: the parameter sets, SEI and the slice header of the first coded slice stay clear,
//     and three-byte start codes are lengthened to four bytes; a result that holds 00 00 01 past
//     the clear part (which a packetizer would take for a start code) is encrypted again, at
//     most four times;
//   - VP8: the frame tag (1 byte), plus the key frame's start code and size (10 bytes);
//   - audio: nothing clear; the plaintext carries two more bytes, 0x01 and the sender's audio
//     level (bit 7 voice activity, bits 0..6 level in -dBov), which the receiver strips and
//     reports.
//
//   auto transformer = webrtc::make_ref_counted<FrameTransformer>(
//       true, session, userId, payloadKinds, levelProvider, nullptr);
//   sendChannel->SetEncoderToPacketizerFrameTransformer(ssrc, transformer);
//
// Transform runs on the kit's encoded-frame threads and holds the transformer's mutex for the
// whole frame, including the encryptor and the callback's OnTransformedFrame; a callback must
// not register or unregister from inside OnTransformedFrame. A dropped frame is never handed
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/scoped_refptr.h"
#include "kit/call/frame_transformer_interface.h"

namespace wrtc::interfaces::media {

class FrameTransformer : public webrtc::FrameTransformerInterface {
public:
    // The codec of an encoded frame, looked up by its RTP payload type; an unknown payload type
    // counts as NONE.
    enum class PayloadType : int32_t { NONE = 0, AUDIO = 1, H264 = 2, VP8 = 3 };
    using PayloadKinds = std::map<int, PayloadType>;
    using LevelProvider = std::function<std::pair<uint8_t, bool>()>;
    using LevelObserver = std::function<void(uint8_t, bool)>;

    // `encryptor` must outlive the transformer. `id` is the sender's user id that incoming
    // frames are decrypted with. Either level function may be empty.
    FrameTransformer(bool isOutgoing, E2EEncryptor* encryptor, int64_t id,
                     const PayloadKinds& payloadKinds, const LevelProvider& levelProvider,
                     const LevelObserver& levelObserver);

    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override;
    // The general callback is only ever replaced: the kit's Unregister leaves it in place, and
    // the stream's own callback object stops forwarding at its teardown.
    void RegisterTransformedFrameCallback(
        webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override;
    void RegisterTransformedFrameSinkCallback(
        webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback, uint32_t ssrc) override;
    void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

protected:
    ~FrameTransformer() override = default;

private:
    std::optional<std::vector<uint8_t>> encrypt_frame(
        const webrtc::TransformableFrameInterface& frame, PayloadType kind);
    std::optional<std::vector<uint8_t>> decrypt_frame(
        const webrtc::TransformableFrameInterface& frame, PayloadType kind);

    const bool isOutgoing;
    const int64_t id;
    std::mutex mutex;
    E2EEncryptor* const encryptor;
    const PayloadKinds payloadKinds;
    webrtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    utils::synchronized_callback<std::pair<uint8_t, bool>()> levelProvider;
    utils::synchronized_callback<void(uint8_t, bool)> levelObserver;
    std::map<uint32_t, webrtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinkCallbacks;
};

}  // namespace wrtc::interfaces::media
