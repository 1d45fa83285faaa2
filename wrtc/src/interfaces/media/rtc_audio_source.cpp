/*
 * Feeds application audio into an audio track source and creates tracks that play from it.
 */
#include <wrtc/interfaces/media/rtc_audio_source.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "kit/base/random.h"
#include "kit/base/ref_count.h"

namespace wrtc::interfaces::media {

RTCAudioSource::RTCAudioSource()
    : factory(peer_connection::PeerConnectionFactory::get_or_create_default()) {
    source = webrtc::make_ref_counted<tracks::AudioTrackSource>();
}

RTCAudioSource::~RTCAudioSource() {
    factory = nullptr;
    source = nullptr;
}

webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> RTCAudioSource::create_track() const {
    // Each call yields a new track with a random id on the same shared source, so pushed audio
    // reaches the tracks made from it.
    return factory->factory()->CreateAudioTrack(webrtc::CreateRandomUuid(), source.get());
}

void RTCAudioSource::on_data(const models::RTCOnDataEvent& event,
                             models::FrameData frameData) const {
    source->push_data(event, frameData.absoluteCaptureTimestampMs);
}

}  // namespace wrtc::interfaces::media
