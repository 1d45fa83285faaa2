#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <wrtc/models/frame.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/sync_helper.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/media_description.hpp"
#include "media/media_state.hpp"
#include "media/stream_types.hpp"

namespace wrtc::interfaces {
class NetworkInterface;
namespace media::tracks {
class MediaTrackInterface;
}
} // namespace wrtc::interfaces

namespace sonorix::media {

// The media hub of one call. For each mode (CAPTURE: what this side sends, PLAYBACK: what it
// receives) and device it keeps a sink (a streamer or a receiver), the reader that feeds a
// capture device or the writer that plays a playback audio device, the handles of the tracks it
// attached to the call's connections, and the devices whose media the script supplies or takes
// itself (EXTERNAL). It applies the script's descriptions, tells the connection which incoming
// media are wanted, starts the media once the connection is up, pauses, resumes, mutes and
// unmutes, answers the status and time queries, and reports the end of capture streams, changes
// of the media state and raw frames for the script.
//
//   auto manager = std::make_shared<StreamManager>(updateThread);
//   manager->on_stream_end([](Type type, Device device) { ... });      // on the update thread
//   manager->set_stream_sources(Mode::CAPTURE, description);
//   manager->optimize_sources(connection);
//   manager->add_track(Mode::CAPTURE, Device::MICROPHONE, connection);
//   manager->start();                                                 // connected
//   ...
//   manager->close();                                                 // before the last release
//
// Always owned through a shared pointer: the operations that post work or install callbacks
// throw std::bad_weak_ptr without one. Stream-end and state events run on the update thread;
// raw frames on the thread that produced them.
//
// Locks, in this order: the operation lock, the main mutex, the outputs lock, then the locks of
// readers, receivers and callback slots. The operation lock serializes everything that makes,
// replaces, enables, disables or destroys an endpoint; it is held while a reader is disabled or
// destroyed, which the main mutex may not be, because a reader thread may be waiting for the main
// mutex with a frame, and while a source or output is made or opened, which may take long (a
// device, a display server) while the other devices' frames need the main mutex. The main mutex
// guards every field; captured and external frames reach the streamers with it held, so they
// are serialized with every change of a sink's configuration.
// The playback callbacks run on kit threads that a receiver's destruction waits for: they never
// wait for the main mutex, only for the outputs lock, which guards the writers and the external
// outputs.
class StreamManager final : public StreamTypes, public std::enable_shared_from_this<StreamManager> {
public:
    // Why a device is reconfigured; logged as its number.
    enum class ReconfigureReason : int32_t {
        NO_CHANGE = 0,
        CONFIG_CHANGED = 1,
        READER_MISSING = 2,
        WRITER_MISSING = 3,
        EXTERNAL_MISSING = 4,
    };

    using StreamEndCallback = std::function<void(Type, Device)>;
    using UpgradeCallback = std::function<void(MediaState)>;
    using FramesCallback =
        std::function<void(Mode, Device, const std::vector<wrtc::models::Frame>&)>;

    // `worker` (the core's update thread, not owned) runs the manager's posted work and events.
    // The file and command readers pace their frames by `clock`.
    explicit StreamManager(
        wrtc::utils::SafeThread& worker,
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    // Closes the manager if that was not done.
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Whether camera and screen may be captured at the same time (true at first).
    void enable_video_simulcast(bool enable);

    // Applies one mode's description, device by device (microphone, speaker, camera, screen):
    // the first call of a mode makes the sinks of its four devices; a present description
    // (re)configures the device when it changed, an absent one drops its reader or writer
    // (unless detached). Throws InvalidParams "Cannot mix camera and screen sources" (capture of
    // both while simulcast is off, after the audio devices were applied), "Invalid input mode"
    // (received video not EXTERNAL), "Invalid audio sample rate or channel count" or "Invalid
    // video resolution or fps" (beyond what a call can carry, within_limits), "Invalid stream
    // mode", and what the media source factory throws. Devices handled before a failure keep
    // their new configuration.
    void set_stream_sources(Mode mode, const MediaDescription& description);
    // Which of a call's connections optimize_sources is told about. Only the call's own
    // connection decides whether descriptions applied from now on open their readers and writers
    // at once: a group call's screen-sharing connection may never connect, and the call's
    // microphone and camera must not wait for it.
    enum class Connection { CALL, PRESENTATION };

    // Tells the connection which incoming media are wanted; for the call's own connection, also
    // records whether it is in a mode, and the first state after it enters one is the baseline
    // of the state events.
    void optimize_sources(wrtc::interfaces::NetworkInterface* connection,
                          Connection role = Connection::CALL);
    // Attaches one device to the connection: a capture device's new track, a playback device's
    // remote sink (the device's sink is made if no description made it yet). Throws
    // InvalidParams "Invalid stream mode" or "Invalid device kind", and what the connection
    // throws.
    void add_track(Mode mode, Device device, wrtc::interfaces::NetworkInterface* connection);

    // Opens every reader and writer (those already open are left alone) and, after a detach
    // that found nothing paused, re-enables the readers on a re-aligned clock. An endpoint that
    // fails to open is removed (a reader's end is reported).
    void start();
    // Prepares for another connection: drops the tracks, disables the readers and remembers
    // whether to re-enable them at the next start; absent descriptions remove nothing until then.
    void detach();
    // Ends the manager: forgets its callbacks, destroys the readers (waiting for their threads,
    // which use the sinks), then the writers, receivers, sinks and tracks. No frame or event
    // follows its return.
    void close();

    // Disable or enable every reader; true when any reader changed. Resuming re-aligns each
    // paced reader's clock first, so the frames of the pause do not come in a burst.
    bool pause();
    bool resume();
    // Disable or enable the outgoing microphone and speaker tracks; true when any changed.
    bool mute();
    bool unmute();

    // The integer mean of the whole seconds passed through the mode's sinks that have any.
    uint64_t time(Mode mode);
    // PLAYBACK: IDLING without a writer, else ACTIVE. CAPTURE: IDLING without a reader, ACTIVE
    // before the connection is in a mode, PAUSED when a reader is disabled, else ACTIVE.
    Status status(Mode mode);
    MediaState get_state();
    // Whether the mode has a reader or writer, or an external source or output, for the device.
    bool has_device(Mode mode, Device device);
    // Whether anything feeds a capture device: a reader, or an external source the script
    // pushes frames into. Both are media sent into the call, which a broadcast has no room for.
    bool has_readers();

    // Called on the update thread after a capture reader reached its end and was removed.
    void on_stream_end(const StreamEndCallback& callback);
    // Called on the update thread whenever the state changes; installing it resets the baseline,
    // so the next state check reports.
    void on_upgrade(const UpgradeCallback& callback);
    // Called with raw frames for the script: received media of external outputs and previews of
    // camera devices. The list is lent for the duration of the call.
    void on_frames(const FramesCallback& callback);

    // One frame pushed by the script for an external capture device: audio one configured 10 ms
    // frame, video one I420 picture of the frame data's size (the configured one where it gives
    // 0); an empty picture is dropped. Throws InvalidParams "External source not initialized"
    // when the device is no external capture source, for a picture whose sides are not within
    // what a call sends (within_send_limits), and for a frame of another length.
    void send_external_frame(Device device, const std::vector<uint8_t>& data,
                             wrtc::models::FrameData frameData);

private:
    using Key = std::pair<Mode, Device>;
    using Lock = std::unique_lock<std::mutex>;

    // Readers and writers carry an id, so that a late frame or end of a replaced one is told
    // from the current one's.
    struct ReaderSlot {
        std::unique_ptr<io::BaseReader> reader;
        uint64_t id = 0;
        bool opened = false;  // open() has been called
    };
    struct WriterSlot {
        std::unique_ptr<io::AudioWriter> writer;
        uint64_t id = 0;
    };

    // Configuration (stream_manager.cpp); `lock` holds the main mutex and may be released
    // while a reader is destroyed.
    BaseSink& ensure_sink(Mode mode, Device device);
    BaseSink* find_sink(Mode mode, Device device) const;
    template <typename Description>
    void reconfigure(Lock& lock, Mode mode, Device device,
                     const std::optional<Description>& description);
    template <typename Description>
    ReconfigureReason reconfigure_reason(Mode mode, Device device, BaseSink& sink,
                                         const Description& description, bool external);
    void configure_capture(Lock& lock, Device device, const BaseMediaDescription& description,
                           ReconfigureReason reason, Type type, bool external);
    void configure_playback(Lock& lock, Device device, const BaseMediaDescription& description,
                            ReconfigureReason reason, Type type, bool external);
    void drop_endpoint(Lock& lock, Mode mode, Device device);
    void remove_reader(Lock& lock, Device device);
    // Takes the device's writer out of the map; the caller destroys it.
    std::unique_ptr<io::AudioWriter> take_writer(Device device);
    uint64_t next_id() { return nextEndpointId++; }

    // Frame paths (stream_manager_frames.cpp).
    void setup_capture_callbacks(io::BaseReader& reader, Device device, Type type, bool preview,
                                 uint64_t id);
    void setup_writer_callbacks(io::AudioWriter& writer, Device device, uint64_t id);
    void setup_audio_playback_callbacks(Device device, bool external);
    void setup_video_playback_callbacks(Device device);
    void on_captured_frame(Device device, Type type, bool preview, uint64_t id,
                           io::FrameBuffer frame, wrtc::models::FrameData frameData);
    void post_reader_end(Device device, uint64_t id);
    void on_reader_end(Device device, uint64_t id);
    void on_writer_end(Device device, uint64_t id);
    void on_remote_audio(Device device, bool external, const io::AudioFrames& frames);
    void on_remote_video(Device device, uint32_t ssrc, io::FrameBuffer frame,
                         wrtc::models::FrameData frameData);

    // Controls and state (stream_manager_controls.cpp).
    bool set_readers_enabled(bool enabled);
    bool set_audio_tracks_enabled(bool enabled);
    MediaState compute_state() const;
    void request_state_check();
    void emit_state_if_changed();

    wrtc::utils::SafeThread& worker;
    const wrtc::utils::PacingClock& clock;

    std::mutex operationMutex;
    mutable std::mutex mutex;  // the main mutex
    bool initialized = false;
    bool videoSimulcast = true;
    bool restoreEnabled = false;
    bool detached = false;
    uint64_t nextEndpointId = 1;
    std::map<Key, std::unique_ptr<BaseSink>> streams;
    std::map<Key, std::unique_ptr<wrtc::interfaces::media::tracks::MediaTrackInterface>> tracks;
    std::map<Device, ReaderSlot> readers;
    std::set<Device> externalReaders;

    // Changed only with the operation lock, the main mutex and this one held.
    mutable std::mutex outputsMutex;
    std::map<Device, WriterSlot> writers;
    std::set<Device> externalWriters;

    wrtc::utils::synchronized_callback<void(Type, Device)> streamEndCallback;
    wrtc::utils::synchronized_callback<void(MediaState)> upgradeCallback;
    wrtc::utils::synchronized_callback<void(Mode, Device, const std::vector<wrtc::models::Frame>&)>
        framesCallback;

    std::mutex stateMutex;  // guards lastState only; never held while the main mutex is asked for
    std::optional<MediaState> lastState;
};

} // namespace sonorix::media
