/*
 * Keeps the stream's callback and the application's transformer under one mutex, and links them
 * whichever arrives first. Each method copies the pointers it needs under the lock and calls
 * through the copies after releasing it; the copied references keep both objects alive during the
 * call even if another thread replaces them.
 */
#include "kit/pc/frame_transformer_switch.h"

#include <utility>

namespace webrtc {

void FrameTransformerSwitch::Set(scoped_refptr<FrameTransformerInterface> transformer) {
    scoped_refptr<FrameTransformerInterface> old;
    scoped_refptr<TransformedFrameCallback> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(transformer_);
        transformer_ = transformer;
        callback = callback_;
    }
    // Outside the lock: a transformer may hand back a frame while it is being told.
    if (old && callback) old->UnregisterTransformedFrameCallback();
    if (transformer && callback) transformer->RegisterTransformedFrameCallback(callback);
}

void FrameTransformerSwitch::Transform(std::unique_ptr<TransformableFrameInterface> frame) {
    scoped_refptr<FrameTransformerInterface> transformer;
    scoped_refptr<TransformedFrameCallback> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transformer = transformer_;
        callback = callback_;
    }
    // With neither a transformer nor a callback the frame is destroyed on return.
    if (transformer) {
        transformer->Transform(std::move(frame));
    } else if (callback) {
        callback->OnTransformedFrame(std::move(frame));
    }
}

void FrameTransformerSwitch::RegisterTransformedFrameCallback(
    scoped_refptr<TransformedFrameCallback> callback) {
    scoped_refptr<FrameTransformerInterface> transformer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback_ = callback;
        transformer = transformer_;
    }
    if (transformer) transformer->RegisterTransformedFrameCallback(std::move(callback));
}

void FrameTransformerSwitch::UnregisterTransformedFrameCallback() {
    scoped_refptr<FrameTransformerInterface> transformer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From here on, frames that find no transformer are dropped rather than handed back.
        callback_ = nullptr;
        transformer = transformer_;
    }
    if (transformer) transformer->UnregisterTransformedFrameCallback();
}

}  // namespace webrtc
