// The media half of a native connection: local tracks, incoming channels per remote endpoint,
// the video formats offered and the data-channel messages.
#include <wrtc/interfaces/native_network_interface.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/models/outgoing_video_format.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"

namespace wrtc::interfaces {

using media::channels::IncomingAudioChannel;
using media::channels::IncomingVideoChannel;

// Picks the audio or video path by the track's dynamic type, points the matching local adapter at
// the track and returns a handle whose callback enables or disables the outgoing channel. The
// handle holds only a weak reference, so it does not keep the connection alive and does nothing
// once the connection is gone. shared_from_this() requires that a shared_ptr already owns this
// object.
std::unique_ptr<media::tracks::MediaTrackInterface> NativeNetworkInterface::add_outgoing_track(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
    const std::weak_ptr<NativeNetworkInterface> weak = shared_from_this();
    // Switches the channel on the worker thread, where the outgoing channels are set and reset,
    // and only while the handle's track is still the one feeding it.
    const auto switcher = [weak](bool audio, uint64_t generation) {
        return [weak, audio, generation](bool enabled) {
            const auto strong = weak.lock();
            if (!strong) return;
            {
                // The lock covers the generation check only. It is released before the blocking
                // call below, so a worker task that needs tracksMutex cannot deadlock against this
                // thread.
                std::lock_guard<std::mutex> lock(strong->tracksMutex);
                const uint64_t current =
                    audio ? strong->audioTrackGeneration : strong->videoTrackGeneration;
                if (generation != current) return;
            }
            strong->worker_thread().BlockingCall([&] {
                if (audio && strong->outgoingAudioChannel) {
                    strong->outgoingAudioChannel->set_enabled(enabled);
                } else if (!audio && strong->outgoingVideoChannel) {
                    strong->outgoingVideoChannel->set_enabled(enabled);
                }
            });
        };
    };
    if (auto* audio = dynamic_cast<webrtc::AudioTrackInterface*>(track.get())) {
        std::lock_guard<std::mutex> lock(tracksMutex);
        // Adding the same track again leaves its sink alone but still takes a new generation. If
        // the first handle got generation 4 and the second gets 5, the first finds 4 != 5 and no
        // longer switches anything.
        if (outgoingAudioTrack.get() != audio) {
            // The old track must lose the adapter before the new one gets it, or both would feed
            // localAudioAdapter at once.
            if (outgoingAudioTrack) {
                RTC_LOG(LS_WARNING) << "A new outgoing audio track replaces the previous one";
                outgoingAudioTrack->RemoveSink(&localAudioAdapter);
            }
            // Built from the raw pointer, the scoped_refptr takes a reference of its own, so the
            // track stays alive after the caller drops theirs.
            outgoingAudioTrack = webrtc::scoped_refptr<webrtc::AudioTrackInterface>(audio);
            audio->AddSink(&localAudioAdapter);
        }
        return std::make_unique<media::tracks::MediaTrackInterface>(
            switcher(true, ++audioTrackGeneration));
    }
    if (auto* video = dynamic_cast<webrtc::VideoTrackInterface*>(track.get())) {
        std::lock_guard<std::mutex> lock(tracksMutex);
        // Same steps as for audio, with the video adapter and a generation counter of its own:
        // replacing the video track leaves audio handles valid.
        if (outgoingVideoTrack.get() != video) {
            if (outgoingVideoTrack) {
                RTC_LOG(LS_WARNING) << "A new outgoing video track replaces the previous one";
                outgoingVideoTrack->RemoveSink(&localVideoAdapter);
            }
            outgoingVideoTrack = webrtc::scoped_refptr<webrtc::VideoTrackInterface>(video);
            video->AddOrUpdateSink(&localVideoAdapter, webrtc::VideoSinkWants());
        }
        return std::make_unique<media::tracks::MediaTrackInterface>(
            switcher(false, ++videoTrackGeneration));
    }
    // A null track ends here as well, since dynamic_cast of a null pointer yields null for both
    // types.
    throw RTCException("Unsupported track type");
}

// Unhooks both adapters, drops the track references and advances both generations, which turns the
// handles given out so far into no-ops. With no tracks set it only advances the counters, so it
// can be called repeatedly.
void NativeNetworkInterface::detach_outgoing_tracks() {
    std::lock_guard<std::mutex> lock(tracksMutex);
    if (outgoingAudioTrack) outgoingAudioTrack->RemoveSink(&localAudioAdapter);
    if (outgoingVideoTrack) outgoingVideoTrack->RemoveSink(&localVideoAdapter);
    outgoingAudioTrack = nullptr;
    outgoingVideoTrack = nullptr;
    ++audioTrackGeneration;
    ++videoTrackGeneration;
}

void NativeNetworkInterface::add_incoming_audio_track(
    const std::weak_ptr<media::RemoteAudioSink>& sink) {
    std::lock_guard<std::mutex> lock(contentsMutex);
    // Only stored here: make_incoming_channel() reads it when it builds a channel, and this method
    // does not touch the channels that already exist.
    audioSink = sink;
}

void NativeNetworkInterface::add_incoming_video_track(
    const std::weak_ptr<media::RemoteVideoSink>& sink, bool isScreen) {
    std::lock_guard<std::mutex> lock(contentsMutex);
    (isScreen ? screenSink : cameraSink) = sink;
}

// What is wanted changes on the worker thread, in order with the packets that make channels of
// streams not seen before: a stream whose first packets wait there while the call is told to want
// it gets its channel either from them or from here, never from both.
void NativeNetworkInterface::enable_audio_incoming(bool enable) {
    // The call returns only after the lambda has run, so capturing by reference is sound and the
    // channels already match the new setting when the caller goes on.
    worker_thread().BlockingCall([&] {
        audioIncoming = enable;
        update_incoming_channels();
    });
}

void NativeNetworkInterface::enable_video_incoming(bool enable, bool isScreen) {
    worker_thread().BlockingCall([&] {
        (isScreen ? screenIncoming : cameraIncoming) = enable;
        update_incoming_channels();
    });
}

// The single test of whether an endpoint should have a channel now: the connection must make
// incoming channels at all, and the flag for the content's kind must be set. Camera and screen
// video have separate flags, and any other content type gets no channel.
bool NativeNetworkInterface::wants_channel(const models::MediaContent& content) const {
    if (!makes_incoming_channels()) return false;
    switch (content.type) {
        case models::MediaContent::Type::Audio:
            return audioIncoming;
        case models::MediaContent::Type::Video:
            return content.is_screen_cast() ? screenIncoming : cameraIncoming;
        default:
            return false;
    }
}

// Brings the channels in line with the current flags: first removes those no longer wanted, then
// makes the missing ones. Removing comes first so that freed audio slots count for the channels
// made after it. The recorded contents stay, so switching camera video off and on again rebuilds
// its channels from the record; an audio channel without a record comes back only with a new
// announcement.
void NativeNetworkInterface::update_incoming_channels() {
    if (is_closed()) return;
    std::map<std::string, models::MediaContent> contents;
    std::vector<std::unique_ptr<IncomingAudioChannel>> audio;
    std::vector<std::unique_ptr<IncomingVideoChannel>> video;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        // A copy, because make_incoming_channel() locks contentsMutex itself and therefore cannot
        // be called while this scope holds it.
        contents = incomingContents;
        // An audio channel whose content the record had no room for goes with remote audio.
        const bool audioWanted = makes_incoming_channels() && audioIncoming;
        for (auto it = incomingAudioChannels.begin(); it != incomingAudioChannels.end();) {
            const auto content = incomingContents.find(it->first);
            const bool kept =
                content == incomingContents.end() ? audioWanted : wants_channel(content->second);
            if (kept) {
                ++it;
                continue;
            }
            // Unwanted channels are only moved out under the lock. destroy_incoming_channels()
            // takes the same non-recursive mutex, so it has to run after this scope.
            audio.push_back(std::move(it->second));
            it = incomingAudioChannels.erase(it);
        }
        for (auto it = incomingVideoChannels.begin(); it != incomingVideoChannels.end();) {
            const auto content = incomingContents.find(it->first);
            if (content != incomingContents.end() && wants_channel(content->second)) {
                ++it;
                continue;
            }
            video.push_back(std::move(it->second));
            it = incomingVideoChannels.erase(it);
        }
    }
    destroy_incoming_channels(std::move(audio), std::move(video));
    for (const auto& [endpoint, content] : contents) {
        // Endpoints that still have their channel return at once from this call. A failure for one
        // endpoint does not stop the others.
        if (wants_channel(content)) make_incoming_channel(endpoint, content);
    }
}

// Handles the announcement of a remote source: makes its channel if that kind is wanted now, then
// records the content so that update_incoming_channels() can make the channel later. An unwanted
// source is therefore recorded without a channel.
void NativeNetworkInterface::add_incoming_smart_source(const std::string& endpoint,
                                                       const models::MediaContent& given) {
    if (is_closed() || !call || !channelManager) {
        RTC_LOG(LS_WARNING) << "Ignoring incoming source " << endpoint << " on a closed connection";
        return;
    }
    // The content recorded is the endpoint's: a repeated announcement changes nothing of it.
    models::MediaContent content = given;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        if (const auto known = incomingContents.find(endpoint); known != incomingContents.end()) {
            // The earlier record wins over the argument: an endpoint first announced as a camera
            // and then as a screen cast is still treated as a camera.
            content = known->second;
            recorded = true;
        }
    }
    // A wanted channel that could not be made leaves no new record, so get_endpoints() does not
    // list a video endpoint that failed on its first announcement.
    if (wants_channel(content) && !make_incoming_channel(endpoint, content)) return;
    if (recorded) return;
    std::lock_guard<std::mutex> lock(contentsMutex);
    // Checked again because the mutex was free while the channel was being made, and an entry may
    // have appeared meanwhile.
    if (incomingContents.contains(endpoint)) return;
    // Audio contents are kept up to a limit; video ones always, so that a crowd of speakers
    // never hides a video endpoint from the receive constraints or keeps it from being removed.
    if (content.type == models::MediaContent::Type::Audio) {
        const auto audioRecorded =
            std::count_if(incomingContents.begin(), incomingContents.end(), [](const auto& entry) {
                return entry.second.type == models::MediaContent::Type::Audio;
            });
        // Only the record is skipped, not the channel made above. With a limit of 3 and 3 audio
        // contents recorded, a fourth speaker is heard but has no entry.
        if (static_cast<size_t>(audioRecorded) >= kMaxRecordedAudioContents) return;
    }
    incomingContents.emplace(endpoint, content);
}

// Returns true if the endpoint has a channel afterwards, whether new or already there, and false
// if construction threw or no audio slot could be freed. Call it without contentsMutex held, since
// it locks the mutex several times. Content that is not video is handled as audio.
bool NativeNetworkInterface::make_incoming_channel(const std::string& endpoint,
                                                   const models::MediaContent& content) {
    std::weak_ptr<media::RemoteAudioSink> sinkForAudio;
    std::weak_ptr<media::RemoteVideoSink> sinkForVideo;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        if (content.type == models::MediaContent::Type::Video
                ? incomingVideoChannels.contains(endpoint)
                : incomingAudioChannels.contains(endpoint)) {
            return true;
        }
        // The sinks are copied under the lock, so the construction below can run without it and
        // still use a consistent pair.
        sinkForAudio = audioSink;
        sinkForVideo = content.is_screen_cast() ? screenSink : cameraSink;
    }
    if (content.type == models::MediaContent::Type::Video) {
        const std::vector<webrtc::Codec> codecs = models::OutgoingVideoFormat::get_video_codecs(
            supportedVideoFormats, content.payloadTypes, is_group_connection());
        std::unique_ptr<IncomingVideoChannel> channel;
        try {
            channel = std::make_unique<IncomingVideoChannel>(
                call.get(), channelManager.get(), dtlsSrtpTransport.get(), content.ssrcGroups,
                factory->ssrc_generator(), codecs, worker_thread(), network_thread(),
                sinkForVideo, payloadKinds, frameEncryptor, content.userId);
        } catch (const RTCException& e) {
            // Nothing has been put in the map yet, so returning false leaves no half-made entry
            // behind.
            RTC_LOG(LS_ERROR) << "Incoming video " << endpoint << ": " << e.what();
            return false;
        }
        std::lock_guard<std::mutex> lock(contentsMutex);
        incomingVideoChannels.emplace(endpoint, std::move(channel));
        return true;
    }
    std::optional<std::string> evicted;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        if (incomingAudioChannels.size() >= kMaxIncomingAudioChannels) {
            const int64_t silentBefore = webrtc::TimeMillis() - kSilenceBeforeEvictionMs;
            // Starting at the cutoff rather than at the first channel means only channels silent
            // for longer than kSilenceBeforeEvictionMs qualify. With a time of 10000 and a silence
            // of 2000 the cutoff is 8000: of activities 9000, 7000 and 5000, the first is passed
            // over and the one at 5000 is chosen.
            int64_t oldest = silentBefore;
            for (const auto& [id, channel] : incomingAudioChannels) {
                if (channel && channel->get_activity() < oldest) {
                    oldest = channel->get_activity();
                    evicted = id;
                }
            }
        }
    }
    // The id was copied out because this call locks contentsMutex and erases the map entry. It
    // also erases the evicted endpoint's record, so update_incoming_channels() will not bring that
    // channel back by itself.
    if (evicted) remove_incoming_audio(*evicted);
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        // Still full when no channel had been silent long enough: the newcomer is refused rather
        // than an active speaker cut off.
        if (incomingAudioChannels.size() >= kMaxIncomingAudioChannels) {
            RTC_LOG(LS_WARNING) << "Too many incoming audio channels, unable to add " << endpoint
                                << " ssrc";
            return false;
        }
    }
    RTC_LOG(LS_INFO) << "Adding incoming audio channel with ssrc " << content.main_ssrc();
    const std::shared_ptr<media::RemoteAudioSink> sink = sinkForAudio.lock();
    // The source is counted before the channel exists, so the count is in place once audio can
    // arrive. The catch block below takes it back if construction fails.
    if (sink) sink->add_source();
    std::unique_ptr<IncomingAudioChannel> channel;
    try {
        channel = std::make_unique<IncomingAudioChannel>(
            call.get(), channelManager.get(), dtlsSrtpTransport.get(), content, worker_thread(),
            network_thread(), sinkForAudio, payloadKinds, frameEncryptor,
            IncomingAudioChannel::AudioLevelCallback());
    } catch (const RTCException& e) {
        RTC_LOG(LS_ERROR) << "Incoming audio " << endpoint << ": " << e.what();
        if (sink) sink->remove_source();
        return false;
    }
    std::lock_guard<std::mutex> lock(contentsMutex);
    incomingAudioChannels.emplace(endpoint, std::move(channel));
    return true;
}

// Drops both the channel and the record of an endpoint, and returns quietly if it has neither. The
// channel is moved out under the lock and destroyed after it.
void NativeNetworkInterface::remove_incoming_audio(const std::string& endpoint) {
    std::vector<std::unique_ptr<IncomingAudioChannel>> audio;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        const auto channel = incomingAudioChannels.find(endpoint);
        const bool recorded = incomingContents.contains(endpoint);
        // A channel whose content was not recorded (the record was full) goes too.
        if (!recorded && channel == incomingAudioChannels.end()) return;
        RTC_LOG(LS_INFO) << "Removing incoming audio channel with ssrc " << endpoint;
        if (channel != incomingAudioChannels.end()) {
            audio.push_back(std::move(channel->second));
            incomingAudioChannels.erase(channel);
        }
        incomingContents.erase(endpoint);
    }
    destroy_incoming_channels(std::move(audio), {});
}

// Takes ownership of channels already removed from the maps and destroys them. The caller must not
// hold contentsMutex, which is locked here to read audioSink.
void NativeNetworkInterface::destroy_incoming_channels(
    std::vector<std::unique_ptr<IncomingAudioChannel>> audio,
    std::vector<std::unique_ptr<IncomingVideoChannel>> video) {
    std::shared_ptr<media::RemoteAudioSink> sink;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        sink = audioSink.lock();
    }
    for (std::unique_ptr<IncomingAudioChannel>& channel : audio) {
        if (!channel) continue;
        // The channel goes before its source is taken off the sink, so the sink does not lose a
        // source that could still deliver. Null entries were skipped and change no count.
        channel.reset();
        if (sink) sink->remove_source();
    }
    video.clear();
}

// Lists video endpoints from the record, not from the channels, so it includes those whose channel
// is not wanted at present.
std::vector<std::string> NativeNetworkInterface::get_endpoints() {
    std::lock_guard<std::mutex> lock(contentsMutex);
    std::vector<std::string> endpoints;
    for (const auto& [endpoint, content] : incomingContents) {
        if (content.type == models::MediaContent::Type::Video) endpoints.push_back(endpoint);
    }
    return endpoints;
}

namespace {

void check_data_channel_message_size(const bytes::binary& message) {
    // Refused here, where the caller still learns of it: on the network thread such a message
    // would be dropped by the transport.
    if (message.size() > SctpDataChannelProviderInterfaceImpl::kMaxMessageSize) {
        throw RTCException("Data channel message of " + std::to_string(message.size()) +
                           " bytes is larger than the largest of " +
                           std::to_string(SctpDataChannelProviderInterfaceImpl::kMaxMessageSize) +
                           " bytes");
    }
}

}  // namespace

// Reserves the message's size in the shared counter, then posts the message to the network thread.
// Throws if the message is too large or the queue has no room, and in both cases the counter is
// unchanged.
void NativeNetworkInterface::send_data_channel_message(const bytes::binary& message) const {
    check_data_channel_message_size(message);
    // Counted from here until the transport takes it, so that a caller faster than the peer
    // learns of it rather than piling messages up.
    std::atomic<size_t>& queued = *dataChannelQueuedBytes;
    size_t waiting = queued.load();
    do {
        // Filling the bound exactly is allowed. If the bound were 100 with 70 waiting, a message
        // of 30 would pass and one of 40 would throw. When the exchange fails, it reloads waiting
        // with the current value, so this test is repeated against what other senders have added.
        if (waiting + message.size() > SctpDataChannelProviderInterfaceImpl::kMaxQueuedBytes) {
            throw RTCException(
                "Data channel messages of " + std::to_string(waiting) +
                " bytes wait to be sent: one of " + std::to_string(message.size()) +
                " bytes more would exceed the " +
                std::to_string(SctpDataChannelProviderInterfaceImpl::kMaxQueuedBytes) +
                " bytes that may wait");
        }
    } while (!queued.compare_exchange_weak(waiting, waiting + message.size()));
    const std::weak_ptr<const NativeNetworkInterface> weak = shared_from_this();
    // The task holds its own copy of the message and a shared reference to the counter, so the
    // reservation can be given back even if the connection has been destroyed by then.
    network_thread().PostTask([weak, message, counter = dataChannelQueuedBytes] {
        const auto strong = weak.lock();
        if (strong && strong->dataChannelInterface) {
            strong->dataChannelInterface->send_data_channel_message(message);
        }
        // Only now: the provider counts it while it holds it, and a count that dipped meanwhile
        // would let a sender past the bound.
        *counter -= message.size();
    });
}

// Keeps only the newest state while a task is on its way: of three states sent before the task
// runs, the third alone is handed on. A value in postedStateMessage means that a task is already
// posted, so later calls just overwrite it.
void NativeNetworkInterface::send_data_channel_state(const bytes::binary& message) const {
    check_data_channel_message_size(message);
    {
        std::lock_guard lock(stateMessageMutex);
        const bool posted = postedStateMessage.has_value();
        postedStateMessage = message;
        if (posted) return;
    }
    const std::weak_ptr<const NativeNetworkInterface> weak = shared_from_this();
    network_thread().PostTask([weak] {
        const auto strong = weak.lock();
        if (!strong) return;
        bytes::binary latest;
        {
            std::lock_guard lock(strong->stateMessageMutex);
            latest = std::move(*strong->postedStateMessage);
            // Moving out of the value leaves the optional engaged, so it has to be reset.
            // Otherwise the next call would take a task to be pending and post none.
            strong->postedStateMessage.reset();
        }
        if (strong->dataChannelInterface) {
            strong->dataChannelInterface->send_data_channel_state(latest);
        }
    });
}

std::vector<webrtc::SdpVideoFormat> NativeNetworkInterface::filter_supported_video_formats(
    const std::vector<webrtc::SdpVideoFormat>& formats) {
    // The interfaces:: qualifier is needed here and in the forwarding methods below: without it
    // the name would resolve to the member itself and recurse without end.
    return interfaces::filter_supported_video_formats(formats);
}

NativeNetworkInterface::H264FormatParameters NativeNetworkInterface::parse_h264_format_parameters(
    const webrtc::SdpVideoFormat& format) {
    return interfaces::parse_h264_format_parameters(format);
}

int NativeNetworkInterface::get_h264_profile_level_id_priority(const std::string& profileLevelId) {
    return interfaces::get_h264_profile_level_id_priority(profileLevelId);
}

int NativeNetworkInterface::get_h264_packetization_mode_priority(
    const std::string& packetizationMode) {
    return interfaces::get_h264_packetization_mode_priority(packetizationMode);
}

int NativeNetworkInterface::get_h264_level_assymetry_allowed_priority(
    const std::string& levelAssymetryAllowed) {
    return interfaces::get_h264_level_assymetry_allowed_priority(levelAssymetryAllowed);
}

}  // namespace wrtc::interfaces
