// The local video source of one video streamer: it makes the kit video tracks that connections
// send, all on one source, and pushes the streamer's pictures into it.
//
//   RTCVideoSource source;
//   auto track = source.create_track();
//   source.on_frame(image, frameData);   // one kit frame: capture time in ms, rotation
//   source.restart_timeline();           // the streamer's frames come from another source now
#pragma once

#include <wrtc/interfaces/media/capture_timeline.hpp>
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
    // Copies the picture once into a kit frame with the frame data's rotation, whose capture time
    // is the frame data's stamp (milliseconds on any clock) placed on the kit's clock by the
    // source's time line; its width and height are the picture's. An empty picture is dropped.
    void on_frame(const models::I420ImageData& image, models::FrameData frameData) const;
    // The frames that follow come from another source, whose stamps start a time line of their
    // own.
    void restart_timeline();

private:
    webrtc::scoped_refptr<tracks::VideoTrackSource> source;
    peer_connection::PeerConnectionFactory* factory;
    mutable CaptureTimeline timeline;
};

}  // namespace wrtc::interfaces::media
