/*
 * Turns application I420 images into video frames and pushes them into a track source shared by
 * the tracks created here. A timeline supplies the frame timestamps from the capture times and can
 * be restarted.
 */
#include <wrtc/interfaces/media/rtc_video_source.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "kit/base/random.h"
#include "kit/base/ref_count.h"

namespace wrtc::interfaces::media {

RTCVideoSource::RTCVideoSource()
    : factory(peer_connection::PeerConnectionFactory::get_or_create_default()) {
    source = webrtc::make_ref_counted<tracks::VideoTrackSource>(false, false);
}

RTCVideoSource::~RTCVideoSource() {
    factory = nullptr;
    source = nullptr;
}

webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> RTCVideoSource::create_track() const {
    return factory->factory()->CreateVideoTrack(source, webrtc::CreateRandomUuid());
}

void RTCVideoSource::on_frame(const models::I420ImageData& image,
                              models::FrameData frameData) const {
    const auto buffer = image.buffer();
    // An image without a buffer is dropped before the timeline is consulted, so it takes no place
    // there.
    if (buffer == nullptr) {
        return;
    }
    source->push_frame(webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_rtp_timestamp(0)
                           .set_timestamp_ms(timeline.place(frameData.absoluteCaptureTimestampMs))
                           .set_rotation(frameData.rotation)
                           .build());
}

void RTCVideoSource::restart_timeline() {
    timeline.restart();
}

}  // namespace wrtc::interfaces::media
