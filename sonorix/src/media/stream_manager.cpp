// The stream manager's configuration and lifecycle: descriptions, connections, start, detach and
// close.
#include "media/stream_manager.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/interfaces/network_interface.hpp>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "media/audio_receiver.hpp"
#include "media/audio_streamer.hpp"
#include "media/media_source_factory.hpp"
#include "media/video_receiver.hpp"
#include "media/video_sink.hpp"
#include "media/video_streamer.hpp"

namespace sonorix::media {

namespace {

// Refused before anything is made (see within_limits for what a call can carry).
constexpr const char* kInvalidAudioFormat = "Invalid audio sample rate or channel count";
constexpr const char* kInvalidVideoFormat = "Invalid video resolution or fps";

void check_limits(const AudioDescription& description) {
    if (!within_limits(description)) {
        RTC_LOG(LS_ERROR) << kInvalidAudioFormat;
        throw InvalidParams(kInvalidAudioFormat);
    }
}

void check_limits(const VideoDescription& description) {
    if (!within_limits(description)) {
        RTC_LOG(LS_ERROR) << kInvalidVideoFormat;
        throw InvalidParams(kInvalidVideoFormat);
    }
}

// The description's sink kind: audio descriptions configure audio sinks, video ones video sinks.
template <typename Description>
using SinkFor =
    std::conditional_t<std::is_same_v<Description, AudioDescription>, AudioSink, VideoSink>;

// Modes come from the script unchecked: anything else would make sinks no operation uses.
void check_mode(StreamTypes::Mode mode) {
    if (mode != StreamTypes::Mode::CAPTURE && mode != StreamTypes::Mode::PLAYBACK) {
        RTC_LOG(LS_ERROR) << "Invalid stream mode";
        throw InvalidParams("Invalid stream mode");
    }
}

const char* mode_name(StreamTypes::Mode mode) {
    return mode == StreamTypes::Mode::CAPTURE ? "CAPTURE" : "PLAYBACK";
}

// Releases a held lock for its lifetime and takes it again after, also when an exception leaves.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

} // namespace

StreamManager::StreamManager(wrtc::utils::SafeThread& worker, const wrtc::utils::PacingClock& clock)
    : worker(worker), clock(clock) {}

StreamManager::~StreamManager() {
    close();
}

void StreamManager::enable_video_simulcast(bool enable) {
    std::lock_guard guard(mutex);
    videoSimulcast = enable;
}

BaseSink* StreamManager::find_sink(Mode mode, Device device) const {
    const auto found = streams.find({mode, device});
    return found == streams.end() ? nullptr : found->second.get();
}

BaseSink& StreamManager::ensure_sink(Mode mode, Device device) {
    if (BaseSink* sink = find_sink(mode, device)) {
        return *sink;
    }
    const bool video = get_stream_type(device) == Type::VIDEO;
    std::unique_ptr<BaseSink> made;
    if (mode == Mode::PLAYBACK) {
        if (video) {
            auto receiver = std::make_unique<VideoReceiver>();
            receiver->open();
            made = std::move(receiver);
        } else {
            auto receiver = std::make_unique<AudioReceiver>();
            receiver->open();
            made = std::move(receiver);
        }
    } else if (video) {
        made = std::make_unique<VideoStreamer>();
    } else {
        made = std::make_unique<AudioStreamer>();
    }
    BaseSink& sink = *made;
    streams.emplace(Key{mode, device}, std::move(made));
    return sink;
}

void StreamManager::set_stream_sources(Mode mode, const MediaDescription& description) {
    // The callbacks installed on readers and receivers need a shared owner.
    const auto self = shared_from_this();
    check_mode(mode);
    RTC_LOG(LS_VERBOSE) << "Setting Configuration, Acquiring lock";
    std::lock_guard operation(operationMutex);
    Lock lock(mutex);
    RTC_LOG(LS_VERBOSE) << "Setting Configuration, Lock acquired";

    reconfigure(lock, mode, Device::MICROPHONE, description.microphone);
    reconfigure(lock, mode, Device::SPEAKER, description.speaker);
    if (!videoSimulcast && mode == Mode::CAPTURE && description.camera && description.screen) {
        throw InvalidParams("Cannot mix camera and screen sources");
    }
    reconfigure(lock, mode, Device::CAMERA, description.camera);
    reconfigure(lock, mode, Device::SCREEN, description.screen);

    if (mode == Mode::CAPTURE && initialized) {
        request_state_check();
    }
}

template <typename Description>
void StreamManager::reconfigure(Lock& lock, Mode mode, Device device,
                                const std::optional<Description>& description) {
    const Type type = get_stream_type(device);
    BaseSink& sink = ensure_sink(mode, device);
    if (!description) {
        if (!detached) {
            drop_endpoint(lock, mode, device);
        }
        return;
    }
    check_limits(*description);
    const bool external = description->mediaSource == MediaSource::EXTERNAL;
    const ReconfigureReason reason = reconfigure_reason(mode, device, sink, *description, external);
    if (reason == ReconfigureReason::NO_CHANGE) {
        return;
    }
    if (mode == Mode::PLAYBACK) {
        configure_playback(lock, device, *description, reason, type, external);
    } else {
        configure_capture(lock, device, *description, reason, type, external);
    }
}

template <typename Description>
StreamManager::ReconfigureReason StreamManager::reconfigure_reason(Mode mode, Device device,
                                                                   BaseSink& sink,
                                                                   const Description& description,
                                                                   bool external) {
    if (auto* typed = dynamic_cast<SinkFor<Description>*>(&sink)) {
        if (typed->set_config(description)) {
            return ReconfigureReason::CONFIG_CHANGED;
        }
    }
    if (mode == Mode::PLAYBACK && !writers.contains(device)) {
        return ReconfigureReason::WRITER_MISSING;
    }
    if (mode == Mode::CAPTURE && !readers.contains(device)) {
        return ReconfigureReason::READER_MISSING;
    }
    if (!external) {
        return ReconfigureReason::NO_CHANGE;
    }
    return externalWriters.contains(device) ? ReconfigureReason::NO_CHANGE
                                            : ReconfigureReason::EXTERNAL_MISSING;
}

void StreamManager::configure_capture(Lock& lock, Device device,
                                      const BaseMediaDescription& description,
                                      ReconfigureReason reason, Type type, bool external) {
    RTC_LOG(LS_INFO) << "Reconfiguring " << mode_name(Mode::CAPTURE) << " for device "
                     << static_cast<int>(device) << " reason=" << static_cast<int>(reason);
    remove_reader(lock, device);
    BaseSink* sink = find_sink(Mode::CAPTURE, device);
    // Whatever feeds the device from now on stamps its frames by a clock of its own.
    if (auto* streamer = dynamic_cast<VideoStreamer*>(sink)) {
        streamer->restart_timeline();
    }
    if (external) {
        externalReaders.insert(device);
        return;
    }

    // The sink took the description before the old reader was stopped, and a screen capture
    // sizes its sink to its pictures until it stops: the new reader starts from the description.
    auto* video = dynamic_cast<const VideoDescription*>(&description);
    auto* videoSink = dynamic_cast<VideoSink*>(sink);
    if (video != nullptr && videoSink != nullptr) {
        videoSink->set_config(*video);
    }
    const uint64_t id = next_id();
    // Making and opening a source may take long (a device, a display server slow to answer):
    // the main mutex is released meanwhile, because the other devices' frames need it. The
    // operation lock keeps the sink and every endpoint in place.
    std::unique_ptr<io::BaseReader> reader;
    {
        Unlocked unlocked(lock);
        reader = MediaSourceFactory::from_input(description, sink, clock);
    }
    setup_capture_callbacks(*reader, device, type, description.mediaSource == MediaSource::DEVICE,
                            id);
    io::BaseReader& made = *reader;
    readers[device] = ReaderSlot{std::move(reader), id, initialized};
    if (!initialized) {
        return;
    }
    try {
        Unlocked unlocked(lock);
        made.open();
    } catch (...) {
        // A reader that failed to open must not stay behind as if it ran.
        remove_reader(lock, device);
        throw;
    }
    RTC_LOG(LS_VERBOSE) << "Reader opened";
}

void StreamManager::configure_playback(Lock& lock, Device device,
                                       const BaseMediaDescription& description,
                                       ReconfigureReason reason, Type type, bool external) {
    RTC_LOG(LS_INFO) << "Reconfiguring " << mode_name(Mode::PLAYBACK) << " for device "
                     << static_cast<int>(device) << " reason=" << static_cast<int>(reason);
    if (external) {
        // The media now go to the script: a writer of the device would only write silence.
        std::unique_ptr<io::AudioWriter> replaced = take_writer(device);
        {
            std::lock_guard outputs(outputsMutex);
            externalWriters.insert(device);
        }
        replaced.reset();
        if (type == Type::VIDEO) {
            setup_video_playback_callbacks(device);
            return;
        }
        setup_audio_playback_callbacks(device, true);
        return;
    }
    if (type == Type::VIDEO) {
        throw InvalidParams("Invalid input mode");
    }

    take_writer(device).reset();
    {
        std::lock_guard outputs(outputsMutex);
        externalWriters.erase(device);
    }
    const uint64_t id = next_id();
    BaseSink* sink = find_sink(Mode::PLAYBACK, device);
    // A speaker may be slow to open, like a capture source.
    std::unique_ptr<io::AudioWriter> writer;
    {
        Unlocked unlocked(lock);
        writer = MediaSourceFactory::from_audio_output(description, sink);
    }
    setup_writer_callbacks(*writer, device, id);
    io::AudioWriter& made = *writer;
    {
        std::lock_guard outputs(outputsMutex);
        writers[device] = WriterSlot{std::move(writer), id};
    }
    setup_audio_playback_callbacks(device, false);
    if (!initialized) {
        return;
    }
    try {
        Unlocked unlocked(lock);
        made.open();
    } catch (...) {
        take_writer(device).reset();
        throw;
    }
}

void StreamManager::drop_endpoint(Lock& lock, Mode mode, Device device) {
    if (mode == Mode::CAPTURE) {
        remove_reader(lock, device);
        return;
    }
    std::unique_ptr<io::AudioWriter> removed = take_writer(device);
    {
        std::lock_guard outputs(outputsMutex);
        externalWriters.erase(device);
    }
    removed.reset();
}

void StreamManager::remove_reader(Lock& lock, Device device) {
    const auto found = readers.find(device);
    if (found != readers.end()) {
        std::unique_ptr<io::BaseReader> removed = std::move(found->second.reader);
        readers.erase(found);
        // A reader thread may be waiting for the main mutex with a frame: it is released while
        // the reader stops and its threads are joined. The operation lock keeps every other
        // change out meanwhile.
        lock.unlock();
        removed->on_data(nullptr);
        removed->on_eof(nullptr);
        removed.reset();
        lock.lock();
    }
    externalReaders.erase(device);
}

std::unique_ptr<io::AudioWriter> StreamManager::take_writer(Device device) {
    std::lock_guard outputs(outputsMutex);
    const auto found = writers.find(device);
    if (found == writers.end()) {
        return nullptr;
    }
    std::unique_ptr<io::AudioWriter> taken = std::move(found->second.writer);
    writers.erase(found);
    taken->on_eof(nullptr);
    return taken;
}

void StreamManager::optimize_sources(wrtc::interfaces::NetworkInterface* connection,
                                     Connection role) {
    if (connection == nullptr) {
        return;
    }
    bool audio = false;
    bool camera = false;
    bool screen = false;
    {
        std::lock_guard guard(mutex);
        const auto wanted = [this](Device device) {
            return writers.contains(device) || externalWriters.contains(device);
        };
        audio = wanted(Device::MICROPHONE);
        camera = wanted(Device::CAMERA);
        screen = wanted(Device::SCREEN);
    }
    connection->enable_audio_incoming(audio);
    connection->enable_video_incoming(camera, false);
    connection->enable_video_incoming(screen, true);
    if (role != Connection::CALL) {
        return;
    }

    const bool inMode = connection->get_connection_mode() != wrtc::ConnectionMode::None;
    bool entered = false;
    {
        std::lock_guard guard(mutex);
        entered = !initialized && inMode;
        initialized = inMode;
    }
    if (entered) {
        const MediaState baseline = get_state();
        std::lock_guard state(stateMutex);
        lastState = baseline;
    }
}

void StreamManager::add_track(Mode mode, Device device,
                              wrtc::interfaces::NetworkInterface* connection) {
    check_mode(mode);
    if (connection == nullptr) {
        return;
    }
    std::lock_guard operation(operationMutex);
    Lock lock(mutex);
    BaseSink& sink = ensure_sink(mode, device);
    if (mode == Mode::PLAYBACK) {
        if (auto* video = dynamic_cast<VideoReceiver*>(&sink)) {
            const auto remote = video->remote_sink();
            lock.unlock();
            connection->add_incoming_video_track(remote, device == Device::SCREEN);
        } else if (auto* audio = dynamic_cast<AudioReceiver*>(&sink)) {
            const auto remote = audio->remote_sink();
            lock.unlock();
            connection->add_incoming_audio_track(remote);
        }
        return;
    }
    auto* streamer = dynamic_cast<BaseStreamer*>(&sink);
    if (streamer == nullptr) {
        return;
    }
    auto track = streamer->create_track();
    lock.unlock();
    auto handle = connection->add_outgoing_track(track);
    track = nullptr;  // the connection keeps the track
    lock.lock();
    tracks[{mode, device}] = std::move(handle);
}

void StreamManager::start() {
    std::vector<std::pair<Device, uint64_t>> failedReaders;
    std::vector<std::unique_ptr<io::AudioWriter>> failedWriters;
    {
        std::lock_guard operation(operationMutex);
        // Opened without the main mutex, which the frames of readers that already run need: a
        // device may be slow to open. The operation lock keeps every endpoint in place. The
        // readers opened here are held until all are open, then start in step, from one time.
        struct OpeningReader {
            Device device;
            uint64_t id;
            io::BaseReader* reader;
            bool held;
        };
        std::vector<OpeningReader> openingReaders;
        std::vector<std::pair<Device, io::AudioWriter*>> openingWriters;
        {
            std::lock_guard guard(mutex);
            for (auto& [device, slot] : readers) {
                openingReaders.push_back(
                    {device, slot.id, slot.reader.get(), !slot.opened && slot.reader->is_enabled()});
                slot.opened = true;
            }
            for (auto& [device, slot] : writers) {
                openingWriters.emplace_back(device, slot.writer.get());
            }
        }
        for (auto& opening : openingReaders) {
            try {
                if (opening.held) {
                    opening.reader->set_enabled(false);  // not running yet: returns at once
                }
                opening.reader->open();
            } catch (const std::exception& e) {
                RTC_LOG(LS_ERROR) << "Failed to open the reader of device "
                                  << static_cast<int>(opening.device) << ": " << e.what();
                failedReaders.emplace_back(opening.device, opening.id);
                opening.held = false;
            }
        }
        std::vector<Device> writerDevices;
        for (const auto& [device, writer] : openingWriters) {
            try {
                writer->open();
            } catch (const std::exception& e) {
                RTC_LOG(LS_ERROR) << "Failed to open the writer of device "
                                  << static_cast<int>(device) << ": " << e.what();
                writerDevices.push_back(device);
            }
        }
        std::lock_guard guard(mutex);
        for (Device device : writerDevices) {
            failedWriters.push_back(take_writer(device));
        }
        detached = false;
        const auto now = clock.now();
        // Each paced reader is aligned before it is enabled, while no reader thread delivers.
        const auto enable = [now](io::BaseReader& reader) {
            if (auto* paced = dynamic_cast<wrtc::utils::SyncHelper*>(&reader)) {
                paced->synchronize_time(now);
            }
            reader.set_enabled(true);
        };
        for (const auto& opening : openingReaders) {
            if (opening.held) {
                enable(*opening.reader);
            }
        }
        if (restoreEnabled) {
            restoreEnabled = false;
            for (auto& [device, slot] : readers) {
                if (!slot.reader->is_enabled()) {
                    enable(*slot.reader);
                }
            }
        }
    }
    failedWriters.clear();
    // Removed and reported like any reader whose input ended.
    for (const auto& [device, id] : failedReaders) {
        post_reader_end(device, id);
    }
}

void StreamManager::detach() {
    std::lock_guard operation(operationMutex);
    std::vector<io::BaseReader*> disabling;
    std::map<Key, std::unique_ptr<wrtc::interfaces::media::tracks::MediaTrackInterface>> dropped;
    {
        std::lock_guard guard(mutex);
        dropped.swap(tracks);
        detached = true;
        bool allEnabled = true;
        for (const auto& [device, slot] : readers) {
            allEnabled = allEnabled && slot.reader->is_enabled();
            disabling.push_back(slot.reader.get());
        }
        restoreEnabled = !initialized || allEnabled;
        initialized = false;
    }
    dropped.clear();
    // Outside the main mutex: disabling waits for a frame in delivery, which may be waiting for
    // it. The operation lock keeps the readers alive.
    for (io::BaseReader* reader : disabling) {
        reader->set_enabled(false);
    }
}

void StreamManager::close() {
    std::lock_guard operation(operationMutex);
    std::vector<std::unique_ptr<io::BaseReader>> closing;
    {
        std::lock_guard guard(mutex);
        streamEndCallback = nullptr;
        framesCallback = nullptr;
        upgradeCallback = nullptr;

        for (auto& [device, slot] : readers) {
            closing.push_back(std::move(slot.reader));
        }
        readers.clear();
        externalReaders.clear();
    }
    // The readers stop first, and outside the main mutex, which a reader thread may be waiting
    // for with a frame: their threads use the sinks (the screen capture sizes its sink), so no
    // sink may go while one of them still runs. The operation lock keeps every change out
    // meanwhile.
    for (auto& reader : closing) {
        reader->on_data(nullptr);
        reader->on_eof(nullptr);
        reader.reset();
    }

    std::lock_guard guard(mutex);
    std::map<Device, WriterSlot> closedWriters;
    {
        std::lock_guard outputs(outputsMutex);
        closedWriters.swap(writers);
        externalWriters.clear();
    }
    // Writers before the receivers they mix from.
    closedWriters.clear();

    for (auto& [key, sink] : streams) {
        if (auto* audio = dynamic_cast<AudioReceiver*>(sink.get())) {
            audio->on_frames(nullptr);
        } else if (auto* video = dynamic_cast<VideoReceiver*>(sink.get())) {
            video->on_frame(nullptr);
        }
    }
    streams.clear();
    tracks.clear();
}

} // namespace sonorix::media
