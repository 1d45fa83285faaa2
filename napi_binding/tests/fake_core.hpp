// A stand-in for the core object with the same operations and event setters, for the script
// tests of the binding: every operation records what reached it (as JSON text) and returns a
// fixed result, or throws or waits when the test asks it to; events are raised on request from
// a native thread. It takes a reference on the log sink as the core does, so log lines flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/segment_part_request.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "e2e/subchain_request.hpp"
#include "instances/connection_info.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"
#include "media/media_state.hpp"
#include "media/stream_types.hpp"
#include "p2p/auth_params.hpp"
#include "p2p/conference_join_params.hpp"
#include "p2p/dh_config.hpp"
#include "p2p/protocol.hpp"
#include "p2p/rtc_server.hpp"

namespace sonorix::testing {

using Bytes = std::vector<uint8_t>;
using Mode = media::StreamTypes::Mode;
using Device = media::StreamTypes::Device;
using StreamType = media::StreamTypes::Type;
using PartStatus = wrtc::models::MediaSegment::Part::Status;

enum class CallType : int32_t { GROUP = 1, OUTGOING = 2, INCOMING = 4, P2P = 6, CONFERENCE = 8 };
enum class ConnectionMode : int32_t { NONE = 0, RTC = 1, STREAM = 2, RTMP = 3 };

class FakeCore {
public:
    FakeCore();
    ~FakeCore();
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    void create_p2p_call(int64_t chat_id);
    Bytes init_exchange(int64_t chat_id, p2p::DhConfig config, std::optional<Bytes> g_a_hash);
    p2p::AuthParams exchange_keys(int64_t chat_id, Bytes g_a_or_b, int64_t fingerprint);
    void skip_exchange(int64_t chat_id, Bytes key, bool is_outgoing);
    void connect_p2p(int64_t chat_id, std::vector<p2p::RTCServer> servers,
                     std::vector<std::string> versions, bool p2p_allowed,
                     std::optional<std::string> custom_parameters);
    std::string create_call(int64_t chat_id);
    std::string init_presentation(int64_t chat_id);
    p2p::ConferenceJoinParams init_conference(int64_t chat_id, int64_t user_id,
                                              std::optional<Bytes> block);
    void connect(int64_t chat_id, std::string params, bool is_presentation);
    uint32_t add_incoming_video(int64_t chat_id, int64_t user_id, std::string endpoint,
                                std::vector<wrtc::models::SsrcGroup> ssrc_groups);
    bool remove_incoming_video(int64_t chat_id, std::string endpoint);
    void set_stream_sources(int64_t chat_id, Mode mode, media::MediaDescription description);
    bool pause(int64_t chat_id);
    bool resume(int64_t chat_id);
    bool mute(int64_t chat_id);
    bool unmute(int64_t chat_id);
    void stop(int64_t chat_id);
    void stop_presentation(int64_t chat_id);
    std::string get_emojis_fingerprint(int64_t chat_id);
    uint64_t time(int64_t chat_id, Mode mode);
    media::MediaState get_state(int64_t chat_id);
    CallType get_call_type(int64_t chat_id);
    ConnectionMode get_connection_mode(int64_t chat_id);
    double cpu_usage() const;
    void send_broadcast_timestamp(int64_t chat_id, int64_t timestamp);
    void send_broadcast_part(int64_t chat_id, int64_t segment_id, int32_t part_id,
                             PartStatus status, bool quality_update, std::optional<Bytes> data);
    void send_signaling_data(int64_t chat_id, Bytes data);
    void send_external_frame(int64_t chat_id, Device device, Bytes data,
                             wrtc::models::FrameData frame_data);
    void update_audio_ssrc_mappings(int64_t chat_id,
                                    std::vector<wrtc::models::SsrcMapping> mappings);
    void apply_blocks(int64_t chat_id, int32_t subchain, int32_t offset, std::vector<Bytes> blocks,
                      bool direct);
    void finish_subchain_request(int64_t chat_id, int32_t subchain);
    std::map<int64_t, media::StreamTypes::CallInfo> calls();

    static std::string ping();
    static media::devices::MediaDevices get_media_devices();
    static p2p::Protocol get_protocol();
    static void enable_glib_loop(bool enable);

    void on_request_participants(std::function<void(int64_t)> f);
    void on_outbound_block(std::function<void(int64_t, const Bytes&)> f);
    void on_subchain_request(std::function<void(int64_t, e2e::SubchainRequest)> f);
    void on_stream_end(std::function<void(int64_t, StreamType, Device)> f);
    void on_upgrade(std::function<void(int64_t, media::MediaState)> f);
    void on_update_emojis(std::function<void(int64_t, std::string)> f);
    void on_connection_change(std::function<void(int64_t, ConnectionInfo)> f);
    void on_signaling_data(std::function<void(int64_t, const Bytes&)> f);
    void on_remote_source_change(std::function<void(int64_t, RemoteSource)> f);
    void on_request_broadcast_timestamp(std::function<void(int64_t)> f);
    void on_request_broadcast_part(
        std::function<void(int64_t, wrtc::models::SegmentPartRequest)> f);
    void on_frames(
        std::function<void(int64_t, Mode, Device, const std::vector<wrtc::models::Frame>&)> f);

    // Test controls.
    enum class Failure { NONE, STANDARD, LIBRARY, EMPTY_MESSAGE, NOT_STANDARD };
    std::string last_call() const;
    void fail_next(Failure failure, std::string message);
    // The next operation waits until release_held() (or gives up after a long bound).
    void hold_next();
    static void release_held();
    // Raises one event of the named kind for `chat` with fixed arguments from a new native thread
    // and waits for that thread; false for an unknown name.
    static constexpr int64_t kChat = -100123;
    bool raise(const std::string& event, int64_t chat = kChat);
    // Raises `count` frame events (frame i has SSRC i and `size` bytes) from a native thread.
    void raise_frames(int count, size_t size);
    // Raises `rounds` frame and connection events and log lines from a native thread, stopping
    // early when the object goes.
    void start_storm(int rounds);

    // Each core has its own number; it counts as alive from construction to destruction.
    int id() const { return id_; }
    static bool alive(int id);
    static int shutdown_runs();
    static void stop_all_calls();  // the module's teardown hook
    static std::string last_static_call();

private:
    template <class... Args>
    void enter(const char* operation, const Args&... args) const;

    const int id_;

    mutable std::mutex mutex_;
    mutable std::string last_call_;
    mutable Failure failure_ = Failure::NONE;
    mutable std::string failure_message_;
    // Set by hold_next: the gate generation that the next operation waits to pass.
    mutable std::optional<uint64_t> hold_;

    std::atomic<bool> storm_running_{false};
    std::thread storm_;

    wrtc::utils::synchronized_callback<void(int64_t)> participants_;
    wrtc::utils::synchronized_callback<void(int64_t, Bytes)> outbound_block_;
    wrtc::utils::synchronized_callback<void(int64_t, e2e::SubchainRequest)> subchain_request_;
    wrtc::utils::synchronized_callback<void(int64_t, StreamType, Device)> stream_end_;
    wrtc::utils::synchronized_callback<void(int64_t, media::MediaState)> upgrade_;
    wrtc::utils::synchronized_callback<void(int64_t, std::string)> emojis_;
    wrtc::utils::synchronized_callback<void(int64_t, ConnectionInfo)> connection_change_;
    wrtc::utils::synchronized_callback<void(int64_t, Bytes)> signaling_data_;
    wrtc::utils::synchronized_callback<void(int64_t, RemoteSource)> remote_source_;
    wrtc::utils::synchronized_callback<void(int64_t)> broadcast_timestamp_;
    wrtc::utils::synchronized_callback<void(int64_t, wrtc::models::SegmentPartRequest)>
        broadcast_part_;
    wrtc::utils::synchronized_callback<void(int64_t, Mode, Device,
                                            std::vector<wrtc::models::Frame>)>
        frames_;
};

}  // namespace sonorix::testing
