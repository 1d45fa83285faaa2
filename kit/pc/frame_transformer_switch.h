// A frame transformer that stands between a stream and the transformer the application sets,
// so that a stream made before the application's transformer (or kept after it is removed)
// does not have to be made again: without a transformer behind it, frames come straight back.
//
//   auto slot = make_ref_counted<FrameTransformerSwitch>();
//   config.frame_transformer = slot;         // the stream registers its callback
//   slot->Set(encryptor);                    // later: frames go through it from now on
//   slot->Set(nullptr);                      // and come straight back again
#pragma once

#include <memory>
#include <mutex>

#include "kit/base/scoped_refptr.h"
#include "kit/call/frame_transformer_interface.h"

namespace webrtc {

class FrameTransformerSwitch : public FrameTransformerInterface {
public:
    // Replaces the transformer behind the switch; the stream's callback moves to the new one.
    void Set(scoped_refptr<FrameTransformerInterface> transformer);

    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override;
    void RegisterTransformedFrameCallback(
        scoped_refptr<TransformedFrameCallback> callback) override;
    void UnregisterTransformedFrameCallback() override;

protected:
    ~FrameTransformerSwitch() override = default;

private:
    std::mutex mutex_;
    scoped_refptr<FrameTransformerInterface> transformer_;
    scoped_refptr<TransformedFrameCallback> callback_;
};

}  // namespace webrtc
