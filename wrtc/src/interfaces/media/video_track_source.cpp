/*
 * A track source that is fed by explicit pushes, with its screencast and denoising settings fixed
 * at construction.
 */
#include <wrtc/interfaces/media/tracks/video_track_source.hpp>

namespace wrtc::interfaces::media::tracks {

VideoTrackSource::VideoTrackSource(bool isScreencast, std::optional<bool> needsDenoising)
    : isScreencast(isScreencast), needsDenoising(needsDenoising) {}

VideoTrackSource::~VideoTrackSource() = default;

void VideoTrackSource::push_frame(const webrtc::VideoFrame& frame) {
    OnFrame(frame);
}

}  // namespace wrtc::interfaces::media::tracks
