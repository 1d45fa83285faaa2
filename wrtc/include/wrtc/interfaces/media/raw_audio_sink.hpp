// The kit-facing end of one incoming audio channel: the kit's receive channel hands it each
// decoded 10 ms frame of its SSRC, and it passes the frame on, tagged with that SSRC, without
// copying the samples (they are lent for the duration of the call).
//
//   auto sink = std::make_unique<RawAudioSink>();
//   sink->set_remote_audio_sink(ssrc, [weak](std::unique_ptr<models::AudioFrame> frame) {
//       if (auto remote = weak.lock()) remote->send_data(std::move(frame));
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wrtc/models/audio_frame.hpp>

#include "kit/audio/audio_sink.h"

namespace wrtc::interfaces::media {

class RawAudioSink final : public webrtc::AudioSinkInterface {
public:
    using Callback = std::function<void(std::unique_ptr<models::AudioFrame>)>;

    RawAudioSink() = default;
    ~RawAudioSink() override = default;

    // Not to be called while the kit may call OnData: the kit owns the sink once it has it.
    void set_remote_audio_sink(uint32_t ssrc, Callback callback);

    // A frame is dropped while no callback is set.
    void OnData(const Data& audio) override;

private:
    Callback callback;
    uint32_t ssrc = 0;
};

}  // namespace wrtc::interfaces::media
