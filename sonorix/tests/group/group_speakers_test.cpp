// Several remote speakers of a group call against the group-call test server (node on the real
// WebRTC kit): each sends a tone of its own on its own SSRC, and they start, stop and come back
// in different orders. Every speaker must be heard for as long as it sends, also after the
// channel that first carried its packets has gone, and also when the call comes to want remote
// audio while a speaker's first packets are on their way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>

#include "apply_answer.hpp"
#include "kit/base/logging.h"
#include "remote_hearing.hpp"
#include "tests/support/group_server.hpp"

namespace sonorix::testing {
namespace {

// Far enough apart to tell by their zero crossings.
constexpr double kTones[] = {400, 700, 1000};
constexpr int kSpeakers = 3;
// How much of a speaker's tone must be heard to count as hearing it: 1.5 s of 10 ms frames, far
// beyond what a decoder makes up on its own once packets stop.
constexpr int64_t kHeardFrames = 150;

class GroupSpeakersTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection->open();
        if (audioWantedAtFirst) connection->enable_audio_incoming(true);
        joined =
            server.join(connection->get_join_payload(), {std::nullopt, std::nullopt, kSpeakers});
        ASSERT_EQ(joined.source.speakers.size(), static_cast<size_t>(kSpeakers));
        std::map<uint32_t, double> tones;
        for (int i = 0; i < kSpeakers; ++i) tones[joined.source.speakers[i]] = kTones[i];
        hearing = std::make_shared<Hearing>(tones);
        // A frame being handed over keeps the sink, and so the hearing, alive.
        sink = std::make_shared<wrtc::interfaces::media::RemoteAudioSink>(
            [recorder = hearing](const auto& batch) { recorder->add(batch); });
        connection->add_incoming_audio_track(sink);

        apply_answer(*connection, joined.answer);
    }
    void TearDown() override { connection->close(); }

    uint32_t ssrc(int speaker) const { return joined.source.speakers[speaker]; }

    // Every speaker in `speaking` is heard for kHeardFrames more from now on.
    void expect_heard(const std::vector<int>& speaking, const std::string& when) {
        std::map<uint32_t, int64_t> from;
        for (int speaker : speaking) from[ssrc(speaker)] = hearing->heard(ssrc(speaker));
        const bool heard = hearing->wait([&](const auto& count) {
            return std::all_of(from.begin(), from.end(), [&](const auto& entry) {
                return count(entry.first) >= entry.second + kHeardFrames;
            });
        });
        EXPECT_TRUE(heard) << when << ": not every speaker was heard: " << hearing->describe();
    }

    // The connection drops the channel of a speaker who fell quiet: once more than `before`.
    // (A speaker whose packets a loaded machine held back for a second may lose and regain its
    // channel while it speaks, so the count is taken when it stops.)
    void expect_removed(int speaker, int before) {
        EXPECT_GT(removals.wait(ssrc(speaker), before + 1), before)
            << "speaker " << speaker << " (" << ssrc(speaker) << ")";
    }

    // Whether the connection wants remote audio from the start (the call's playback is set).
    bool audioWantedAtFirst = true;
    SsrcLines removals{"Removing incoming audio channel with ssrc ", webrtc::LS_INFO};
    GroupServer server;
    std::shared_ptr<wrtc::interfaces::GroupConnection> connection =
        std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    GroupServer::Joined joined;
    std::shared_ptr<Hearing> hearing;
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> sink;
};

TEST_F(GroupSpeakersTest, EverySpeakerIsHeardWhateverTheOrderTheyStartAndStopIn) {
    struct Step {
        const char* what;
        int speaker;
        bool speaks;
    };
    // Each speaker starts while another's channel is the only one, outlives the channel that
    // first carried its packets, and comes back after its own channel was dropped.
    const Step steps[] = {
        {"0 starts alone", 0, true},
        {"1 starts while 0's channel is the only one", 1, true},
        {"0 stops: 1 goes on", 0, false},
        {"2 starts while 1's channel is the only one", 2, true},
        {"1 stops: 2 goes on", 1, false},
        {"0 comes back while 2's channel is the only one", 0, true},
        {"1 comes back beside 2 and 0", 1, true},
        {"2, the first of the three, stops", 2, false},
        {"1, the newest, stops: 0 goes on", 1, false},
        {"0 stops: nobody speaks", 0, false},
        {"2 comes back to a quiet call", 2, true},
    };
    std::vector<bool> speaking(kSpeakers, false);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int dropped = removals.count(ssrc(step.speaker));
        server.speak(joined.conn, step.speaker,
                     step.speaks ? std::optional<double>(kTones[step.speaker]) : std::nullopt);
        speaking[step.speaker] = step.speaks;
        if (!step.speaks) expect_removed(step.speaker, dropped);
        std::vector<int> now;
        for (int i = 0; i < kSpeakers; ++i) {
            if (speaking[i]) now.push_back(i);
        }
        expect_heard(now, step.what);
        if (::testing::Test::HasFailure()) break;
    }
}


// The thread's state as the kernel has it ('R' running, 'S' asleep...).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

// Remote audio becomes wanted (the call's playback is set) while the first packets of a speaker
// the connection has not seen before wait on its worker thread: the speaker gets one channel, made
// for its packets or for the change, and is heard.
class GroupSpeakerWantedLateTest : public GroupSpeakersTest {
protected:
    GroupSpeakerWantedLateTest() { audioWantedAtFirst = false; }

    // The network thread logs that a packet has no channel and then hands it to the worker.
    SsrcLines unclaimed{"No sink for the RTP packet with SSRC ", webrtc::LS_VERBOSE};
};

TEST_F(GroupSpeakerWantedLateTest, ASpeakerWhosePacketsWaitWhileAudioBecomesWantedIsHeard) {
    server.wait_for(joined.conn, [](const GroupServer::Stats& s) { return s.dtls == "connected"; });
    // The worker is held, so that what reaches it waits in its queue, in order.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    connection->worker_thread().PostTask([&held, released] {
        held.set_value();
        released.wait();
    });
    held.get_future().wait();
    server.speak(joined.conn, 0, kTones[0]);
    // A second packet logged means the first one has been handed to the worker.
    if (unclaimed.wait(ssrc(0), 2) < 2) {
        release.set_value();
        FAIL() << "no packets of the speaker arrived";
    }
    std::atomic<pid_t> caller{0};
    std::thread wanting([&] {
        caller = ::gettid();
        connection->enable_audio_incoming(true);
    });
    // Released once the call waits for the worker: whatever it changes before it waits, it has
    // changed by then. (Bounded, should the thread never be seen asleep.)
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && (caller == 0 || thread_state(caller) != 'S')) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release.set_value();
    wanting.join();
    expect_heard({0}, "audio wanted while the speaker's first packets waited");
}

}  // namespace
}  // namespace sonorix::testing
