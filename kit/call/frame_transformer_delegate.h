// The callback a stream registers with its frame transformer: hands transformed frames to the
// stream while it lives. Reset (at the stream's teardown, after unregistering) waits for a
// frame in progress, so nothing reaches the stream afterwards.
#ifndef KIT_CALL_FRAME_TRANSFORMER_DELEGATE_H_
#define KIT_CALL_FRAME_TRANSFORMER_DELEGATE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/call/frame_transformer_interface.h"

namespace webrtc {

class FrameTransformerDelegate : public TransformedFrameCallback {
public:
    using Handler = std::function<void(std::unique_ptr<TransformableFrameInterface>)>;

    explicit FrameTransformerDelegate(Handler handler) : handler_(std::move(handler)) {}

    void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handler_) handler_(std::move(frame));
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = nullptr;
    }

private:
    std::mutex mutex_;
    Handler handler_;
};

}  // namespace webrtc

#endif  // KIT_CALL_FRAME_TRANSFORMER_DELEGATE_H_
