/*
 * Stands in for the core object in tests by recording calls and giving fixed answers. An instance
 * operation passes its arguments to enter, which stores them as JSON, takes up any failure or hold
 * armed beforehand, and then throws or lets the operation return its canned value. Events go the
 * other way: the on_ setters store handlers, and raise, raise_frames and start_storm call them
 * from a thread other than the caller's. Handlers must therefore be set before events are raised,
 * and fail_next or hold_next called before the operation they are meant for. Live ids, the release
 * gate and the last static call are shared by all instances, each under its own mutex.
 */
#include "tests/fake_core.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "utils/log_sink.hpp"

namespace sonorix::testing {
namespace {

namespace json = boost::json;

std::mutex g_live_mutex;
// Ids of the objects constructed and not yet destroyed. Ids are handed out in rising order and not
// reused, so a stale id cannot match a newer object.
std::set<int> g_live;
int g_next_id = 1;

// Registers and returns the same id under one lock: the first call inserts 1, returns 1 and leaves
// 2 for the next object.
int add_live() {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    g_live.insert(g_next_id);
    return g_next_id++;
}
std::atomic<int> g_shutdown_runs{0};

std::mutex g_static_mutex;
std::string g_last_static_call;

// The gate behind hold_next: generations let one release free every operation held before it.
std::mutex g_gate_mutex;
std::condition_variable g_gate;
// Guarded by g_gate_mutex. An operation held at generation 4 waits until the value is no longer 4,
// so one increment frees it however many others wait.
uint64_t g_gate_generation = 0;
// A held operation that nobody releases gives up, so a broken test cannot hang the pool.
constexpr auto kHoldBound = std::chrono::seconds(60);

// What reached an operation, as JSON: 64-bit integers as decimal strings (JSON numbers would
// lose precision in the script), bytes as arrays of numbers, absent optionals as null.
json::value describe(int64_t v) {
    // The lowest int64 becomes "-9223372036854775808", in quotes, where the narrower integer
    // overloads below give plain JSON numbers.
    return json::value(std::to_string(v));
}
json::value describe(uint64_t v) {
    return json::value(std::to_string(v));
}
json::value describe(int32_t v) {
    return json::value(v);
}
json::value describe(uint32_t v) {
    return json::value(v);
}
json::value describe(int16_t v) {
    return json::value(v);
}
json::value describe(uint16_t v) {
    return json::value(v);
}
json::value describe(uint8_t v) {
    return json::value(v);
}
json::value describe(bool v) {
    return json::value(v);
}
json::value describe(const std::string& v) {
    return json::value(v);
}
template <class E>
requires std::is_enum_v<E> json::value describe(E v) {
    // Enums come out as bare numbers, not as the quoted strings that an int64_t argument gets,
    // because the cast value goes straight into json::value.
    return json::value(static_cast<int64_t>(v));
}
// Both templates are declared before any body that uses them. For an optional holding a vector,
// argument-dependent lookup searches only std, so the vector overload is found only if it is
// already visible here.
template <class T>
json::value describe(const std::optional<T>& v);
template <class T>
json::value describe(const std::vector<T>& v);

json::value describe(const p2p::DhConfig& c) {
    // Boost.JSON reads a list made up of two-element lists that start with a string as an object,
    // so this gives named members, not nested arrays. The struct overloads below rely on the same
    // rule.
    return {{"g", describe(c.g)}, {"p", describe(c.p)}, {"random", describe(c.random)}};
}
json::value describe(const p2p::RTCServer& s) {
    return {{"id", describe(s.id)},
            {"ipv4", describe(s.ipv4)},
            {"ipv6", describe(s.ipv6)},
            {"port", describe(s.port)},
            {"username", describe(s.username)},
            {"password", describe(s.password)},
            {"turn", describe(s.turn)},
            {"stun", describe(s.stun)},
            {"tcp", describe(s.tcp)},
            {"peerTag", describe(s.peer_tag)}};
}
json::value describe(const wrtc::models::SsrcGroup& g) {
    return {{"semantics", describe(g.semantics)}, {"ssrcs", describe(g.ssrcs)}};
}
json::value describe(const wrtc::models::SsrcMapping& m) {
    return {{"userId", describe(m.userId)}, {"ssrc", describe(m.ssrc)}};
}
json::value describe(const wrtc::models::FrameData& f) {
    return {{"absoluteCaptureTimestampMs", describe(f.absoluteCaptureTimestampMs)},
            {"rotation", describe(f.rotation)},
            {"width", describe(f.width)},
            {"height", describe(f.height)}};
}
json::value describe(const media::AudioDescription& d) {
    return {{"mediaSource", describe(d.mediaSource)},
            {"sampleRate", describe(d.sampleRate)},
            {"channelCount", describe(d.channelCount)},
            {"input", describe(d.input)},
            {"keepOpen", describe(d.keepOpen)}};
}
json::value describe(const media::VideoDescription& d) {
    return {{"mediaSource", describe(d.mediaSource)},
            {"width", describe(d.width)},
            {"height", describe(d.height)},
            {"fps", describe(d.fps)},
            {"input", describe(d.input)},
            {"keepOpen", describe(d.keepOpen)}};
}
json::value describe(const media::MediaDescription& d) {
    return {{"microphone", describe(d.microphone)},
            {"speaker", describe(d.speaker)},
            {"camera", describe(d.camera)},
            {"screen", describe(d.screen)}};
}
template <class T>
json::value describe(const std::optional<T>& v) {
    // Recurses into the contained value, so an absent byte list becomes null while a present but
    // empty one becomes []; the two stay distinguishable in the recorded call.
    return v ? describe(*v) : json::value(nullptr);
}
template <class T>
json::value describe(const std::vector<T>& v) {
    json::array out;
    for (const auto& item : v) out.push_back(describe(item));
    return out;
}

// The fold expression appends the arguments from left to right, so their order in the list is that
// of the call. For example, call_text("enable_glib_loop", false) gives
// {"op":"enable_glib_loop","args":[false]}, and with no arguments "args" is an empty array.
template <class... Args>
std::string call_text(const char* operation, const Args&... args) {
    json::array list;
    (list.push_back(describe(args)), ...);
    return json::serialize(json::object{{"op", operation}, {"args", std::move(list)}});
}

// Fills the frame with the low eight bits of the ssrc, so a receiver can tell frames apart by
// content: ssrc 7 gives bytes of 7, ssrc 256 wraps to 0, and the largest int64 gives 255. A size
// of 0 gives a frame without data.
wrtc::models::Frame frame_of(int64_t ssrc, size_t size) {
    return wrtc::models::Frame(ssrc, Bytes(size, static_cast<uint8_t>(ssrc)),
                               wrtc::models::FrameData(-5, webrtc::kVideoRotation_270, 65535, 1));
}

}  // namespace

FakeCore::FakeCore() : id_(add_live()) {
    // Paired with the un_ref at the end of the destructor; each object must make both calls
    // exactly once to keep the count balanced.
    utils::LogSink::get_or_create();
}

FakeCore::~FakeCore() {
    // Like the core: event slots are cleared before anything that raises events stops.
    on_frames(nullptr);
    on_connection_change(nullptr);
    storm_running_.store(false);
    // The thread uses this object through its captured this pointer, so it must end before the
    // members go. Destroying a std::thread that is still joinable would also terminate the
    // process. The flag is read once per round, so the wait lasts at most until the current round
    // finishes.
    if (storm_.joinable()) storm_.join();
    {
        std::lock_guard<std::mutex> lock(g_live_mutex);
        // Done after the join, so once alive reports false for this id, no storm thread is running
        // on the object any more.
        g_live.erase(id_);
    }
    utils::LogSink::un_ref();
}

// Common path of the instance operations. It is const because cpu_usage is const, so the members
// it changes have to be mutable. The order is fixed: record, wait if held, then fail if asked to.
template <class... Args>
void FakeCore::enter(const char* operation, const Args&... args) const {
    Failure failure;
    std::string message;
    std::optional<uint64_t> hold;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the wait and the throw, so last_call already shows an operation that is
        // still held or that is about to fail.
        last_call_ = call_text(operation, args...);
        // Failure and hold are taken and reset under the same lock, so each applies to one
        // operation only, even when several threads enter at once. If both are armed, the same
        // operation takes both.
        failure = std::exchange(failure_, Failure::NONE);
        message = std::move(failure_message_);
        hold = std::exchange(hold_, std::nullopt);
    }
    if (hold) {
        // The wait happens after mutex_ has been given up, so last_call, fail_next and hold_next
        // on this object do not block while an operation is held.
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        // The predicate is tested before sleeping, so a release that came between hold_next and
        // this point lets the operation straight through. With a hold taken at 0 and the
        // generation now 1, there is no wait. A false result means the bound ran out.
        if (!g_gate.wait_for(lock, kHoldBound, [&] { return g_gate_generation != *hold; })) {
            throw std::runtime_error("held operation was never released");
        }
    }
    switch (failure) {
        case Failure::NONE:
            return;
        case Failure::STANDARD:
            throw std::runtime_error(message);
        case Failure::LIBRARY:
            throw ConnectionError(message);
        case Failure::EMPTY_MESSAGE:
            // The message given to fail_next is ignored here; what reaches the caller is a
            // standard exception whose text is empty.
            throw std::runtime_error("");
        case Failure::NOT_STANDARD:
            // An int does not derive from std::exception, so only a catch for int or a catch-all
            // handler receives it.
            throw 42;
    }
}

void FakeCore::create_p2p_call(int64_t chat_id) {
    enter("create_p2p_call", chat_id);
}

Bytes FakeCore::init_exchange(int64_t chat_id, p2p::DhConfig config,
                              std::optional<Bytes> g_a_hash) {
    enter("init_exchange", chat_id, config, g_a_hash);
    // Holds the values on both sides of the signed 8-bit limit, 127 and 128, and both ends of the
    // byte range, so a signed or truncating conversion changes the result.
    return {0, 127, 128, 255};
}

p2p::AuthParams FakeCore::exchange_keys(int64_t chat_id, Bytes g_a_or_b, int64_t fingerprint) {
    enter("exchange_keys", chat_id, g_a_or_b, fingerprint);
    // The lowest int64 has no positive counterpart in 64 bits, so a conversion that negates the
    // value first would overflow.
    return {std::numeric_limits<int64_t>::min(), {1, 2, 3}};
}

void FakeCore::skip_exchange(int64_t chat_id, Bytes key, bool is_outgoing) {
    enter("skip_exchange", chat_id, key, is_outgoing);
}

void FakeCore::connect_p2p(int64_t chat_id, std::vector<p2p::RTCServer> servers,
                           std::vector<std::string> versions, bool p2p_allowed,
                           std::optional<std::string> custom_parameters) {
    enter("connect_p2p", chat_id, servers, versions, p2p_allowed, custom_parameters);
}

std::string FakeCore::create_call(int64_t chat_id) {
    enter("create_call", chat_id);
    return "{\"ufrag\":\"u\",\"pwd\":\"p\"}";
}

std::string FakeCore::init_presentation(int64_t chat_id) {
    enter("init_presentation", chat_id);
    return "presentation payload";
}

p2p::ConferenceJoinParams FakeCore::init_conference(int64_t chat_id, int64_t user_id,
                                                    std::optional<Bytes> block) {
    enter("init_conference", chat_id, user_id, block);
    return {"conference payload", {}, {9, 8}};
}

void FakeCore::connect(int64_t chat_id, std::string params, bool is_presentation) {
    enter("connect", chat_id, params, is_presentation);
}

uint32_t FakeCore::add_incoming_video(int64_t chat_id, int64_t user_id, std::string endpoint,
                                      std::vector<wrtc::models::SsrcGroup> ssrc_groups) {
    enter("add_incoming_video", chat_id, user_id, endpoint, ssrc_groups);
    // 4294967295 turns into -1 if it is carried through a signed 32-bit integer on the way.
    return std::numeric_limits<uint32_t>::max();
}

bool FakeCore::remove_incoming_video(int64_t chat_id, std::string endpoint) {
    enter("remove_incoming_video", chat_id, endpoint);
    return true;
}

void FakeCore::set_stream_sources(int64_t chat_id, Mode mode, media::MediaDescription description) {
    enter("set_stream_sources", chat_id, mode, description);
}

bool FakeCore::pause(int64_t chat_id) {
    enter("pause", chat_id);
    return true;
}

// Answers false where pause answers true, and unmute differs from mute in the same way. The
// answers are fixed: no paused or muted state is kept between calls.
bool FakeCore::resume(int64_t chat_id) {
    enter("resume", chat_id);
    return false;
}

bool FakeCore::mute(int64_t chat_id) {
    enter("mute", chat_id);
    return true;
}

bool FakeCore::unmute(int64_t chat_id) {
    enter("unmute", chat_id);
    return false;
}

void FakeCore::stop(int64_t chat_id) {
    enter("stop", chat_id);
}

void FakeCore::stop_presentation(int64_t chat_id) {
    enter("stop_presentation", chat_id);
}

std::string FakeCore::get_emojis_fingerprint(int64_t chat_id) {
    enter("get_emojis_fingerprint", chat_id);
    return "\xF0\x9F\x99\x82\xF0\x9F\x8E\x89";
}

uint64_t FakeCore::time(int64_t chat_id, Mode mode) {
    enter("time", chat_id, mode);
    // 18446744073709551615 is above both the int64 range and the integers a double holds exactly,
    // so only a full unsigned 64-bit path returns it unchanged.
    return std::numeric_limits<uint64_t>::max();
}

media::MediaState FakeCore::get_state(int64_t chat_id) {
    enter("get_state", chat_id);
    // Only the flags set to true here are chosen; the others keep their defaults. The onUpgrade
    // event in raise sets two different flags, so the two states cannot be mistaken for each
    // other.
    media::MediaState state;
    state.muted = true;
    state.videoStopped = true;
    state.presentationStopped = true;
    return state;
}

CallType FakeCore::get_call_type(int64_t chat_id) {
    enter("get_call_type", chat_id);
    return CallType::CONFERENCE;
}

ConnectionMode FakeCore::get_connection_mode(int64_t chat_id) {
    enter("get_connection_mode", chat_id);
    return ConnectionMode::STREAM;
}

double FakeCore::cpu_usage() const {
    enter("cpu_usage");
    return -1.0;
}

void FakeCore::send_broadcast_timestamp(int64_t chat_id, int64_t timestamp) {
    enter("send_broadcast_timestamp", chat_id, timestamp);
}

void FakeCore::send_broadcast_part(int64_t chat_id, int64_t segment_id, int32_t part_id,
                                   PartStatus status, bool quality_update,
                                   std::optional<Bytes> data) {
    enter("send_broadcast_part", chat_id, segment_id, part_id, status, quality_update, data);
}

void FakeCore::send_signaling_data(int64_t chat_id, Bytes data) {
    enter("send_signaling_data", chat_id, data);
}

void FakeCore::send_external_frame(int64_t chat_id, Device device, Bytes data,
                                   wrtc::models::FrameData frame_data) {
    enter("send_external_frame", chat_id, device, data, frame_data);
}

void FakeCore::update_audio_ssrc_mappings(int64_t chat_id,
                                          std::vector<wrtc::models::SsrcMapping> mappings) {
    enter("update_audio_ssrc_mappings", chat_id, mappings);
}

void FakeCore::apply_blocks(int64_t chat_id, int32_t subchain, int32_t offset,
                            std::vector<Bytes> blocks, bool direct) {
    enter("apply_blocks", chat_id, subchain, offset, blocks, direct);
}

void FakeCore::finish_subchain_request(int64_t chat_id, int32_t subchain) {
    enter("finish_subchain_request", chat_id, subchain);
}

std::map<int64_t, media::StreamTypes::CallInfo> FakeCore::calls() {
    enter("calls");
    using Status = media::StreamTypes::Status;
    // std::map orders by key, so iteration yields chat -3 before chat 5, although 5 is written
    // first.
    return {{5, {Status::ACTIVE, Status::PAUSED}}, {-3, {Status::IDLING, Status::ACTIVE}}};
}

// Does not go through enter, so it leaves last_call alone and neither uses up nor obeys an armed
// failure or hold. The same goes for get_media_devices and get_protocol.
std::string FakeCore::ping() {
    return "pong";
}

media::devices::MediaDevices FakeCore::get_media_devices() {
    media::devices::MediaDevices devices;
    devices.microphone.push_back({"Mic", "{\"is_microphone\":true}"});
    devices.screen.push_back({"Screen 1", "{\"id\":1}"});
    return devices;
}

p2p::Protocol FakeCore::get_protocol() {
    return {92, 92, true, true, {"8.0.0", "9.0.0", "12.0.0", "13.0.0"}};
}

void FakeCore::enable_glib_loop(bool enable) {
    {
        std::lock_guard<std::mutex> lock(g_static_mutex);
        // Stored before the check below, so a call with false can be read back through
        // last_static_call even though it throws.
        g_last_static_call = call_text("enable_glib_loop", enable);
    }
    if (!enable)
        throw MediaDeviceError("Unable to re-enable event loop while instances are active");
}

void FakeCore::on_request_participants(std::function<void(int64_t)> f) {
    participants_ = std::move(f);
}
void FakeCore::on_outbound_block(std::function<void(int64_t, const Bytes&)> f) {
    outbound_block_ = std::move(f);
}
void FakeCore::on_subchain_request(std::function<void(int64_t, e2e::SubchainRequest)> f) {
    subchain_request_ = std::move(f);
}
void FakeCore::on_stream_end(std::function<void(int64_t, StreamType, Device)> f) {
    stream_end_ = std::move(f);
}
void FakeCore::on_upgrade(std::function<void(int64_t, media::MediaState)> f) {
    upgrade_ = std::move(f);
}
void FakeCore::on_update_emojis(std::function<void(int64_t, std::string)> f) {
    emojis_ = std::move(f);
}
void FakeCore::on_connection_change(std::function<void(int64_t, ConnectionInfo)> f) {
    connection_change_ = std::move(f);
}
void FakeCore::on_signaling_data(std::function<void(int64_t, const Bytes&)> f) {
    signaling_data_ = std::move(f);
}
void FakeCore::on_remote_source_change(std::function<void(int64_t, RemoteSource)> f) {
    remote_source_ = std::move(f);
}
void FakeCore::on_request_broadcast_timestamp(std::function<void(int64_t)> f) {
    broadcast_timestamp_ = std::move(f);
}
void FakeCore::on_request_broadcast_part(
    std::function<void(int64_t, wrtc::models::SegmentPartRequest)> f) {
    broadcast_part_ = std::move(f);
}
// The frames arrive by reference to a temporary list built for one call, so a handler that needs
// them later must copy them before it returns.
void FakeCore::on_frames(
    std::function<void(int64_t, Mode, Device, const std::vector<wrtc::models::Frame>&)> f) {
    frames_ = std::move(f);
}

std::string FakeCore::last_call() const {
    // The copy is made under the lock, since an operation on another thread may be replacing the
    // text at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    return last_call_;
}

// There is room for one armed failure: a second call before the next operation replaces the first,
// message included.
void FakeCore::fail_next(Failure failure, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = failure;
    failure_message_ = std::move(message);
}

// Arms the hold with the generation current at this moment, so any release after that moment
// counts, even one that comes before the operation starts. The gate mutex is given up before
// mutex_ is taken, and enter never holds both either, so the two cannot deadlock.
void FakeCore::hold_next() {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        generation = g_gate_generation;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = generation;
}

// Frees the held operations of all objects, not just one, because the gate is process-wide. A hold
// armed after this call takes the new generation and waits for the next release.
void FakeCore::release_held() {
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        // Changed under the mutex so that a waiter cannot test the old value, miss the
        // notification and then go to sleep.
        ++g_gate_generation;
    }
    g_gate.notify_all();
}

// Picks the event by name, raises it once with fixed data and returns after the handler has
// returned. An unknown name gives false and raises nothing.
bool FakeCore::raise(const std::string& event, int64_t chat) {
    using Status = media::StreamTypes::Status;
    std::function<void()> emit;
    if (event == "onUpgrade") {
        media::MediaState state;
        state.videoPaused = true;
        state.presentationPaused = true;
        // state is copied because it goes out of scope with this branch, before emit runs.
        // Capturing chat by reference is fine, since the join below keeps this call's frame alive;
        // request further down is copied for the same reason as state.
        emit = [&, state] { upgrade_(chat, state); };
    } else if (event == "onStreamEnd") {
        emit = [&] { stream_end_(chat, StreamType::VIDEO, Device::SCREEN); };
    } else if (event == "onConnectionChange") {
        emit = [&] {
            connection_change_(chat, ConnectionInfo(ConnectionInfo::State::CLOSED,
                                                    ConnectionInfo::Kind::PRESENTATION));
        };
    } else if (event == "onFrames") {
        emit = [&] {
            frames_(chat, Mode::PLAYBACK, Device::CAMERA,
                    {frame_of(std::numeric_limits<int64_t>::max(), 6), frame_of(7, 0)});
        };
    } else if (event == "onSignalingData") {
        emit = [&] { signaling_data_(chat, Bytes{0, 1, 254, 255}); };
    } else if (event == "onRemoteSourceChange") {
        emit = [&] {
            remote_source_(chat, RemoteSource{4294967295u, Status::PAUSED, Device::CAMERA});
        };
    } else if (event == "onRequestBroadcastPart") {
        wrtc::models::SegmentPartRequest request;
        request.segmentId = std::numeric_limits<int64_t>::min();
        request.partId = -2;
        request.limit = 3;
        request.timestamp = 1700000000123;
        request.qualityUpdate = true;
        request.channelId = 4;
        request.quality = 2;
        emit = [&, request] { broadcast_part_(chat, request); };
    } else if (event == "onRequestBroadcastTimestamp") {
        emit = [&] { broadcast_timestamp_(chat); };
    } else if (event == "onRequestParticipants") {
        emit = [&] { participants_(chat); };
    } else if (event == "onOutboundBlock") {
        // Delivers a block with no bytes, so the handler has to cope with an empty buffer.
        emit = [&] { outbound_block_(chat, Bytes{}); };
    } else if (event == "onSubchainRequest") {
        emit = [&] { subchain_request_(chat, e2e::SubchainRequest{1, 100, -1}); };
    } else if (event == "onUpdateEmojis") {
        emit = [&] { emojis_(chat, "\xF0\x9F\x98\x80 emoji"); };
    } else {
        return false;
    }
    // The handler runs on a thread that is not the caller's, and the caller blocks until it is
    // done. A handler that waits for the calling thread would therefore hang, and an exception
    // leaving it would end the process.
    std::thread(emit).join();
    return true;
}

// Raises all events in order from a single thread and waits for the last one. The index serves as
// the ssrc, so with a count of 300 the frame with ssrc 256 is filled with zeros again. A count of
// 0 or less raises nothing.
void FakeCore::raise_frames(int count, size_t size) {
    std::thread([&] {
        for (int i = 0; i < count; ++i) {
            frames_(1, Mode::PLAYBACK, Device::MICROPHONE, {frame_of(i, size)});
        }
    }).join();
}

void FakeCore::start_storm(int rounds) {
    // The flag stays set when the rounds run out and is cleared only by the destructor, so an
    // object runs one storm at most. This also keeps the assignment below from overwriting a
    // joinable thread, which would terminate the process.
    if (storm_running_.exchange(true)) return;
    // rounds is captured by value because this call returns while the thread is still running.
    storm_ = std::thread([this, rounds] {
        // Each round raises a frame event and a connection change and writes a log line, with no
        // pause in between. The round number is both chat id and ssrc, which lets a receiver check
        // the order.
        for (int64_t i = 0; i < rounds && storm_running_.load(); ++i) {
            frames_(i, Mode::PLAYBACK, Device::MICROPHONE, {frame_of(i, 64)});
            connection_change_(
                i, ConnectionInfo(ConnectionInfo::State::CONNECTING, ConnectionInfo::Kind::NORMAL));
            RTC_LOG(LS_INFO) << "storm " << i;
        }
    });
}

// False both for an id whose object has been destroyed and for one that was never given out.
bool FakeCore::alive(int id) {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    return g_live.count(id) > 0;
}

int FakeCore::shutdown_runs() {
    return g_shutdown_runs.load();
}

// Only counts the run and touches no object, so a test can compare shutdown_runs before and after
// a teardown.
void FakeCore::stop_all_calls() {
    g_shutdown_runs.fetch_add(1);
}

std::string FakeCore::last_static_call() {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    return g_last_static_call;
}

}  // namespace sonorix::testing
