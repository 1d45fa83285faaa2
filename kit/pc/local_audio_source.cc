/*
 * Makes a reference-counted source holding its own copy of the options, so the caller's pointer is
 * needed only during creation.
 */
#include "kit/pc/local_audio_source.h"

#include "kit/base/ref_count.h"

namespace webrtc {

scoped_refptr<LocalAudioSource> LocalAudioSource::Create(const AudioOptions* options) {
    return make_ref_counted<LocalAudioSource>(options);
}

LocalAudioSource::LocalAudioSource(const AudioOptions* options) {
    if (options != nullptr) {
        options_ = *options;
    }
}

}  // namespace webrtc
