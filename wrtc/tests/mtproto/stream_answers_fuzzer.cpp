// A broadcast stream fed arbitrary host answers: times, part deliveries with any status, ids,
// sizes and bytes, endpoint changes, clock moves and playback steps, in any order. The stream must
// never crash, never hold more than its three planned segments, and hand out only well-formed
// audio frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "ffmpeg.hpp"
#include "kit/base/fake_clock.h"

using wrtc::interfaces::mtproto::MTProtoStream;
using wrtc::interfaces::mtproto::RenderPacing;
using wrtc::models::SegmentPartRequest;
using Status = wrtc::models::MediaSegment::Part::Status;

namespace {

constexpr size_t kMaxSegments = 3;
// At this size the oldest request is dropped for each new one, so a long input without answers
// cannot grow the list without end.
constexpr size_t kMaxKeptRequests = 64;
// A short fixed list makes adds and removals meet on the same name often. Its length also bounds
// the shared states checked after each step.
const char* const kEndpoints[] = {"cam", "screen", "a", "b", ""};
constexpr size_t kEndpointCount = sizeof(kEndpoints) / sizeof(kEndpoints[0]);

// The clock and the stream's thread live for the whole run; the clock must outlive the thread.
struct Environment {
    Environment() {
        clock.SetTime(webrtc::Timestamp::Millis(1'700'000'000'500));
        thread->Start();
    }
    // Declared before the thread, so the fake clock is in place when the thread is created, and
    // the constructor sets its time before the thread starts.
    webrtc::ScopedFakeClock clock;
    std::unique_ptr<wrtc::utils::SafeThread> thread = wrtc::utils::SafeThread::Create();
};

Environment& environment() {
    // Held by a plain pointer and not deleted, so no destructor stops the thread or removes the
    // clock while the process exits.
    static Environment* const instance = new Environment();
    return *instance;
}

// Turns the fuzzer's bytes into typed choices. Reading past the end gives zeros or fewer bytes
// instead of failing, so an operation begun with the last byte can still be completed.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return offset >= size; }
    uint8_t byte() { return offset < size ? data[offset++] : 0; }
    template <typename T>
    T value() {
        T out{};
        // The inner min keeps the subtraction from wrapping around. With 3 bytes left, an int64_t
        // takes those 3 and its other bytes stay zero from the initialization above.
        const size_t count = std::min(sizeof(T), size - std::min(offset, size));
        std::memcpy(&out, data + offset, count);
        offset += count;
        return out;
    }
    std::vector<uint8_t> bytes(size_t count) {
        // The claimed length is cut to what is left: 65535 asked for with 20 remaining gives 20
        // bytes.
        count = std::min(count, size - std::min(offset, size));
        std::vector<uint8_t> out(data + offset, data + offset + count);
        offset += count;
        return out;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

// Traps instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// sees a crash.
void trap_unless(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    (void)environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Environment& env = environment();
    Input in(data, size);
    const bool isRTMP = in.byte() & 1;
    auto stream =
        std::make_shared<MTProtoStream>(*env.thread, isRTMP, RenderPacing::manual_steps());
    // Requests come on this thread (playback steps) and on the stream's (answers, re-checks).
    struct Requests {
        std::mutex mutex;
        std::vector<SegmentPartRequest> list;
    };
    auto requests = std::make_shared<Requests>();
    // Empties the list under the lock and hands it over. The caller then sends answers without
    // holding the mutex, which the request callback takes, and requests made meanwhile go to the
    // new list.
    const auto take = [&] {
        std::lock_guard lock(requests->mutex);
        return std::exchange(requests->list, {});
    };
    // Returns a copy and leaves the request in the list, so the same part can be answered several
    // times. The empty check also guards the modulo.
    const auto pick = [&](uint8_t index) -> std::optional<SegmentPartRequest> {
        std::lock_guard lock(requests->mutex);
        if (requests->list.empty()) return std::nullopt;
        return requests->list[index % requests->list.size()];
    };
    const auto install = [&] {
        stream->on_request_broadcast_part([requests](SegmentPartRequest request) {
            std::lock_guard lock(requests->mutex);
            auto& list = requests->list;
            if (list.size() >= kMaxKeptRequests) list.erase(list.begin());
            list.push_back(request);
            // Takes the request whatever follows: its answer may come later, repeatedly or not at
            // all.
            return true;
        });
        stream->on_audio_frame([](std::unique_ptr<wrtc::models::AudioFrame> frame) {
            // A frame is 10 ms of 16-bit samples at 48 kHz: 480 per channel at 2 bytes each, so
            // 960 bytes for mono and 1920 for stereo.
            trap_unless(frame->channels >= 1 && frame->sampleRate == 48000 &&
                        frame->size == 480 * frame->channels * 2);
        });
        stream->on_video_frame([](uint32_t, bool, std::unique_ptr<webrtc::VideoFrame> frame) {
            trap_unless(frame != nullptr);
        });
    };
    install();
    stream->connect();
    // An empty blocking call returns once the tasks queued before it have run.
    const auto flush = [&] { env.thread->BlockingCall([] {}); };
    const auto deliver = [&](int64_t segmentId, int32_t partId, bool qualityUpdate) {
        const auto status = static_cast<Status>(in.byte() % 5);
        std::optional<std::vector<uint8_t>> bytes;
        // Without the flag the part has no bytes at all, which differs from a present part of
        // length zero.
        if (in.byte() & 1) bytes = in.bytes(in.value<uint16_t>());
        try {
            stream->send_broadcast_part(segmentId, partId, status, qualityUpdate, std::move(bytes));
        } catch (const wrtc::RTCException&) {
            // An RTCException is accepted only for a status outside these three; for one of them
            // it counts as a failure.
            trap_unless(status != Status::NotReady && status != Status::ResyncNeeded &&
                        status != Status::Success);
        }
    };
    while (!in.empty()) {
        switch (in.byte() % 10) {
            case 0:
                stream->send_broadcast_timestamp(in.value<int64_t>());
                break;
            case 1:
                if (const auto request = pick(in.byte())) {
                    deliver(request->segmentId, request->partId, request->qualityUpdate);
                }
                break;
            case 2: {
                const auto ids = stream->snapshot().segmentIds;
                // Half of the ids are arbitrary and half belong to planned segments, so that
                // deliveries also reach live ones. With no segments the test short-circuits, and
                // the modulo by zero is not reached.
                const int64_t id = ids.empty() || (in.byte() & 1) ? in.value<int64_t>()
                                                                  : ids[in.byte() % ids.size()];
                // The detour through int8_t gives -128 to 127, so negative part ids occur: 0xff
                // becomes -1.
                const auto part = static_cast<int32_t>(static_cast<int8_t>(in.byte()));
                deliver(id, part, in.byte() & 1);
                break;
            }
            case 3:
                env.clock.AdvanceTime(webrtc::TimeDelta::Millis(in.byte() * 8));
                break;
            case 4:
                // The loop includes zero, so this makes 1 to 64 steps of each kind.
                for (int i = in.byte() % 64; i >= 0; --i) {
                    stream->render_step(webrtc::MediaType::AUDIO);
                    stream->render_step(webrtc::MediaType::VIDEO);
                }
                break;
            case 5:
                stream->add_incoming_video(kEndpoints[in.byte() % kEndpointCount], in.byte(),
                                           in.byte() & 1);
                break;
            case 6:
                stream->remove_incoming_video(kEndpoints[in.byte() % kEndpointCount]);
                break;
            case 7: {
                const uint8_t flags = in.byte();
                stream->enable_audio_incoming(flags & 1);
                stream->enable_video_incoming(flags & 2, flags & 4);
                break;
            }
            case 8:
                stream->close();
                install();
                stream->connect();
                break;
            default: {
                // Answers all kept requests with Success and up to 4095 bytes each, possibly none
                // once the input runs out.
                for (const auto& request : take()) {
                    stream->send_broadcast_part(request.segmentId, request.partId, Status::Success,
                                                request.qualityUpdate,
                                                in.bytes(in.value<uint16_t>() % 4096));
                }
                break;
            }
        }
        // Lets the work posted by this operation finish before the snapshot, so a broken limit
        // shows up right after the operation that caused it.
        flush();
        const auto snapshot = stream->snapshot();
        trap_unless(snapshot.segmentIds.size() <= kMaxSegments);
        trap_unless(snapshot.sharedStates <= kEndpointCount);
    }
    stream->close();
    stream.reset();
    // The thread is shared by all inputs: tasks this stream left queued must run here and not
    // during the next input.
    flush();
    return 0;
}
