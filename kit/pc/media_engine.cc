/*
 * Builds the composite media engine, stopping at once on a missing engine because its accessors
 * dereference both pointers without checking.
 */
#include "kit/pc/media_engine.h"

#include "kit/base/checks.h"

namespace webrtc {

CompositeMediaEngine::CompositeMediaEngine(std::unique_ptr<VoiceEngineInterface> voice,
                                           std::unique_ptr<VideoEngineInterface> video)
    : voice_(std::move(voice)), video_(std::move(video)) {
    RTC_CHECK(voice_ && video_) << "a media engine needs a voice and a video engine";
}

}  // namespace webrtc
