/*
 * Makes tracks by passing label and source on to the track classes; the environment and context
 * are held for subclasses and play no part in making a track.
 */
#include "kit/pc/peer_connection_factory.h"

#include <utility>

#include "kit/base/checks.h"
#include "kit/pc/audio_track.h"
#include "kit/pc/video_track.h"

namespace webrtc {

PeerConnectionFactory::PeerConnectionFactory(const Environment& env,
                                             scoped_refptr<ConnectionContext> context)
    : env_(env), context_(std::move(context)) {
    // Tests the member, because the parameter has already been moved from.
    RTC_CHECK(context_) << "a peer-connection factory needs a connection context";
}

PeerConnectionFactory::~PeerConnectionFactory() = default;

scoped_refptr<AudioTrackInterface> PeerConnectionFactory::CreateAudioTrack(
    const std::string& label, AudioSourceInterface* source) {
    // The wrapper takes its own reference, so the caller's stays untouched.
    return AudioTrack::Create(label, scoped_refptr<AudioSourceInterface>(source));
}

scoped_refptr<VideoTrackInterface> PeerConnectionFactory::CreateVideoTrack(
    scoped_refptr<VideoTrackSourceInterface> source, const std::string& label) {
    return VideoTrack::Create(label, source);
}

}  // namespace webrtc
