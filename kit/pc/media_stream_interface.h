// Local and remote media as the connection layer sees them: sources, which produce media, and
// tracks, which a connection sends. A track has a kind ("audio" or "video"), an id and an enabled
// switch; an audio track hands its source's PCM to the sinks added to it, a video track its
// source's frames.
//
//   scoped_refptr<AudioTrackInterface> track = factory->CreateAudioTrack("mic", source.get());
//   track->AddSink(&adapter);       // forwarded to the source: adapter.OnData(...) per 10 ms
//   track->RemoveSink(&adapter);
#pragma once

#include <optional>
#include <string>

#include "kit/audio/audio_track_sink.h"
#include "kit/base/ref_count.h"
#include "kit/media_base/audio_options.h"
#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"

namespace webrtc {

class MediaSourceInterface : public RefCountInterface {
public:
    enum SourceState { kInitializing, kLive, kEnded, kMuted };

    virtual SourceState state() const = 0;
    virtual bool remote() const = 0;

protected:
    ~MediaSourceInterface() override = default;
};

class MediaStreamTrackInterface : public RefCountInterface {
public:
    enum TrackState { kLive, kEnded };

    static constexpr char kAudioKind[] = "audio";
    static constexpr char kVideoKind[] = "video";

    virtual std::string kind() const = 0;
    virtual std::string id() const = 0;
    virtual bool enabled() const = 0;
    // False when the state did not change.
    virtual bool set_enabled(bool enable) = 0;
    virtual TrackState state() const = 0;

protected:
    ~MediaStreamTrackInterface() override = default;
};

// A source of video frames that tracks can be made on. Its sinks are the tracks' sinks.
class VideoTrackSourceInterface : public MediaSourceInterface,
                                  public VideoSourceInterface<VideoFrame> {
public:
    struct Stats {
        // The size of the last frame the source produced.
        int input_width = 0;
        int input_height = 0;
    };

    virtual bool is_screencast() const = 0;
    // Absent: the encoder decides.
    virtual std::optional<bool> needs_denoising() const = 0;
    // False when the source has nothing to report yet.
    virtual bool GetStats(Stats* stats) = 0;
    // Whether the source can hand out already encoded frames (none of ours can).
    virtual bool SupportsEncodedOutput() const = 0;
    // Asks a source of encoded frames for a key frame.
    virtual void GenerateKeyFrame() = 0;
    // Frame-rate limits for the sinks, passed on to them.
    virtual void ProcessConstraints(const VideoTrackSourceConstraints& constraints) = 0;

protected:
    ~VideoTrackSourceInterface() override = default;
};

class VideoTrackInterface : public MediaStreamTrackInterface,
                            public VideoSourceInterface<VideoFrame> {
public:
    virtual VideoTrackSourceInterface* GetSource() const = 0;

protected:
    ~VideoTrackInterface() override = default;
};

// A source of PCM that audio tracks can be made on. Its sinks are the tracks' sinks.
class AudioSourceInterface : public MediaSourceInterface {
public:
    virtual void AddSink(AudioTrackSinkInterface* sink) = 0;
    virtual void RemoveSink(AudioTrackSinkInterface* sink) = 0;
    virtual const AudioOptions options() const = 0;

protected:
    ~AudioSourceInterface() override = default;
};

class AudioTrackInterface : public MediaStreamTrackInterface {
public:
    virtual AudioSourceInterface* GetSource() const = 0;
    // Forwarded to the source; a sink added twice is held once.
    virtual void AddSink(AudioTrackSinkInterface* sink) = 0;
    virtual void RemoveSink(AudioTrackSinkInterface* sink) = 0;

protected:
    ~AudioTrackInterface() override = default;
};

}  // namespace webrtc
