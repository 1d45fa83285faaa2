// The callbacks an incoming channel gives its raw sink: each frame goes on to the connection's
// remote sink while the receiver still holds that sink, and is dropped once it has released it.
//
//   rawSink->set_remote_audio_sink(ssrc, forward_to(weakAudioSink));
#pragma once

#include <memory>

#include <wrtc/interfaces/media/raw_audio_sink.hpp>
#include <wrtc/interfaces/media/raw_video_sink.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>

namespace wrtc::interfaces::media {

RawAudioSink::Callback forward_to(std::weak_ptr<RemoteAudioSink> sink);
RawVideoSink::Callback forward_to(std::weak_ptr<RemoteVideoSink> sink);

}  // namespace wrtc::interfaces::media
