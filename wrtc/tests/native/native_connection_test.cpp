// Two native connections in one process, wired back to back over loopback: the whole stack of a
// private call (ICE, DTLS, DTLS-SRTP, SCTP, the Call and the media channels) on the process
// factory's threads, with the kit clock faked so that every time-out falls due by the test.
#include "loopback_connection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/interfaces/media/rtc_audio_source.hpp>
#include <wrtc/interfaces/media/rtc_video_source.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/interfaces/native_connection.hpp>
#include <wrtc/models/i420_image_data.hpp>
#include <wrtc/models/outgoing_video_format.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "../media/transformer_test_support.hpp"
#include "kit/audio/testing/tone.h"
#include "kit/base/fake_clock.h"
#include "kit/base/task_queue_base.h"
#include "kit/base/testing/log_capture.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/connection.h"
#include "kit/rtp/rtp_extension.h"

namespace wrtc::interfaces {
namespace {

using testing::LoopbackConnection;
using Bytes = bytes::binary;

constexpr int kStepMs = 10;
constexpr int64_t kConnectLimitMs = 20'000;
constexpr uint32_t kSsrcA = 0x1111'0001;
constexpr uint32_t kSsrcB = 0x2222'0002;
constexpr uint32_t kVideoSsrcA = 0x1111'0101;
constexpr uint32_t kVideoSsrcB = 0x2222'0202;
constexpr int kSampleRate = 48'000;
constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 240;
// A picture at most every 40 ms, and only once the last one was shown on the other side (or
// 250 ms have passed): the encoders work in real time while the clock is stepped much faster,
// and a busy encoder skips pictures.
constexpr int kStepsPerPicture = 4;
constexpr int kStepsBeforeGivingUpOnAPicture = 25;
// How long pictures may take to be shown in numbers, in fake time: the encoders and decoders
// keep real time, and a loaded machine is slow.
constexpr int64_t kVideoLimitMs = 60'000;
// How long data channel messages may take, in real time: a loaded machine drops datagrams
// from full loopback sockets, and SCTP resends them after a second or more.
constexpr auto kSctpLimit = std::chrono::seconds(30);
// How long one playout pull may keep a step waiting, in real time.
constexpr auto kPullLimit = std::chrono::seconds(10);

// One fake clock for the whole binary: the process factory's threads outlive every test and
// keep their delayed tasks on it, so it must never go back or away.
webrtc::FakeClock& kit_clock() {
    static auto* const clock = new webrtc::ScopedFakeClock();
    return *clock;
}

models::MediaContent audio_content(uint32_t ssrc) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Audio;
    content.ssrc = ssrc;
    content.payloadTypes = {{.id = 111,
                             .name = "opus",
                             .clockrate = 48'000,
                             .channels = 2,
                             .feedbackTypes = {{"transport-cc", ""}},
                             .parameters = {{"minptime", "10"}, {"useinbandfec", "1"}}}};
    content.rtpExtensions = {{webrtc::RtpExtension::kAudioLevelUri, 1},
                             {webrtc::RtpExtension::kAbsSendTimeUri, 2},
                             {webrtc::RtpExtension::kTransportSequenceNumberUri, 3}};
    return content;
}

models::PayloadType payload_type_of(const webrtc::Codec& codec) {
    models::PayloadType payloadType;
    payloadType.id = static_cast<uint32_t>(codec.id);
    payloadType.name = codec.name;
    payloadType.clockrate = 90'000;
    for (const auto& [key, value] : codec.params) payloadType.parameters.emplace_back(key, value);
    for (const webrtc::FeedbackParam& feedback : codec.feedback_params.params()) {
        payloadType.feedbackTypes.push_back({feedback.id(), feedback.param()});
    }
    return payloadType;
}

// A camera stream on `ssrc` with its retransmission stream on ssrc + 1, in the first format of
// `codecName` among those the connection offers, numbered as the connection numbers them.
models::MediaContent video_content(uint32_t ssrc,
                                   const std::vector<webrtc::SdpVideoFormat>& formats,
                                   const std::string& codecName) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Video;
    content.ssrc = ssrc;
    content.ssrcGroups = {{models::MediaContent::kRetransmissionSemantics, {ssrc, ssrc + 1}}};
    for (const models::OutgoingVideoFormat& format :
         models::OutgoingVideoFormat::assign_payload_types(formats)) {
        webrtc::Codec codec = format.video_codec();
        if (codec.name != codecName) continue;
        models::OutgoingVideoFormat::add_default_feedback_params(codec);
        content.payloadTypes.push_back(payload_type_of(codec));
        if (format.rtx_codec())
            content.payloadTypes.push_back(payload_type_of(*format.rtx_codec()));
        break;
    }
    content.rtpExtensions = {{webrtc::RtpExtension::kAbsSendTimeUri, 2},
                             {webrtc::RtpExtension::kTransportSequenceNumberUri, 3},
                             {webrtc::RtpExtension::kVideoRotationUri, 13}};
    return content;
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed ^ (i * 7));
    return out;
}

// A tone pushed 10 ms at a time into a local source, as a streamer would.
class ToneFeeder {
public:
    explicit ToneFeeder(double frequency) : tone(frequency, kSampleRate) {}
    void feed(int64_t nowMs) {
        const std::vector<int16_t> pcm = tone.Next(kSampleRate / 100);
        source.on_data(models::RTCOnDataEvent(reinterpret_cast<const uint8_t*>(pcm.data()),
                                              static_cast<uint16_t>(pcm.size())),
                       models::FrameData(nowMs, webrtc::kVideoRotation_0, 0, 0));
    }
    media::RTCAudioSource source;

private:
    webrtc::test::SineGenerator tone;
};

// When the process's playout last finished a pull that handed audio to a remote audio sink, in
// kit time. The playout pulls on a thread of its own, 10 ms apart on the kit clock, and a late
// pull catches up at whatever the clock then reads: a test that steps the clock without waiting
// for it finds it seconds of fake time behind on a loaded machine. A pull counts once it has
// scheduled the next one (which reads the clock again), so the task left behind on the pulling
// thread tells it.
class PlayoutPulls : public std::enable_shared_from_this<PlayoutPulls> {
public:
    // Called from a remote audio sink, within a pull.
    void pulled() {
        webrtc::TaskQueueBase* const queue = webrtc::TaskQueueBase::Current();
        if (queue == nullptr) return;
        queue->PostTask([weak = weak_from_this(), at = webrtc::TimeMillis()] {
            if (const auto self = weak.lock()) self->finished(at);
        });
    }
    // Waits, at most `limit` of real time, for a pull made at or after `ms` to finish.
    bool wait_for_pull_at(int64_t ms, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return lastMs >= ms; });
    }

private:
    void finished(int64_t at) {
        {
            std::lock_guard lock(mutex);
            lastMs = std::max(lastMs, at);
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int64_t lastMs = -1;
};

// What one side plays out: the first channel of every frame its remote audio sink is given.
struct Playout {
    explicit Playout(std::shared_ptr<PlayoutPulls> pulls = nullptr) : pulls(std::move(pulls)) {}

    const std::shared_ptr<PlayoutPulls> pulls;
    std::shared_ptr<media::RemoteAudioSink> sink =
        std::make_shared<media::RemoteAudioSink>([this](const media::RemoteAudioSink::Batch& b) {
            {
                std::lock_guard lock(mutex);
                for (const auto& frame : b) {
                    rate = frame->sampleRate;
                    const size_t channels = std::max<size_t>(frame->channels, 1);
                    const auto* data = frame->data;
                    const size_t count = frame->size / sizeof(int16_t);
                    for (size_t i = 0; i < count; i += channels) samples.push_back(data[i]);
                }
            }
            if (pulls != nullptr) pulls->pulled();
        });
    double frequency_of_last(double seconds) {
        std::lock_guard lock(mutex);
        const size_t wanted = static_cast<size_t>(seconds * rate);
        if (rate == 0 || samples.size() < wanted) return 0;
        return webrtc::test::DominantFrequency(std::span<const int16_t>(samples).last(wanted),
                                               static_cast<int>(rate), 300, 800);
    }

    std::mutex mutex;
    std::vector<int16_t> samples;
    uint32_t rate = 0;
};

// A moving picture pushed into a local video source, as a streamer would.
class PictureFeeder {
public:
    // Pictures are not held back for the other side while it is not meant to show them.
    bool awaitShown = true;
    size_t shownAtLastPicture = 0;
    int64_t lastPictureStep = -kStepsBeforeGivingUpOnAPicture;

    void feed(int64_t nowMs) {
        // A still background with a small block moving across it: cheap to encode, so that the
        // encoder's rate control has no reason to skip pictures at the starting rate.
        std::vector<uint8_t> data(models::I420ImageData::frame_size(kWidth, kHeight), 128);
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            data[i] = static_cast<uint8_t>((i % kWidth) / 2 + (i / kWidth) / 2);
        }
        const size_t left = (static_cast<size_t>(count) * 4) % (kWidth - 16);
        for (size_t row = 100; row < 116; ++row) {
            std::fill_n(data.begin() + static_cast<ptrdiff_t>(row * kWidth + left), 16, 255);
        }
        source.on_frame(models::I420ImageData(kWidth, kHeight, data.data(), data.size()),
                        models::FrameData(nowMs, webrtc::kVideoRotation_0, kWidth, kHeight));
        ++count;
    }
    media::RTCVideoSource source;
    int count = 0;
};

// The sizes of the pictures one side is shown.
struct Screen {
    std::shared_ptr<media::RemoteVideoSink> sink = std::make_shared<media::RemoteVideoSink>(
        [this](uint32_t, std::unique_ptr<webrtc::VideoFrame> frame) {
            std::lock_guard lock(mutex);
            sizes.emplace_back(frame->width(), frame->height());
        });
    std::vector<std::pair<int, int>> shown() {
        std::lock_guard lock(mutex);
        return sizes;
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;
};

// The fake end-to-end cipher of one side, recording the clear frames it is given to send (with
// their clear prefix) and the clear frames it recovers from what it receives.
class RecordingEncryptor : public media::E2EEncryptor {
public:
    struct Sent {
        Bytes frame;
        size_t prefix;
    };
    Bytes encrypt(const Bytes& frame, size_t prefix) override {
        {
            std::lock_guard lock(mutex);
            sent.push_back({frame, prefix});
        }
        return cipher.encrypt(frame, prefix);
    }
    Bytes decrypt(int64_t senderUserId, const Bytes& frame) override {
        Bytes clear = cipher.decrypt(senderUserId, frame);
        std::lock_guard lock(mutex);
        received.push_back(clear);
        return clear;
    }
    std::vector<Sent> sent_frames() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<Bytes> received_frames() {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    media::test::XorEncryptor cipher;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<Bytes> received;
};

struct Messages {
    void add(const Bytes& message) {
        std::lock_guard lock(mutex);
        received.push_back(message);
    }
    std::vector<Bytes> get() {
        std::lock_guard lock(mutex);
        return received;
    }
    std::mutex mutex;
    std::vector<Bytes> received;
};

class NativeConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        kit_clock();
        a = std::make_shared<LoopbackConnection>(true);
        b = std::make_shared<LoopbackConnection>(false);
        for (const auto& [side, inbox] : {std::pair{a, &toA}, std::pair{b, &toB}}) {
            side->on_data_channel_message([inbox = inbox](const Bytes& m) { inbox->add(m); });
            side->open();
        }
        connect_pair(a, b);
    }
    void TearDown() override {
        a->close();
        b->close();
    }

    // Steps the fake clock 10 ms at a time (feeding the tones while they play) until `done`
    // holds, at most `limitMs` of fake time and `realLimit` of real time: SCTP keeps real time,
    // and packets cross real sockets.
    bool run_until(const std::function<bool()>& done, int64_t limitMs,
                   std::chrono::seconds realLimit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + realLimit;
        for (int64_t elapsed = 0; elapsed <= limitMs; elapsed += kStepMs) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            step();
        }
        return done();
    }
    // Steps the clock until `done` holds, for at most `realLimit` of real time however far the
    // fake clock goes: for what SCTP brings about. Its retransmission timers keep real time
    // (at least a second), while a step takes far less than its 10 fake ms, so a budget of fake
    // time runs out while a packet lost from a full loopback socket waits to be sent again.
    bool run_until_in_real_time(const std::function<bool()>& done, std::chrono::seconds realLimit) {
        const auto deadline = std::chrono::steady_clock::now() + realLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            step();
        }
        return true;
    }
    void run_for(int64_t ms) {
        for (int64_t elapsed = 0; elapsed < ms; elapsed += kStepMs) step();
    }
    void step() {
        const int64_t now = webrtc::TimeMillis();
        if (playing) {
            toneA.feed(now);
            toneB.feed(now);
        }
        if (filming) {
            for (auto [camera, remote] :
                 {std::pair{&cameraA, &screenB}, std::pair{&cameraB, &screenA}}) {
                const size_t shown = remote->shown().size();
                const int64_t since = steps - camera->lastPictureStep;
                if (since < kStepsPerPicture) continue;
                if (camera->awaitShown && shown <= camera->shownAtLastPicture &&
                    since < kStepsBeforeGivingUpOnAPicture) {
                    continue;
                }
                camera->shownAtLastPicture = shown;
                camera->lastPictureStep = steps;
                camera->feed(now);
            }
        }
        ++steps;
        kit_clock().AdvanceTime(webrtc::TimeDelta::Millis(kStepMs));
        // What the advance made due, and packets already on loopback, run before the next step.
        a->network_thread().BlockingCall([] {});
        a->worker_thread().BlockingCall([] {});
        a->network_thread().BlockingCall([] {});
        // Both sides' playouts are pulled by one loop, due at each step once it runs: waiting
        // for the pull at the new time to finish keeps it in step.
        if (playing && !pulls->wait_for_pull_at(now + kStepMs, kPullLimit)) {
            ADD_FAILURE() << "no playout pull at " << now + kStepMs << " ms within "
                          << kPullLimit.count() << " s";
        }
        std::this_thread::yield();
    }
    bool connect() {
        return run_until([&] { return a->is_connected() && b->is_connected(); }, kConnectLimitMs);
    }

    // Each side sends its tone on its own SSRC and plays the other's.
    void start_audio() {
        handleA = a->add_outgoing_track(toneA.source.create_track());
        handleB = b->add_outgoing_track(toneB.source.create_track());
        a->send_audio(audio_content(kSsrcA));
        b->send_audio(audio_content(kSsrcB));
        for (const auto& [side, playout, ssrc] :
             {std::tuple{a, &playoutA, kSsrcB}, std::tuple{b, &playoutB, kSsrcA}}) {
            side->add_incoming_audio_track(playout->sink);
            side->enable_audio_incoming(true);
            side->receive(std::to_string(ssrc), audio_content(ssrc));
        }
        playing = true;
    }

    // Each side films its camera on its own SSRCs in `codecName` and shows the other's.
    void start_video(const std::string& codecName) {
        videoHandleA = a->add_outgoing_track(cameraA.source.create_track());
        videoHandleB = b->add_outgoing_track(cameraB.source.create_track());
        a->send_video(video_content(kVideoSsrcA, a->video_formats(), codecName));
        b->send_video(video_content(kVideoSsrcB, b->video_formats(), codecName));
        for (const auto& [side, screen, ssrc] :
             {std::tuple{a, &screenA, kVideoSsrcB}, std::tuple{b, &screenB, kVideoSsrcA}}) {
            side->add_incoming_video_track(screen->sink, false);
            side->enable_video_incoming(true, false);
            side->receive(std::to_string(ssrc),
                          video_content(ssrc, side->video_formats(), codecName));
        }
        filming = true;
    }

    std::shared_ptr<LoopbackConnection> a, b;
    Messages toA, toB;
    ToneFeeder toneA{440}, toneB{660};
    std::shared_ptr<PlayoutPulls> pulls = std::make_shared<PlayoutPulls>();
    Playout playoutA{pulls}, playoutB{pulls};
    PictureFeeder cameraA, cameraB;
    Screen screenA, screenB;
    std::unique_ptr<media::tracks::MediaTrackInterface> handleA, handleB;
    std::unique_ptr<media::tracks::MediaTrackInterface> videoHandleA, videoHandleB;
    bool playing = false;
    bool filming = false;
    int64_t steps = 0;
};

TEST_F(NativeConnectionTest, ConnectsOnceAndCarriesAToneEachWay) {
    ASSERT_TRUE(connect());
    EXPECT_EQ(a->states(), std::vector<bool>{true});
    EXPECT_EQ(b->states(), std::vector<bool>{true});
    EXPECT_EQ(a->local_fingerprint()->algorithm, "sha-256");
    EXPECT_EQ(a->local_ice_parameters().ufrag.size(), 4u);
    EXPECT_EQ(a->local_ice_parameters().pwd.size(), 24u);
    EXPECT_NE(a->local_ice_parameters().ufrag, b->local_ice_parameters().ufrag);

    start_audio();
    run_for(3000);
    // 60 ms frames: 50 packets in 3 s.
    EXPECT_GE(b->rtp_count(kSsrcA), 45u);
    EXPECT_GE(a->rtp_count(kSsrcB), 45u);
    EXPECT_NEAR(playoutB.frequency_of_last(1.0), 440, 5);
    EXPECT_NEAR(playoutA.frequency_of_last(1.0), 660, 5);
}

TEST_F(NativeConnectionTest, MutingATrackStopsItsPacketsAndUnmutingResumesThem) {
    ASSERT_TRUE(connect());
    start_audio();
    run_for(1000);
    ASSERT_GE(b->rtp_count(kSsrcA), 12u);

    EXPECT_TRUE(handleA->set_enabled(false));
    run_for(300);  // what was already on its way
    const size_t muted = b->rtp_count(kSsrcA);
    const size_t other = a->rtp_count(kSsrcB);
    run_for(1000);
    EXPECT_EQ(b->rtp_count(kSsrcA), muted);
    EXPECT_GE(a->rtp_count(kSsrcB), other + 12);

    EXPECT_TRUE(handleA->set_enabled(true));
    run_for(2000);
    EXPECT_GT(b->rtp_count(kSsrcA), muted + 20);
    EXPECT_NEAR(playoutB.frequency_of_last(0.5), 440, 5);
}

TEST_F(NativeConnectionTest, DataChannelMessagesFromOneByteTo256KiBArriveInOrderBothWays) {
    std::vector<Bytes> forA, forB;
    uint8_t seed = 0;
    // The first ones are sent before the channel opens: they wait for it.
    for (size_t size :
         {size_t{1}, size_t{1000}, size_t{20'000}, size_t{131'072}, size_t{262'144}}) {
        forB.push_back(pattern(size, ++seed));
        forA.push_back(pattern(size, ++seed));
        a->send_data_channel_message(forB.back());
        b->send_data_channel_message(forA.back());
    }
    // One byte more could never leave: its sender is told at once, and the others still go.
    try {
        a->send_data_channel_message(pattern(262'145, ++seed));
        ADD_FAILURE() << "a message larger than the data channel's largest was taken";
    } catch (const wrtc::RTCException& e) {
        EXPECT_STREQ(e.what(),
                     "Data channel message of 262145 bytes is larger than the largest of 262144 "
                     "bytes");
    }
    ASSERT_TRUE(connect());
    ASSERT_TRUE(run_until_in_real_time(
        [&] { return toA.get().size() == forA.size() && toB.get().size() == forB.size(); },
        kSctpLimit));
    EXPECT_EQ(toA.get(), forA);
    EXPECT_EQ(toB.get(), forB);
    EXPECT_TRUE(a->is_data_channel_open());
    EXPECT_TRUE(b->is_data_channel_open());
}

// What waits to leave is bounded: a message beyond it is refused to its sender at once, while
// a state message still replaces the one waiting. The connection never connects, so all wait.
TEST(NativeConnectionQueueTest, DataChannelMessagesWaitingAreBoundedInBytes) {
    const auto a = std::make_shared<LoopbackConnection>(true);
    a->open();
    const Bytes largest =
        pattern(wrtc::interfaces::SctpDataChannelProviderInterfaceImpl::kMaxMessageSize, 1);
    for (int i = 0; i < 64; ++i) a->send_data_channel_message(largest);
    try {
        a->send_data_channel_message(Bytes{1});
        ADD_FAILURE() << "a message beyond what may wait was taken";
    } catch (const wrtc::RTCException& e) {
        EXPECT_STREQ(e.what(),
                     "Data channel messages of 16777216 bytes wait to be sent: one of 1 bytes "
                     "more would exceed the 16777216 bytes that may wait");
    }
    for (int i = 0; i < 100; ++i) a->send_data_channel_state(pattern(1000, 2));
    a->close();
}

// One connection, opened but never connected: what it keeps of the remote endpoints it is told
// about.
class NativeConnectionEndpointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kit_clock();
        c->open();
        c->add_incoming_audio_track(playout.sink);
    }
    void TearDown() override { c->close(); }
    void receive_audio(int first, int last) {
        for (int i = first; i <= last; ++i) {
            c->receive(std::to_string(i), audio_content(static_cast<uint32_t>(i)));
        }
    }
    size_t logged(const std::string& text) const {
        const auto lines = logs.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.text.find(text) != std::string::npos;
        }));
    }
    std::vector<std::string> ids(int first, int last) {
        std::vector<std::string> out;
        for (int i = first; i <= last; ++i) out.push_back(std::to_string(i));
        std::sort(out.begin(), out.end());
        return out;
    }

    webrtc::LogCapture logs{webrtc::LS_INFO};
    std::shared_ptr<LoopbackConnection> c = std::make_shared<LoopbackConnection>(true);
    Playout playout;
};

TEST_F(NativeConnectionEndpointsTest,
       AudioEndpointsAreRecordedWhileIncomingAudioIsOffAndGetChannelsWhenItComesOn) {
    receive_audio(7, 7);
    EXPECT_TRUE(c->audio_channels().empty());
    EXPECT_EQ(c->recorded(), ids(7, 7));

    c->enable_audio_incoming(true);
    EXPECT_EQ(c->audio_channels(), ids(7, 7));
    // A repeated announcement makes no second channel.
    receive_audio(7, 7);
    EXPECT_EQ(logged("Adding incoming audio channel with ssrc 7"), 1u);

    c->enable_audio_incoming(false);
    EXPECT_TRUE(c->audio_channels().empty());
    EXPECT_EQ(c->recorded(), ids(7, 7));
}

TEST_F(NativeConnectionEndpointsTest, ATwelfthAudioEndpointEvictsOneSilentForASecondOrIsRefused) {
    c->enable_audio_incoming(true);
    receive_audio(1, 11);
    ASSERT_EQ(c->audio_channels(), ids(1, 11));
    // Ten audio contents are remembered at most.
    EXPECT_EQ(c->recorded(), ids(1, 10));

    // All eleven were active within the last second.
    receive_audio(12, 12);
    EXPECT_EQ(logged("Too many incoming audio channels, unable to add 12 ssrc"), 1u);
    EXPECT_EQ(c->audio_channels(), ids(1, 11));

    kit_clock().AdvanceTime(webrtc::TimeDelta::Millis(1500));
    for (int i = 1; i <= 11; ++i) {
        if (i != 3) c->touch(std::to_string(i));
    }
    receive_audio(12, 12);
    EXPECT_EQ(logged("Removing incoming audio channel with ssrc 3"), 1u);
    std::vector<std::string> expected = ids(1, 12);
    expected.erase(std::find(expected.begin(), expected.end(), "3"));
    EXPECT_EQ(c->audio_channels(), expected);

    // Eleven silent ones, one not recorded: that one may go too.
    kit_clock().AdvanceTime(webrtc::TimeDelta::Millis(1500));
    c->touch("1");
    c->touch("2");
    for (int i = 4; i <= 10; ++i) c->touch(std::to_string(i));
    c->touch("12");
    receive_audio(13, 13);
    EXPECT_EQ(logged("Removing incoming audio channel with ssrc 11"), 1u);
    EXPECT_EQ(c->audio_channels().size(), 11u);
}

TEST_F(NativeConnectionEndpointsTest,
       SwitchingCameraVideoOffKeepsScreenChannelsAndEndpointsListOnlyVideo) {
    const auto formats = c->video_formats();
    models::MediaContent camera = video_content(500, formats, "VP8");
    models::MediaContent screen = video_content(600, formats, "VP8");
    screen.ssrcGroups = {{models::MediaContent::kSimulcastSemantics, {600, 602}},
                         {models::MediaContent::kRetransmissionSemantics, {600, 601}},
                         {models::MediaContent::kRetransmissionSemantics, {602, 603}}};
    ASSERT_TRUE(screen.is_screen_cast());
    c->enable_video_incoming(true, false);
    c->enable_video_incoming(true, true);
    c->receive("cam", camera);
    c->receive("scr", screen);
    c->receive("9", audio_content(9));
    EXPECT_EQ(c->video_channels(), (std::vector<std::string>{"cam", "scr"}));
    EXPECT_EQ(c->get_endpoints(), (std::vector<std::string>{"cam", "scr"}));

    c->enable_video_incoming(false, false);
    EXPECT_EQ(c->video_channels(), std::vector<std::string>{"scr"});
    c->enable_video_incoming(true, false);
    EXPECT_EQ(c->video_channels(), (std::vector<std::string>{"cam", "scr"}));
    c->enable_video_incoming(false, true);
    EXPECT_EQ(c->video_channels(), std::vector<std::string>{"cam"});
    EXPECT_EQ(c->recorded(), (std::vector<std::string>{"9", "cam", "scr"}));
}

TEST_F(NativeConnectionEndpointsTest, ClosedConnectionsIgnoreNewEndpoints) {
    c->enable_audio_incoming(true);
    c->close();
    receive_audio(5, 5);
    EXPECT_EQ(logged("Ignoring incoming source 5 on a closed connection"), 1u);
    EXPECT_TRUE(c->recorded().empty());
    EXPECT_EQ(c->local_fingerprint(), nullptr);
}

TEST_F(NativeConnectionTest, EverySimulcastLayerArrivesAndTheReceiverShowsTheFirst) {
    ASSERT_TRUE(connect());
    const auto simulcast = [](const std::vector<webrtc::SdpVideoFormat>& formats) {
        models::MediaContent content = video_content(700, formats, "VP8");
        content.ssrcGroups = {{models::MediaContent::kSimulcastSemantics, {700, 702, 704}},
                              {models::MediaContent::kRetransmissionSemantics, {700, 701}},
                              {models::MediaContent::kRetransmissionSemantics, {702, 703}},
                              {models::MediaContent::kRetransmissionSemantics, {704, 705}}};
        return content;
    };
    videoHandleA = a->add_outgoing_track(cameraA.source.create_track());
    a->send_video(simulcast(a->video_formats()));
    b->add_incoming_video_track(screenB.sink, false);
    b->enable_video_incoming(true, false);
    b->receive("700", simulcast(b->video_formats()));
    filming = true;
    // A 320x240 camera makes two layers of the three: half size on the first SSRC, full size on
    // the second; the receiver shows the first.
    EXPECT_TRUE(run_until(
        [&] {
            return screenB.shown().size() >= 20 && b->rtp_count(700) > 20 &&
                   b->rtp_count(702) > 20;
        },
        kVideoLimitMs));
    for (const auto& size : screenB.shown()) {
        EXPECT_EQ(size, (std::pair<int, int>(kWidth / 2, kHeight / 2)));
    }
    EXPECT_EQ(b->rtp_count(704), 0u);
}

class NativeConnectionVideoTest : public NativeConnectionTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(NativeConnectionVideoTest, PicturesGoBothWaysAndMutingStopsThem) {
    ASSERT_TRUE(connect());
    start_video(GetParam());
    ASSERT_TRUE(run_until(
        [&] { return screenA.shown().size() >= 30 && screenB.shown().size() >= 30; },
        kVideoLimitMs));
    for (auto [camera, screen] : {std::pair{&cameraA, &screenB}, std::pair{&cameraB, &screenA}}) {
        // Never more pictures than were filmed (a busy encoder may skip some), each at its size.
        const auto shown = screen->shown();
        EXPECT_LE(shown.size(), static_cast<size_t>(camera->count));
        for (const auto& size : shown) EXPECT_EQ(size, (std::pair<int, int>(kWidth, kHeight)));
    }
    // At least a packet for every picture shown.
    EXPECT_GE(b->rtp_count(kVideoSsrcA), screenB.shown().size());

    videoHandleA->set_enabled(false);
    cameraA.awaitShown = false;
    run_for(500);
    const size_t muted = b->rtp_count(kVideoSsrcA);
    const size_t shownWhileMuted = screenB.shown().size();
    const int fedWhileMuted = cameraA.count;
    run_for(1000);
    EXPECT_GE(cameraA.count, fedWhileMuted + 20);
    EXPECT_EQ(b->rtp_count(kVideoSsrcA), muted);
    EXPECT_EQ(screenB.shown().size(), shownWhileMuted);

    videoHandleA->set_enabled(true);
    cameraA.awaitShown = true;
    EXPECT_TRUE(run_until(
        [&] {
            return b->rtp_count(kVideoSsrcA) > muted + 20 &&
                   screenB.shown().size() >= shownWhileMuted + 20;
        },
        kVideoLimitMs));
}

TEST_P(NativeConnectionVideoTest, FramesPassTheEndToEndCipherByteExact) {
    RecordingEncryptor cipherA, cipherB;
    a->set_encryptor(&cipherA);
    b->set_encryptor(&cipherB);
    ASSERT_TRUE(connect());
    start_audio();
    start_video(GetParam());
    run_for(3000);
    ASSERT_TRUE(run_until(
        [&] { return screenA.shown().size() >= 30 && screenB.shown().size() >= 30; },
        kVideoLimitMs));
    // The channels go before the ciphers do.
    a->close();
    b->close();

    for (auto [sender, receiver] : {std::pair{&cipherA, &cipherB}, std::pair{&cipherB, &cipherA}}) {
        std::multimap<Bytes, size_t> sent;
        for (RecordingEncryptor::Sent& frame : sender->sent_frames()) {
            sent.emplace(std::move(frame.frame), frame.prefix);
        }
        size_t audio = 0, video = 0, keyFrames = 0;
        for (const Bytes& frame : receiver->received_frames()) {
            const auto match = sent.find(frame);
            ASSERT_NE(match, sent.end()) << "a frame of " << frame.size() << " bytes was altered";
            // Opus frames travel with no clear prefix; video frames keep their headers clear.
            (match->second == 0 ? audio : video)++;
            if (std::string(GetParam()) == "VP8" && match->second == 10) ++keyFrames;
            if (std::string(GetParam()) == "H264" && match->second != 0) {
                EXPECT_GE(match->second, 5u);
                EXPECT_TRUE(frame.size() > 4 && frame[0] == 0 && frame[1] == 0 &&
                            (frame[2] == 1 || (frame[2] == 0 && frame[3] == 1)));
            }
            sent.erase(match);
        }
        EXPECT_GE(audio, 40u);
        EXPECT_GE(video, 30u);
        if (std::string(GetParam()) == "VP8") {
            EXPECT_GE(keyFrames, 1u);
        }
    }
    EXPECT_NEAR(playoutB.frequency_of_last(1.0), 440, 5);
    EXPECT_NEAR(playoutA.frequency_of_last(1.0), 660, 5);
}

INSTANTIATE_TEST_SUITE_P(Codecs, NativeConnectionVideoTest, ::testing::Values("VP8", "H264"));

TEST(NativeConnectionRolesTest, BothSidesControllingResolveTheConflictAndConnect) {
    kit_clock();
    webrtc::LogCapture logs(webrtc::LS_WARNING);
    const auto a = std::make_shared<LoopbackConnection>(true, false);
    const auto b = std::make_shared<LoopbackConnection>(false, false, webrtc::ICEROLE_CONTROLLING);
    EXPECT_EQ(a->local_fingerprint(), nullptr);
    a->open();
    b->open();
    connect_pair(a, b);
    bool connected = false;
    for (int step = 0; step < 2000 && !connected; ++step) {
        kit_clock().AdvanceTime(webrtc::TimeDelta::Millis(kStepMs));
        a->network_thread().BlockingCall([] {});
        std::this_thread::yield();
        connected = a->is_connected() && b->is_connected();
    }
    EXPECT_TRUE(connected);
    size_t conflicts = 0;
    for (const auto& line : logs.lines()) {
        if (line.text.find("Got ICE role conflict, switching to controlled role") !=
            std::string::npos) {
            ++conflicts;
        }
    }
    EXPECT_GE(conflicts, 1u);
    a->close();
    b->close();
}

class NativeConnectionCloseTest : public NativeConnectionTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(NativeConnectionCloseTest, ClosingOneSideTakesTheOtherDownAndASecondCloseIsHarmless) {
    const auto& closer = GetParam() ? a : b;
    const auto& other = GetParam() ? b : a;
    ASSERT_TRUE(connect());
    start_audio();
    run_for(500);
    webrtc::LogCapture logs(webrtc::LS_VERBOSE);
    closer->close();
    EXPECT_TRUE(run_until([&] { return !other->is_connected(); }, 60'000));
    EXPECT_EQ(other->states(), (std::vector<bool>{true, false}));
    EXPECT_EQ(closer->states(), std::vector<bool>{true});
    EXPECT_EQ(closer->local_fingerprint(), nullptr);
    // Nothing the closed side sent before reaches the other any more.
    const size_t before = other->rtp_count(GetParam() ? kSsrcA : kSsrcB);
    run_for(500);
    EXPECT_EQ(other->rtp_count(GetParam() ? kSsrcA : kSsrcB), before);
    closer->close();
    other->close();
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.text.find("Removed call") != std::string::npos;
                            }),
              2);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, NativeConnectionCloseTest, ::testing::Bool());

// A peer that ends its DTLS session after the handshake while its ICE agent goes on answering
// checks: the transport is reported failed at once (the fake clock stands still until then, so
// no time-out can be what reports it), and only once, while ICE stays connected past the time
// it would give up an unanswered pair.
TEST_F(NativeConnectionTest, APeerThatEndsItsDtlsSessionFailsTheTransportAtOnce) {
    ASSERT_TRUE(connect());
    run_for(500);
    b->close_dtls();
    ASSERT_TRUE(a->wait_failed(std::chrono::seconds(10)));
    EXPECT_EQ(a->dtls_state(), webrtc::DtlsTransportState::kClosed);
    EXPECT_EQ(a->states(), (std::vector<bool>{true, false}));
    run_for(webrtc::ConnectionTimeouts{}.unwritable_timeout + 1000);
    const webrtc::IceTransportState ice = a->ice_state();
    EXPECT_TRUE(ice == webrtc::IceTransportState::kConnected ||
                ice == webrtc::IceTransportState::kCompleted)
        << static_cast<int>(ice);
    EXPECT_EQ(a->failures(), 1);
    EXPECT_EQ(b->failures(), 0);
    EXPECT_EQ(a->states(), (std::vector<bool>{true, false}));
}

// A handshake that never finishes (the peer's certificate does not match the fingerprint) ends
// DTLS before there is a session: no transport failure is reported for it, and the owner's
// connect time-outs judge the connection as before.
TEST(NativeConnectionHandshakeTest, ACertificateThatDoesNotMatchIsNoTransportFailure) {
    kit_clock();
    const auto a = std::make_shared<LoopbackConnection>(true, false);
    const auto b = std::make_shared<LoopbackConnection>(false, false);
    a->open();
    b->open();
    a->on_ice_candidate([weak = std::weak_ptr(b)](const models::IceCandidate& candidate) {
        if (const auto peer = weak.lock()) peer->add_ice_candidate(candidate);
    });
    b->on_ice_candidate([weak = std::weak_ptr(a)](const models::IceCandidate& candidate) {
        if (const auto peer = weak.lock()) peer->add_ice_candidate(candidate);
    });
    const auto stranger =
        webrtc::RTCCertificateGenerator::GenerateCertificate(webrtc::KeyParams::ECDSA(), {});
    a->set_remote(b->local_ice_parameters(),
                  *webrtc::SSLFingerprint::CreateFromCertificate(*stranger));
    b->set_remote(*a);
    const auto step = [&] {
        kit_clock().AdvanceTime(webrtc::TimeDelta::Millis(kStepMs));
        a->network_thread().BlockingCall([] {});
        std::this_thread::yield();
    };
    bool failed = false;
    for (int64_t elapsed = 0; elapsed <= kConnectLimitMs && !failed; elapsed += kStepMs) {
        step();
        failed = a->dtls_state() == webrtc::DtlsTransportState::kFailed;
    }
    EXPECT_TRUE(failed);
    for (int i = 0; i < 100; ++i) step();
    EXPECT_EQ(a->failures(), 0);
    EXPECT_EQ(b->failures(), 0);
    EXPECT_TRUE(a->states().empty());
    EXPECT_TRUE(b->states().empty());
    a->close();
    b->close();
}

// An owner may let a private call's connection go without close(), once its audio and video
// channels are made: the channels must leave the DTLS-SRTP transport before it goes, and the
// relay port factory must outlive the allocator whose ports it made.
TEST(NativeConnectionReleaseTest, ConnectionsWithChannelsReleasedWithoutCloseComeApartCleanly) {
    kit_clock();
    ToneFeeder tone(440);
    PictureFeeder camera;
    std::weak_ptr<NativeConnection> weakCaller;
    std::weak_ptr<NativeConnection> weakCallee;
    {
        const auto caller = std::make_shared<NativeConnection>(std::vector<models::RTCServer>{},
                                                               true, true, utils::json());
        const auto callee = std::make_shared<NativeConnection>(std::vector<models::RTCServer>{},
                                                               true, false, utils::json());
        std::vector<std::unique_ptr<media::tracks::MediaTrackInterface>> handles;
        for (const auto& side : {caller, callee}) {
            side->open();
            handles.push_back(side->add_outgoing_track(tone.source.create_track()));
            handles.push_back(side->add_outgoing_track(camera.source.create_track()));
        }
        // Each side offers its tracks in turn and takes the other's answer.
        for (const auto& [from, to] : {std::pair{caller, callee}, std::pair{callee, caller}}) {
            auto offer = from->get_pending_offer();
            ASSERT_TRUE(offer);
            auto answer = to->set_pending_answer(std::move(offer));
            ASSERT_TRUE(answer);
            EXPECT_EQ(from->set_pending_answer(std::move(answer)), nullptr);
        }
        caller->create_channels();
        callee->create_channels();
        // Each side knows the other's camera: the channels were made from the agreed contents.
        EXPECT_EQ(caller->get_endpoints().size(), 1u);
        EXPECT_EQ(callee->get_endpoints().size(), 1u);
        weakCaller = caller;
        weakCallee = callee;
        handles.clear();
    }
    EXPECT_TRUE(weakCaller.expired());
    EXPECT_TRUE(weakCallee.expired());
}

// A stop may close a connection before its owner gets to open it: opening it then makes nothing
// (no certificate, no transport, no negotiation), and it still comes apart when released.
TEST(NativeConnectionReleaseTest, AConnectionClosedBeforeItOpensStaysClosed) {
    kit_clock();
    ToneFeeder tone(440);
    auto connection = std::make_shared<NativeConnection>(std::vector<models::RTCServer>{}, true,
                                                         true, utils::json());
    connection->close();
    connection->open();
    EXPECT_EQ(connection->local_fingerprint(), nullptr);
    const auto handle = connection->add_outgoing_track(tone.source.create_track());
    EXPECT_EQ(connection->get_pending_offer(), nullptr) << "a negotiation was made";
    const std::weak_ptr<NativeConnection> weak = connection;
    connection.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace wrtc::interfaces
