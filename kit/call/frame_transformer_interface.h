// Where an end-to-end encryptor (or any other transform) plugs into a media stream: the send
// side hands each encoded frame to Transform before packetizing and packetizes what comes back;
// the receive side hands each depacketized frame to Transform before decoding and decodes what
// comes back. A frame that never comes back is dropped (audio conceals it; video asks for a key
// frame when the pictures after it need it).
//
// A transformer may call the callback inside Transform, with a lock of its own held, or later
// from another thread. So a stream calls Transform without holding any lock its callback takes,
// and never registers or unregisters from inside the callback.
#ifndef KIT_CALL_FRAME_TRANSFORMER_INTERFACE_H_
#define KIT_CALL_FRAME_TRANSFORMER_INTERFACE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

class TransformableFrameInterface {
public:
    enum class Direction { kUnknown, kReceiver, kSender };

    virtual ~TransformableFrameInterface() = default;

    // The encoded frame (for audio: one Opus packet as the encoder made it, or as it arrived; for
    // video: one layer's picture as the encoder made it, or as the depacketizer joined it).
    virtual std::span<const uint8_t> GetData() const = 0;
    virtual void SetData(std::span<const uint8_t> data) = 0;
    virtual uint8_t GetPayloadType() const = 0;
    virtual uint32_t GetSsrc() const = 0;
    virtual uint32_t GetTimestamp() const = 0;
    virtual Direction GetDirection() const { return Direction::kUnknown; }
};

class TransformableAudioFrameInterface : public TransformableFrameInterface {
public:
    // The RTP sequence number the frame arrived with (receive side only).
    virtual std::optional<uint16_t> SequenceNumber() const = 0;
    // The RFC 6464 level of the frame's audio, 0..127 in -dBov (send side only).
    virtual std::optional<uint8_t> AudioLevel() const = 0;
};

class TransformableVideoFrameInterface : public TransformableFrameInterface {
public:
    // Whether the frame decodes on its own (a key frame, or an IDR picture for H.264).
    virtual bool IsKeyFrame() const = 0;
};

class TransformedFrameCallback : public RefCountInterface {
public:
    virtual void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) = 0;
};

class FrameTransformerInterface : public RefCountInterface {
public:
    virtual void Transform(std::unique_ptr<TransformableFrameInterface> frame) = 0;

    // Audio streams register the general callback; video streams one per SSRC. The transformer
    // gives a frame to the callback of its SSRC when there is one, else to the general one.
    virtual void RegisterTransformedFrameCallback(scoped_refptr<TransformedFrameCallback>) {}
    virtual void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback>,
                                                      uint32_t /*ssrc*/) {}
    virtual void UnregisterTransformedFrameCallback() {}
    virtual void UnregisterTransformedFrameSinkCallback(uint32_t /*ssrc*/) {}
};

}  // namespace webrtc

#endif  // KIT_CALL_FRAME_TRANSFORMER_INTERFACE_H_
