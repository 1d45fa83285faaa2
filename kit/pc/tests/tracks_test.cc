// Tracks and the sources under them: what reaches a sink, when it stops reaching it, and that
// sinks may come and go while media flow.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/ref_count.h"
#include "kit/pc/adapted_video_track_source.h"
#include "kit/pc/audio_track.h"
#include "kit/pc/connection_context.h"
#include "kit/pc/local_audio_sink_adapter.h"
#include "kit/pc/local_audio_source.h"
#include "kit/pc/peer_connection_factory.h"
#include "kit/pc/peer_connection_factory_dependencies.h"
#include "kit/pc/video_track.h"
#include "kit/pc/video_track_source.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/video_broadcaster.h"

namespace webrtc {
namespace {

// Drives tracks, sources, the sink adapter and the broadcaster with hand-made frames and sample
// blocks, then compares what the recording sinks saw. The usual pattern is to register a sink,
// push, remove the sink and push again, so that only the first push may show up. Frame widths
// double as labels: a list such as {4, 8} tells which frames arrived and in what order. Two tests
// keep a producer thread running while sinks are swapped, and the last one calls the factory from
// several threads at once.
VideoFrame MakeFrame(int width, int height, int64_t timestamp_ms = 0) {
    return VideoFrame::Builder()
        .set_video_frame_buffer(I420Buffer::Create(width, height))
        .set_timestamp_ms(timestamp_ms)
        .build();
}

// Keeps only the width of each frame, plus the constraints it was given. The mutex is needed
// because a producer thread may deliver while the test thread reads.
class FrameSink : public VideoSinkInterface<VideoFrame> {
public:
    void OnFrame(const VideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        widths_.push_back(frame.width());
    }
    void OnDiscardedFrame() override { ++discarded; }
    void OnConstraintsChanged(const VideoTrackSourceConstraints& constraints) override {
        std::lock_guard<std::mutex> lock(mutex_);
        constraints_.push_back(constraints);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while further frames are
    // being appended.
    std::vector<int> widths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return widths_;
    }
    std::vector<VideoTrackSourceConstraints> constraints() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return constraints_;
    }
    // Atomic because it is counted outside the mutex.
    std::atomic<int> discarded{0};

private:
    mutable std::mutex mutex_;
    std::vector<int> widths_;
    std::vector<VideoTrackSourceConstraints> constraints_;
};

// A source that produces frames when the test says so.
class PushSource : public AdaptedVideoTrackSource {
public:
    SourceState state() const override { return state_; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    std::optional<bool> needs_denoising() const override { return std::nullopt; }
    // Delivers on the calling thread, so in a single-threaded test the sinks have the frame once
    // this returns.
    void Push(const VideoFrame& frame) { OnFrame(frame); }
    // Public, so that a test ends the source by plain assignment, and atomic, so that another
    // thread may read it meanwhile. Assigning it notifies nobody.
    std::atomic<SourceState> state_{kLive};
};

class NullAudioSink : public AudioTrackSinkInterface {
public:
    void OnData(const void*, int, int, size_t, size_t, std::optional<int64_t>) override {}
};

// A source that keeps every sink added to it.
class ListAudioSource : public LocalAudioSource {
public:
    // A set holds a sink once however often it is added, so a repeated AddSink cannot show up as a
    // second entry.
    void AddSink(AudioTrackSinkInterface* sink) override { sinks.insert(sink); }
    void RemoveSink(AudioTrackSinkInterface* sink) override { sinks.erase(sink); }
    std::set<AudioTrackSinkInterface*> sinks;
};

TEST(AudioTrackTest, ForwardsItsSinksToTheSourceAndForgetsThemWhenDestroyed) {
    auto source = make_ref_counted<ListAudioSource>();
    NullAudioSink first;
    NullAudioSink second;
    {
        auto track = AudioTrack::Create("mic", source);
        EXPECT_EQ(track->kind(), "audio");
        EXPECT_EQ(track->id(), "mic");
        EXPECT_EQ(track->GetSource(), source.get());
        track->AddSink(&first);
        track->AddSink(&second);
        // Adding the same sink again must leave the source with two sinks, not three.
        track->AddSink(&first);
        EXPECT_EQ(source->sinks, (std::set<AudioTrackSinkInterface*>{&first, &second}));
        // Only the second sink is taken out by hand; the first stays registered on purpose, for
        // the end of the scope to deal with.
        track->RemoveSink(&second);
        EXPECT_EQ(source->sinks, (std::set<AudioTrackSinkInterface*>{&first}));
    }
    // The track is gone while the source lives on. Since the first sink was never removed
    // explicitly, an empty set means that destroying the track removed it.
    EXPECT_TRUE(source->sinks.empty());
}

TEST(MediaStreamTrackTest, EnabledSwitchReportsChangesAndStateFollowsTheSource) {
    auto source = make_ref_counted<PushSource>();
    auto track = VideoTrack::Create("cam", source);
    EXPECT_TRUE(track->enabled());
    // The return value tells whether the switch moved, not what it is set to: true on an enabled
    // track changes nothing and gives false, and so does the second false below.
    EXPECT_FALSE(track->set_enabled(true));
    EXPECT_TRUE(track->set_enabled(false));
    EXPECT_FALSE(track->enabled());
    EXPECT_FALSE(track->set_enabled(false));
    EXPECT_EQ(track->state(), MediaStreamTrackInterface::kLive);
    // Nothing is announced here, so the track can report the end only by asking its source when
    // its own state is read.
    source->state_ = MediaSourceInterface::kEnded;
    EXPECT_EQ(track->state(), MediaStreamTrackInterface::kEnded);
}

TEST(LocalAudioSourceTest, KeepsItsOptionsAndIsLive) {
    AudioOptions options;
    options.echo_cancellation = false;
    options.audio_jitter_buffer_min_delay_ms = 40;
    EXPECT_EQ(LocalAudioSource::Create(&options)->options(), options);
    // A null pointer is accepted and stands for default options.
    const auto plain = LocalAudioSource::Create(nullptr);
    EXPECT_EQ(plain->options(), AudioOptions());
    EXPECT_EQ(plain->state(), MediaSourceInterface::kLive);
    EXPECT_FALSE(plain->remote());
}

// Remembers the arguments of the latest block and counts blocks and closes. Only the two counters
// are atomic, since a test reads them while a producer is delivering; the other fields may be read
// only when no block can be on its way.
class StreamSink : public AudioSource::Sink {
public:
    void OnData(const void* audio_data, int, int sample_rate, size_t, size_t frames,
                std::optional<int64_t> capture_ms) override {
        // Stores the address and not the samples, so it is good for comparing but must not be read
        // after the producer's buffer is gone.
        last_data = audio_data;
        last_rate = sample_rate;
        last_frames = frames;
        last_capture_ms = capture_ms;
        ++calls;
    }
    void OnClose() override { ++closes; }
    const void* last_data = nullptr;
    int last_rate = 0;
    size_t last_frames = 0;
    std::optional<int64_t> last_capture_ms;
    std::atomic<int> calls{0};
    std::atomic<int> closes{0};
};

TEST(LocalAudioSinkAdapterTest, ForwardsToTheRegisteredSinkOnly) {
    StreamSink stream;
    const int16_t samples[480] = {};
    {
        LocalAudioSinkAdapter adapter;
        // With no sink set, the adapter has to accept the block and drop it.
        adapter.OnData(samples, 16, 48000, 1, 480, 5);
        EXPECT_EQ(stream.calls, 0);
        adapter.SetSink(&stream);
        adapter.OnData(samples, 16, 48000, 1, 480, 7);
        EXPECT_EQ(stream.calls, 1);
        EXPECT_EQ(stream.last_data, samples);  // not copied
        EXPECT_EQ(stream.last_rate, 48000);
        EXPECT_EQ(stream.last_frames, 480u);
        EXPECT_EQ(stream.last_capture_ms, 7);
        // Taking the sink out stops the blocks but is no close: the close count is still zero
        // further down.
        adapter.SetSink(nullptr);
        adapter.OnData(samples, 16, 48000, 1, 480, 9);
        EXPECT_EQ(stream.calls, 1);
        // Registered once more so that the adapter holds a sink when the scope ends; its
        // destructor then reports one OnClose.
        adapter.SetSink(&stream);
        EXPECT_EQ(stream.closes, 0);
    }
    EXPECT_EQ(stream.closes, 1);
}

TEST(LocalAudioSinkAdapterTest, NoBlockReachesASinkAfterItWasReplaced) {
    StreamSink first;
    StreamSink second;
    LocalAudioSinkAdapter adapter;  // destroyed first: it tells its sink OnClose
    adapter.SetSink(&first);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        const int16_t samples[160] = {};
        while (!stop) {
            // 160 samples at 16000 Hz are 10 ms of sound, but the loop delivers without pausing,
            // which makes it likely that a block is in progress when the sink is swapped.
            adapter.OnData(samples, 16, 16000, 1, 160, std::nullopt);
        }
    });
    // Ten blocks show that the producer is really running through the first sink before the swap
    // is tried.
    while (first.calls < 10) {
        std::this_thread::yield();
    }
    adapter.SetSink(&second);
    // Read after SetSink has returned. From then on no block may enter the first sink, not even
    // one that had already started, so this count has to be final.
    const int settled = first.calls;
    // Ten blocks into the second sink give a stray call to the first one time to show up before
    // the counts are compared.
    while (second.calls < 10) {
        std::this_thread::yield();
    }
    stop = true;
    // The thread uses the adapter and the stop flag by reference, so it has to end before they go
    // out of scope.
    producer.join();
    EXPECT_EQ(first.calls, settled);
}

TEST(VideoBroadcasterTest, EveryRegisteredSinkGetsEveryFrame) {
    VideoBroadcaster broadcaster;
    FrameSink a;
    FrameSink b;
    // Nobody is registered yet, so frames would be wasted; the answer turns true once sinks are
    // there.
    EXPECT_FALSE(broadcaster.frame_wanted());
    broadcaster.AddOrUpdateSink(&a, VideoSinkWants());
    broadcaster.AddOrUpdateSink(&b, VideoSinkWants());
    VideoSinkWants smaller;
    // The frames below have 8 and 16 pixels, far under this limit, so the new wants have no
    // bearing on which of them arrive.
    smaller.max_pixel_count = 640 * 360;
    broadcaster.AddOrUpdateSink(&a, smaller);  // an update, not a second registration
    EXPECT_TRUE(broadcaster.frame_wanted());
    broadcaster.OnFrame(MakeFrame(4, 2));
    broadcaster.OnDiscardedFrame();
    broadcaster.RemoveSink(&b);
    broadcaster.OnFrame(MakeFrame(8, 2));
    // Width 4 was sent to both sinks and width 8 after b had left. Had the update registered a
    // twice, its list would read {4, 4, 8, 8}.
    EXPECT_EQ(a.widths(), (std::vector<int>{4, 8}));
    EXPECT_EQ(b.widths(), (std::vector<int>{4}));
    EXPECT_EQ(a.discarded, 1);
}

TEST(VideoBroadcasterTest, ConstraintsReachPresentAndLaterSinks) {
    VideoBroadcaster broadcaster;
    FrameSink early;
    FrameSink late;
    broadcaster.AddOrUpdateSink(&early, VideoSinkWants());
    // Reaches the early sink at once. The late sink is not there yet, so the broadcaster has to
    // remember the constraints for it.
    broadcaster.ProcessConstraints({1.0, 15.0});
    broadcaster.AddOrUpdateSink(&late, VideoSinkWants());
    // The second call for the same sink is an update and must not deliver the constraints again,
    // hence the size of one below.
    broadcaster.AddOrUpdateSink(&late, VideoSinkWants());
    ASSERT_EQ(early.constraints().size(), 1u);
    ASSERT_EQ(late.constraints().size(), 1u);
    EXPECT_EQ(late.constraints()[0].max_fps, 15.0);
}

TEST(VideoTrackTest, FramesOfTheSourceReachTheTrackSinksUntilRemoved) {
    auto source = make_ref_counted<PushSource>();
    auto track = VideoTrack::Create("cam", source);
    EXPECT_EQ(track->kind(), "video");
    EXPECT_EQ(track->GetSource(), source.get());
    FrameSink sink;
    VideoTrackSourceInterface::Stats stats;
    // There are no statistics before the first frame, and the call says so by returning false.
    EXPECT_FALSE(source->GetStats(&stats));
    track->AddOrUpdateSink(&sink, VideoSinkWants());
    source->Push(MakeFrame(6, 4));
    track->RemoveSink(&sink);
    // No sink is left, yet the statistics below show 10x4: the source measures its input whether
    // or not anyone takes it.
    source->Push(MakeFrame(10, 4));
    EXPECT_EQ(sink.widths(), (std::vector<int>{6}));
    ASSERT_TRUE(source->GetStats(&stats));
    EXPECT_EQ(stats.input_width, 10);
    EXPECT_EQ(stats.input_height, 4);
}

TEST(VideoTrackTest, DestroyingTheTrackRemovesItsSinksFromTheSource) {
    auto source = make_ref_counted<PushSource>();
    FrameSink sink;
    {
        // The track lives only in this scope, while the source and the sink outlive it.
        auto track = VideoTrack::Create("cam", source);
        track->AddOrUpdateSink(&sink, VideoSinkWants());
        source->Push(MakeFrame(2, 2));
    }
    // Had the destroyed track left its sink behind on the source, the list would be {2, 4}.
    source->Push(MakeFrame(4, 2));
    EXPECT_EQ(sink.widths(), (std::vector<int>{2}));
}

TEST(VideoTrackTest, SinksComeAndGoWhileFramesFlow) {
    auto source = make_ref_counted<PushSource>();
    auto track = VideoTrack::Create("cam", source);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) {
            source->Push(MakeFrame(2, 2));
        }
    });
    for (int round = 0; round < 50; ++round) {
        FrameSink sink;
        track->AddOrUpdateSink(&sink, VideoSinkWants());
        // Waits for a frame in each round, so that the sink is known to be in use when it is
        // removed.
        while (sink.widths().empty()) {
            std::this_thread::yield();
        }
        // Must wait out a delivery already running on the producer thread; taking the sink off the
        // list is not enough.
        track->RemoveSink(&sink);
        // The sink is destroyed here: a frame reaching it afterwards would be a use after free.
    }
    stop = true;
    producer.join();
}

// Passes the sinks on to a broadcaster it does not own, as a capturer's source would.
class WrappingSource : public VideoTrackSource {
public:
    explicit WrappingSource(VideoSourceInterface<VideoFrame>* inner)
        : VideoTrackSource(false), inner_(inner) {}

protected:
    VideoSourceInterface<VideoFrame>* source() override { return inner_; }

private:
    // Borrowed, so the wrapped source has to outlive this one.
    VideoSourceInterface<VideoFrame>* inner_;
};

TEST(VideoTrackSourceTest, RegistersSinksOnTheWrappedSource) {
    // Declared before the source that points to it, and so destroyed after it.
    VideoBroadcaster capturer;
    auto source = make_ref_counted<WrappingSource>(&capturer);
    EXPECT_EQ(source->state(), MediaSourceInterface::kInitializing);
    source->SetState(MediaSourceInterface::kLive);
    EXPECT_EQ(source->state(), MediaSourceInterface::kLive);
    FrameSink sink;
    source->AddOrUpdateSink(&sink, VideoSinkWants());
    // The frame enters at the broadcaster and not through the source, so the sink sees it only if
    // its registration was passed on.
    capturer.OnFrame(MakeFrame(12, 2));
    source->RemoveSink(&sink);
    capturer.OnFrame(MakeFrame(14, 2));
    EXPECT_EQ(sink.widths(), (std::vector<int>{12}));
}

// Gives make_ref_counted a public constructor that takes a ready-made environment and context.
class TestFactory : public PeerConnectionFactory {
public:
    TestFactory(const Environment& env, scoped_refptr<ConnectionContext> context)
        : PeerConnectionFactory(env, std::move(context)) {}
};

TEST(PeerConnectionFactoryTest, MakesTracksFromAnyThread) {
    auto network = Thread::CreateWithSocketServer();
    auto worker = Thread::Create();
    auto signaling = Thread::Create();
    // All three threads run before the context is built on them. They are also declared before the
    // factory, so the factory is released while they still exist.
    network->Start();
    worker->Start();
    signaling->Start();
    PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = network.get();
    dependencies.worker_thread = worker.get();
    dependencies.signaling_thread = signaling.get();
    const Environment env = CreateEnvironment();
    auto factory =
        make_ref_counted<TestFactory>(env, ConnectionContext::Create(env, &dependencies));
    auto audio_source = LocalAudioSource::Create(nullptr);
    auto video_source = make_ref_counted<PushSource>();

    constexpr int kThreads = 4;
    constexpr int kTracksEach = 25;
    std::mutex mutex;
    std::vector<scoped_refptr<MediaStreamTrackInterface>> made;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // captured by reference, which holds because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTracksEach; ++i) {
                // Thread 2 in its round 7 gets the label "2-7", which gives the track ids "a2-7"
                // and "v2-7", so no two tracks share an id.
                const std::string label = std::to_string(t) + "-" + std::to_string(i);
                scoped_refptr<MediaStreamTrackInterface> audio =
                    factory->CreateAudioTrack("a" + label, audio_source.get());
                scoped_refptr<MediaStreamTrackInterface> video =
                    factory->CreateVideoTrack(video_source, "v" + label);
                // Locked only after both tracks are made, so that the factory calls really
                // overlap. Both go in under one lock, which keeps each audio track directly ahead
                // of its video track.
                std::lock_guard<std::mutex> lock(mutex);
                made.push_back(audio);
                made.push_back(video);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> ids;
    for (const auto& track : made) {
        ids.insert(track->id());
        EXPECT_EQ(track->kind(), track->id()[0] == 'a' ? "audio" : "video");
    }
    // 2 kinds x 4 threads x 25 rounds make 200 ids; a lost or repeated one would make the set
    // smaller.
    EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kThreads * kTracksEach));
    // Index 0 is audio and index 1 video whichever thread came first, because tracks are stored in
    // pairs.
    auto* audio = dynamic_cast<AudioTrackInterface*>(made[0].get());
    auto* video = dynamic_cast<VideoTrackInterface*>(made[1].get());
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(audio->GetSource(), audio_source.get());
    EXPECT_EQ(video->GetSource(), video_source.get());
}

}  // namespace
}  // namespace webrtc
