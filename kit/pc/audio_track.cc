/*
 * Registers the track's sinks with its audio source, through the base class helpers that wrap each
 * add and remove.
 */
#include "kit/pc/audio_track.h"

#include "kit/base/ref_count.h"

namespace webrtc {

scoped_refptr<AudioTrack> AudioTrack::Create(const std::string& id,
                                             const scoped_refptr<AudioSourceInterface>& source) {
    return make_ref_counted<AudioTrack>(id, source);
}

AudioTrack::AudioTrack(const std::string& id, const scoped_refptr<AudioSourceInterface>& source)
    : MediaStreamTrack(id, source) {}

AudioTrack::~AudioTrack() {
    // The source may outlive the track, so sinks still registered are taken off it here, while the
    // base that provides source() still exists.
    RemoveAllTrackSinks([this](AudioTrackSinkInterface* sink) { source()->RemoveSink(sink); });
}

void AudioTrack::AddSink(AudioTrackSinkInterface* sink) {
    AddTrackSink(sink, [this](AudioTrackSinkInterface* s) { source()->AddSink(s); });
}

void AudioTrack::RemoveSink(AudioTrackSinkInterface* sink) {
    RemoveTrackSink(sink, [this](AudioTrackSinkInterface* s) { source()->RemoveSink(s); });
}

}  // namespace webrtc
