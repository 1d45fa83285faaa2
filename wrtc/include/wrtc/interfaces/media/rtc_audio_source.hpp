// The local audio source of one audio streamer: it makes the kit audio tracks that connections
// send, all on one source, and pushes the streamer's PCM into it.
//
//   RTCAudioSource source;                       // the first one creates the process factory
//   auto track = source.create_track();          // a new track, new label, same source
//   source.on_data(event, frameData);            // reaches the sink of every attached track
#pragma once

#include <wrtc/interfaces/media/tracks/audio_track_source.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/rtc_on_data_event.hpp>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"

namespace wrtc::interfaces::peer_connection {
class PeerConnectionFactory;
}

namespace wrtc::interfaces::media {

class RTCAudioSource {
public:
    RTCAudioSource();
    ~RTCAudioSource();
    RTCAudioSource(const RTCAudioSource&) = delete;
    RTCAudioSource& operator=(const RTCAudioSource&) = delete;

    // A new kit audio track on this source, labelled with a fresh random UUID.
    webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> create_track() const;
    // The block reaches the sink with the frame data's capture time; nothing is copied.
    void on_data(const models::RTCOnDataEvent& event, models::FrameData frameData) const;

private:
    webrtc::scoped_refptr<tracks::AudioTrackSource> source;
    peer_connection::PeerConnectionFactory* factory;
};

}  // namespace wrtc::interfaces::media
