// Planning, requests, retries and ordering of the broadcast stream, on the fake clock with manual
// playback steps. Parts here carry no media (an empty part is a delivered, silent part) unless a
// test needs what a real audio part names.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <wrtc/utils/exceptions.hpp>

#include "broadcast_fixtures.hpp"
#include "stream_harness.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using testing::Request;
using testing::Status;
using testing::StreamHarness;

// Segment length in milliseconds, which is also the step from one planned segment to the next.
constexpr int64_t kSecond = 1000;
// Start of the first segment planned when the time is kStartMs. The expected positions below are
// offsets from it.
constexpr int64_t kT0 = testing::kFirstTimestamp;

// The segment id is the end of the second the part covers: a part starting at t belongs to segment
// t + 1000. Part 0 on channel 0 is a group segment's audio.
Request audio_request(int64_t timestamp) {
    return {timestamp + kSecond, 0, 131072, timestamp, false, 0, 0};
}

// The single stream has the same segment and part numbering but asks on channel 1, so comparing
// whole requests tells the two kinds apart.
Request unified_request(int64_t timestamp) {
    return {timestamp + kSecond, 0, 131072, timestamp, false, 1, 3};
}

// Connects and runs passes until the first segments are planned and their parts requested.
void start(StreamHarness& h) {
    // Two passes are enough only for a group stream. A single stream needs
    // send_broadcast_timestamp between them, so the tests of that kind spell out the steps
    // themselves.
    h.stream().connect();
    h.pass();  // asks for the time; a group stream answers itself
    h.pass();  // requests the parts of the planned segments
}

// Empty bytes complete the part. An absent value with the same status does not: it makes the
// stream ask for the part again.
void deliver_empty(StreamHarness& h, const Request& request) {
    h.answer(request, Status::Success, testing::Bytes{});
}

TEST(MTProtoStreamPlan, FirstRequestsOfAGroupStreamAndOfASingleStream) {
    struct Case {
        bool isRTMP;
        Request (*request)(int64_t);
        int timeRequests;
    };
    for (const Case& c : {Case{false, audio_request, 0}, Case{true, unified_request, 1}}) {
        SCOPED_TRACE(c.isRTMP ? "RTMP" : "group");
        StreamHarness h(c.isRTMP);
        h.stream().connect();
        h.pass();
        EXPECT_EQ(h.time_requests(), c.timeRequests);
        if (c.isRTMP) {
            // Asked only once while the answer is outstanding.
            h.pass();
            EXPECT_EQ(h.time_requests(), 1);
            // Only the host's answer lets a single stream plan. The group case has already planned
            // from its own clock during the pass above.
            h.stream().send_broadcast_timestamp(testing::kStartMs);
            h.flush();
        }
        const auto planned = h.stream().snapshot();
        // Three one-second segments are planned ahead. Each id is a segment's end, so the last id
        // equals the timestamp at which the next segment will start.
        EXPECT_EQ(planned.segmentIds,
                  (std::vector<int64_t>{kT0 + kSecond, kT0 + 2 * kSecond, kT0 + 3 * kSecond}));
        EXPECT_EQ(planned.pendingSegments, 3u);
        EXPECT_EQ(planned.nextSegmentTimestamp, kT0 + 3 * kSecond);
        h.pass();
        EXPECT_EQ(h.take_requests(), (std::vector<Request>{c.request(kT0), c.request(kT0 + kSecond),
                                                           c.request(kT0 + 2 * kSecond)}));
        // Requested parts are downloading: they are not asked for again.
        h.pass();
        EXPECT_TRUE(h.take_requests().empty());
    }
}

TEST(MTProtoStreamPlan, VideoPartsFollowTheEndpointsOfTheLatestAudioPart) {
    // Endpoints "cam" on bit 0 and "screen" on bit 2 of the active mask: channels 1 and 3.
    const auto& fixtures = testing::BroadcastFixtures::get();
    StreamHarness h(false);
    // Registered in the reverse of the expected order, to show that part numbers follow the
    // endpoint order and not the order of these calls. No audio part names "unknown", so it must
    // never cause a request.
    h.stream().add_incoming_video("screen", 200, true);
    h.stream().add_incoming_video("cam", 100, false);
    h.stream().add_incoming_video("unknown", 300, false);
    start(h);
    const auto first = h.take_requests();
    ASSERT_EQ(first.size(), 3u);
    for (const auto& request : first) EXPECT_EQ(request.channelId, 0) << "no video before audio";
    // This audio carries the endpoint list. Until it arrives the stream cannot tell which channel
    // an endpoint uses, so the segments planned before it hold audio only.
    for (const auto& request : first) h.answer(request, Status::Success, fixtures.tone);
    EXPECT_EQ(h.stream().snapshot().endpointIndex,
              (std::map<std::string, int32_t>{{"cam", 0}, {"screen", 2}}));
    // Not yet planned: ready plus pending time is still at the target.
    h.pass();
    EXPECT_TRUE(h.take_requests().empty());
    // The segment that played goes; the next one carries the video parts, in endpoint order.
    h.play(1100);
    const int64_t t = kT0 + 3 * kSecond;
    const auto next = h.take_requests();
    // The channel is the endpoint's bit index plus one: "cam" on 0 gives 1 and "screen" on 2 gives
    // 3. Part ids count on from the audio part. The last field is 2 for "cam", registered with
    // false, and 3 for "screen", registered with true.
    EXPECT_EQ(next, (std::vector<Request>{audio_request(t),
                                          {t + kSecond, 1, 131072, t, false, 1, 2},
                                          {t + kSecond, 2, 131072, t, false, 3, 3}}));
    // An audio part that names no endpoints leaves none to ask video for.
    h.answer(next[0], Status::Success, testing::Bytes{});
    h.answer(next[1], Status::Success, testing::Bytes{});
    h.answer(next[2], Status::Success, testing::Bytes{});
    EXPECT_TRUE(h.stream().snapshot().endpointIndex.empty());
}

TEST(MTProtoStreamPlan, SingleStreamIgnoresVideoEndpoints) {
    StreamHarness h(true);
    h.stream().add_incoming_video("cam", 100, false);
    // False straight after the add: a single stream drops the registration instead of storing it
    // for later.
    EXPECT_FALSE(h.stream().remove_incoming_video("cam"));
    h.stream().connect();
    h.pass();
    h.stream().send_broadcast_timestamp(testing::kStartMs);
    h.pass();
    for (const auto& request : h.take_requests()) EXPECT_EQ(request.channelId, 1);
}

TEST(MTProtoStreamPlan, RemoveSaysWhetherTheEndpointWasRegistered) {
    StreamHarness h(false);
    h.stream().add_incoming_video("cam", 100, false);
    EXPECT_TRUE(h.stream().remove_incoming_video("cam"));
    EXPECT_FALSE(h.stream().remove_incoming_video("cam"));
}

TEST(MTProtoStreamTime, UnusableTimesAreRetriedAfterOneSecond) {
    struct Case {
        int64_t timestamp;
        std::optional<int64_t> next;  // planned from, or retried when absent
    };
    // The start is the time less 500 and 2000, rounded down to a whole second, and must be above
    // zero. 3999 leaves 1499, which rounds to 1000, while 2500 leaves 0 and is refused. The
    // largest int64_t is refused as well.
    const Case cases[] = {
        {2500, std::nullopt},  // 2500 - 500 - 2000 = 0
        {0, std::nullopt},
        {-7000, std::nullopt},
        {std::numeric_limits<int64_t>::max(), std::nullopt},
        {3999, 1000},
        {testing::kStartMs, kT0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        StreamHarness h(true);
        h.stream().connect();
        h.pass();
        ASSERT_EQ(h.time_requests(), 1);
        h.stream().send_broadcast_timestamp(c.timestamp);
        h.flush();
        const auto snapshot = h.stream().snapshot();
        if (c.next) {
            // The first id is one second past the start, as ids mark segment ends: 3999 starts at
            // 1000 and gives id 2000.
            EXPECT_EQ(snapshot.segmentIds.front(), *c.next + kSecond);
            EXPECT_FALSE(snapshot.retryPending);
            continue;
        }
        EXPECT_TRUE(snapshot.segmentIds.empty());
        EXPECT_TRUE(snapshot.retryPending);
        // No new request while the retry waits, however often planning runs.
        h.advance(999);
        h.pass();
        EXPECT_EQ(h.time_requests(), 1);
        // The last millisecond completes the one-second wait, and the second request comes from
        // the retry itself, without another pass.
        h.advance(1);
        EXPECT_EQ(h.time_requests(), 2);
    }
}

TEST(MTProtoStreamTime, SingleStreamAsksForTheTimeOnEveryPassUntilARequestIsTaken) {
    StreamHarness h(true);
    // With no function set, nothing counts as asked: the stream neither waits for an answer nor
    // schedules a retry, even after 5 s. It would otherwise stay blocked once a function is set.
    h.stream().on_request_broadcast_time(nullptr);
    h.stream().connect();
    h.pass();
    h.advance(5000);
    h.pass();
    auto snapshot = h.stream().snapshot();
    EXPECT_FALSE(snapshot.waitingForTime);
    EXPECT_FALSE(snapshot.retryPending);
    EXPECT_TRUE(snapshot.segmentIds.empty());

    // A function that does not take the request (nobody behind it to answer) leaves it open.
    std::atomic<int> offered{0};
    std::atomic<bool> take{false};
    h.stream().on_request_broadcast_time([&] {
        ++offered;
        return take.load();
    });
    h.pass();
    h.pass();
    // Each refused offer leaves the request open, so two passes make two offers.
    EXPECT_EQ(offered, 2);
    EXPECT_FALSE(h.stream().snapshot().waitingForTime);
    take = true;
    h.pass();
    // The pass before this one had its offer taken, so this one stays silent: 2 refused and 1
    // taken make 3.
    h.pass();
    EXPECT_EQ(offered, 3) << "asked once while the answer is awaited";
    EXPECT_TRUE(h.stream().snapshot().waitingForTime);
    // The clock moved 5 s on earlier in the test, and the answer gives that same later time.
    h.stream().send_broadcast_timestamp(testing::kStartMs + 5000);
    h.flush();
    EXPECT_EQ(h.stream().snapshot().pendingSegments, 3u);
}

TEST(MTProtoStreamRetry, RequestDelaysByAnswer) {
    struct Case {
        const char* name;
        Status status;
        std::optional<testing::Bytes> data;
        int64_t delay;  // before the same part is asked for again
    };
    const Case cases[] = {
        {"not ready", Status::NotReady, std::nullopt, 100},
        {"success without bytes", Status::Success, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHarness h(false);
        start(h);
        const auto first = h.take_requests();
        ASSERT_EQ(first.size(), 3u);
        // Only the middle part is answered. The other two are still downloading, so the request
        // that follows must be for this part alone.
        h.answer(first[1], c.status, c.data);
        if (c.delay > 0) {
            // One millisecond short of the delay, even an explicit pass must not ask. For NotReady
            // that is 99 of 100 ms.
            h.advance(c.delay - 1);
            h.pass();
            EXPECT_TRUE(h.take_requests().empty());
            // The delayed re-check asks for it as soon as the wait is over.
            h.advance(1);
        } else {
            h.pass();
        }
        EXPECT_EQ(h.take_requests(), std::vector<Request>{first[1]});
    }
}

TEST(MTProtoStreamRetry, NotReadyWithoutRequestFunctionIsOfferedOnEveryPass) {
    StreamHarness h(false);
    h.stream().on_request_broadcast_part(nullptr);
    start(h);
    h.pass();
    // Unsent requests keep their segments pending and are not marked as downloading, which is why
    // the function set below is offered all three at once.
    EXPECT_EQ(h.stream().snapshot().pendingSegments, 3u);
    std::vector<Request> seen;
    h.stream().on_request_broadcast_part([&](Request request) {
        seen.push_back(request);
        return true;
    });
    h.pass();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(MTProtoStreamRetry, PartsNobodyTakesAreOfferedOnEveryPassAndNeverWaitedFor) {
    StreamHarness h(false);
    std::mutex mutex;
    std::vector<Request> offered;
    bool take = false;
    h.stream().on_request_broadcast_part([&](Request request) {
        std::lock_guard lock(mutex);
        offered.push_back(request);
        return take;
    });
    // Takes the list and clears it under the lock, so each count covers only the passes since the
    // last call.
    const auto offers = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(offered, {});
    };
    start(h);
    h.pass();
    EXPECT_EQ(offers().size(), 6u) << "three parts, on each of two passes";
    {
        std::lock_guard lock(mutex);
        take = true;
    }
    h.pass();
    EXPECT_EQ(offers().size(), 3u);
    h.pass();
    EXPECT_TRUE(offers().empty()) << "taken requests are being downloaded";
}

TEST(MTProtoStreamRetry, StatusOtherThanAnAnswerIsRefused) {
    StreamHarness h(false);
    start(h);
    const auto first = h.take_requests();
    // Downloading is a real enumerator but a state the stream sets itself, never an answer. 7 is a
    // cast value outside those the tests use as answers. Both must be refused in the caller's own
    // call, by an exception.
    for (const auto status : {Status::Downloading, static_cast<Status>(7)}) {
        try {
            h.stream().send_broadcast_part(first[0].segmentId, 0, status, false, testing::Bytes{});
            ADD_FAILURE() << "accepted";
        } catch (const RTCException& e) {
            EXPECT_STREQ(e.what(), "Invalid part status");
        }
    }
    h.flush();
    EXPECT_EQ(h.stream().snapshot().readySegments, 0u);
}

TEST(MTProtoStreamRetry, AnswersForUnknownSegmentsOrPartsAreIgnored) {
    StreamHarness h(false);
    start(h);
    const auto first = h.take_requests();
    // Each answer misses on one field: a segment id off by one, a part index past the only part, a
    // negative index, and the fifth field set. A match on the first segment would make it ready at
    // once, so a count of 0 shows that none was accepted.
    h.answer({first[0].segmentId + 1, 0}, Status::Success, testing::Bytes{});
    h.answer({first[0].segmentId, 1}, Status::Success, testing::Bytes{});
    h.answer({first[0].segmentId, -1}, Status::Success, testing::Bytes{});
    h.answer({first[0].segmentId, 0, 0, 0, true}, Status::Success, testing::Bytes{});
    EXPECT_EQ(h.stream().snapshot().readySegments, 0u);
}

TEST(MTProtoStreamResync, SingleStreamAsksTheHostForTheTimeAgain) {
    StreamHarness h(true);
    h.stream().connect();
    h.pass();
    h.stream().send_broadcast_timestamp(testing::kStartMs);
    h.pass();
    const auto first = h.take_requests();
    deliver_empty(h, first[0]);
    // A resync drops the segments not yet ready, here the second and third, and keeps the
    // delivered one. The position goes back to -1, meaning unknown, and the host is asked a second
    // time.
    h.answer(first[1], Status::ResyncNeeded, std::nullopt);
    auto snapshot = h.stream().snapshot();
    EXPECT_EQ(snapshot.nextSegmentTimestamp, -1);
    EXPECT_EQ(snapshot.segmentIds, std::vector<int64_t>{first[0].segmentId}) << "ready one stays";
    EXPECT_EQ(h.time_requests(), 2);
    h.stream().send_broadcast_timestamp(testing::kStartMs + 10'000);
    h.pass();
    const int64_t t = kT0 + 10 * kSecond;
    // Two requests and not three: the ready segment still counts towards the three planned ahead.
    EXPECT_EQ(h.take_requests(),
              (std::vector<Request>{unified_request(t), unified_request(t + kSecond)}));
}

TEST(MTProtoStreamResync, GroupStreamReadsItsClockAgain) {
    StreamHarness h(false);
    start(h);
    const auto first = h.take_requests();
    deliver_empty(h, first[0]);
    h.advance(5000);
    // No host is involved and no pass is needed: handling the answer is enough to drop the old
    // segments and plan new ones from the local clock.
    h.answer(first[1], Status::ResyncNeeded, std::nullopt);
    // The local clock is now 5 s later: planning restarts 2 s before it, the ready one stays.
    const int64_t t = kT0 + 5 * kSecond;
    EXPECT_EQ(h.stream().snapshot().segmentIds,
              (std::vector<int64_t>{first[0].segmentId, t + kSecond, t + 2 * kSecond}));
    h.pass();
    EXPECT_EQ(h.take_requests(),
              (std::vector<Request>{audio_request(t), audio_request(t + kSecond)}));
}

TEST(MTProtoStreamOrder, SegmentsBecomeReadyInOrder) {
    StreamHarness h(false);
    start(h);
    const auto first = h.take_requests();
    ASSERT_EQ(first.size(), 3u);
    // The last segment arrives first and has to wait, because a segment becomes ready only after
    // those before it. The second one then closes the gap and releases itself and the third,
    // taking the count from 1 to 3.
    deliver_empty(h, first[2]);
    EXPECT_EQ(h.stream().snapshot().readySegments, 0u);
    deliver_empty(h, first[0]);
    EXPECT_EQ(h.stream().snapshot().readySegments, 1u);
    deliver_empty(h, first[1]);
    EXPECT_EQ(h.stream().snapshot().readySegments, 3u);
}

TEST(MTProtoStreamOrder, NothingIsRequestedBeforeConnect) {
    StreamHarness h(false);
    // A time sent before connect is enough to plan three segments, but a pass must not request
    // their parts until the stream is connected.
    h.stream().send_broadcast_timestamp(testing::kStartMs);
    h.flush();
    EXPECT_EQ(h.stream().snapshot().pendingSegments, 3u);
    h.pass();
    EXPECT_TRUE(h.take_requests().empty());
}

TEST(MTProtoStreamVideo, PictureTimesAreBroadcastMilliseconds) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    struct Case {
        int64_t segment;
        double pts;
        std::optional<int64_t> expected;
    };
    // The offset is in seconds and is turned into whole milliseconds, cut toward zero: 0.9999
    // gives 999 and -0.0405 gives -40. 9.0e12 s is 9e15 ms and still fits, while 1.0e17 s is 1e20
    // ms, beyond int64_t. Values that are out of range or not finite give no time.
    const Case cases[] = {
        {1'700'000'000'000, 0.04, 1'700'000'000'040},
        {1'700'000'000'000, 0.0, 1'700'000'000'000},
        {1'700'000'000'000, 0.9999, 1'700'000'000'999},  // toward zero
        {1'700'000'000'000, -0.0405, 1'699'999'999'960},
        {1'700'000'000'000, 9.0e12, 1'700'000'000'000 + 9'000'000'000'000'000},
        {1'700'000'000'000, 1.0e17, std::nullopt},
        {1'700'000'000'000, -1.0e300, std::nullopt},
        {1'700'000'000'000, kInfinity, std::nullopt},
        {1'700'000'000'000, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MTProtoStream::frame_broadcast_time(c.segment, c.pts), c.expected) << c.pts;
    }
}

TEST(MTProtoStreamLifecycle, ConnectTwiceFailsAndConnectAfterCloseWorks) {
    StreamHarness h(false);
    h.stream().connect();
    try {
        h.stream().connect();
        ADD_FAILURE() << "connected twice";
    } catch (const RTCException& e) {
        EXPECT_STREQ(e.what(), "MTProto Connection already made");
    }
    // Closing ends the connected state, so the connect below does not throw, and a pass in between
    // plans nothing. Afterwards one pass plans three segments as on a first start.
    h.stream().close();
    h.pass();
    EXPECT_TRUE(h.stream().snapshot().segmentIds.empty()) << "no playback while closed";
    h.stream().connect();
    h.pass();
    EXPECT_EQ(h.stream().snapshot().pendingSegments, 3u);
}

TEST(MTProtoStreamLifecycle, PostedWorkOutlivingTheStreamDoesNothing) {
    // Built by hand, without the harness, so that the stream can be destroyed while its thread and
    // the clock live on.
    webrtc::ScopedFakeClock clock;
    clock.SetTime(webrtc::Timestamp::Millis(testing::kStartMs));
    auto thread = utils::SafeThread::Create();
    thread->Start();
    auto stream = std::make_shared<MTProtoStream>(*thread, true, RenderPacing::manual_steps());
    stream->connect();
    stream->send_broadcast_timestamp(5);  // schedules a retry
    // Waits for the thread to handle the time, so the retry is already scheduled when the stream
    // goes. 5 less 2500 is negative, hence unusable.
    thread->BlockingCall([] {});
    stream->send_broadcast_part(1, 0, Status::Success, false, testing::Bytes{1, 2});
    stream.reset();
    // Two seconds carry the clock past the one-second retry. The blocking call then lets the
    // thread reach the leftover work inside the test. There is nothing to compare: the test passes
    // if that work does not touch the destroyed stream.
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(2));
    thread->BlockingCall([] {});
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto
