// The local video source of one video streamer: it makes the kit video tracks that connections
// send, all on one source, and pushes the streamer's pictures into it.
//
//   RTCVideoSource source;
//   auto track = source.create_track();
//   source.on_frame(image, frameData);   // one kit frame: capture time in ms, rotation
#pragma once

#include <wrtc/interfaces/media/tracks/video_track_source.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/i420_image_data.hpp>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"

namespace wrtc::interfaces::peer_connection {
class PeerConnectionFactory;
}

namespace wrtc::interfaces::media {

class RTCVideoSource {
public:
    RTCVideoSource();
    ~RTCVideoSource();
    RTCVideoSource(const RTCVideoSource&) = delete;
    RTCVideoSource& operator=(const RTCVideoSource&) = delete;

    // A new kit video track on this source, labelled with a fresh random UUID.
    webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> create_track() const;
    // Copies the picture once into a kit frame stamped with the frame data's capture time (in
    // milliseconds) and rotation; its width and height are the picture's. An empty picture is
    // dropped.
    void on_frame(const models::I420ImageData& image, models::FrameData frameData) const;

private:
    webrtc::scoped_refptr<tracks::VideoTrackSource> source;
    peer_connection::PeerConnectionFactory* factory;
};

}  // namespace wrtc::interfaces::media
