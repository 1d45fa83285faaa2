/*
 * Checks the process-wide peer connection factory: racing first calls get one instance, its three
 * threads carry their names and may block on each other in one direction only, and its
 * environments and codec lists hold what callers rely on. The tests share the instance from
 * get_or_create_default, so none may depend on running first. Thread names come from /proc, which
 * ties these checks to Linux. The exit test has to end a process, so it starts this same binary
 * again with an environment variable set and judges the child by its exit status.
 */
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include <dirent.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/event.h"

#include <wrtc/video_factory/video_factory_config.hpp>

// POSIX leaves it to the program to declare this; the exit test copies it for its child.
extern char** environ;

namespace wrtc::interfaces::peer_connection {
namespace {

// Counts this process's threads by kernel name, reading the comm file of each entry in
// /proc/self/task. The map is empty if the directory cannot be opened, and a thread that ends
// before its file is read counts under the empty name.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    closedir(tasks);
    return names;
}

// The first test to run makes the instance; the order of tests does not matter.
TEST(PeerConnectionFactory, ConcurrentFirstUseMakesOneInstanceAndThreeNamedThreads) {
    // Holds the callers back until all eight exist, so that their first calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<PeerConnectionFactory*> seen(8, nullptr);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element, and join makes the writes visible here, so no lock is needed.
        callers.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = PeerConnectionFactory::get_or_create_default();
        });
    }
    go = true;
    for (auto& caller : callers) caller.join();
    for (PeerConnectionFactory* factory : seen) {
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(factory, seen[0]);
    }
    EXPECT_EQ(PeerConnectionFactory::get_or_create_default(), seen[0]);

    const auto names = thread_names();
    for (const char* name : {"srx-net", "srx-work", "srx-media"}) {
        const auto it = names.find(name);
        // The count must be exactly 1: a second instance made during the race would show up as a
        // name counted twice.
        EXPECT_TRUE(it != names.end() && it->second == 1) << name;
    }
}

TEST(PeerConnectionFactory, ThreadsRunWhereTheirNamesSay) {
    auto* factory = PeerConnectionFactory::get_or_create_default();
    // The lambda runs on the given thread, so gettid names that thread and the file holds the
    // kernel's name for it, not a name stored in the wrapper.
    const auto comm_of = [](utils::SafeThread& thread) {
        return thread.BlockingCall([] {
            std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
            std::string name;
            std::getline(comm, name);
            return name;
        });
    };
    EXPECT_EQ(comm_of(factory->network_thread()), "srx-net");
    EXPECT_EQ(comm_of(factory->worker_thread()), "srx-work");
    EXPECT_EQ(comm_of(factory->signaling_thread()), "srx-media");
    EXPECT_NE(factory->network_thread().socketServer(), nullptr);
}

TEST(PeerConnectionFactory, BlockingCallsGoOnlyTheAllowedWays) {
    auto* factory = PeerConnectionFactory::get_or_create_default();
    webrtc::Thread* network = factory->network_thread().thread();
    webrtc::Thread* worker = factory->worker_thread().thread();
    webrtc::Thread* signaling = factory->signaling_thread().thread();
    // The six ordered pairs of three threads. The allowed ones all point from signaling through
    // worker to network; if a reverse call were allowed too, two threads could wait for each other
    // forever.
    struct Case {
        webrtc::Thread* from;
        webrtc::Thread* to;
        bool allowed;
    } cases[] = {
        {signaling, worker, true},   {signaling, network, true}, {worker, network, true},
        {worker, signaling, false},  {network, worker, false},   {network, signaling, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.from->IsInvokeToThreadAllowed(c.to), c.allowed)
            << c.from->name() << " -> " << c.to->name();
    }
    // An allowed chain works end to end: signaling -> worker -> network.
    const bool reached = factory->signaling_thread().BlockingCall([&] {
        return factory->worker_thread().BlockingCall(
            [&] { return factory->network_thread().BlockingCall([&] { return network->IsCurrent(); }); });
    });
    EXPECT_TRUE(reached);
}

TEST(PeerConnectionFactory, EnvironmentsShareNoObjectButTheSameTrials) {
    // Pins the length of the trial string, so an edit that changes its length must update this
    // number too.
    EXPECT_EQ(std::string_view(PeerConnectionFactory::kFieldTrials).size(), 178u);
    const webrtc::Environment first = PeerConnectionFactory::environment();
    const webrtc::Environment second = PeerConnectionFactory::environment();
    // Both environments are still alive here, so different addresses really mean different
    // objects.
    EXPECT_NE(&first.field_trials(), &second.field_trials());
    EXPECT_NE(&first.task_queue_factory(), &second.task_queue_factory());
    for (const webrtc::Environment* env : {&first, &second}) {
        const webrtc::FieldTrialsView& trials = env->field_trials();
        EXPECT_TRUE(trials.IsEnabled("WebRTC-DataChannel-Dcsctp"));
        EXPECT_TRUE(trials.IsEnabled("WebRTC-Audio-MinimizeResamplingOnMobile"));
        EXPECT_TRUE(trials.IsEnabled("WebRTC-Audio-iOS-Holding"));
        // This trial carries a parameter instead of a value starting with Enabled, so it is
        // compared as text and not through IsEnabled.
        EXPECT_EQ(trials.Lookup("WebRTC-IceFieldTrials"), "skip_relay_to_non_relay_connections:true");
    }
}

TEST(PeerConnectionFactory, MediaEngineListsOpusAndTheEncoderFactoryFormats) {
    auto* factory = PeerConnectionFactory::get_or_create_default();
    const std::vector<webrtc::SdpVideoFormat> formats = factory->get_supported_video_formats();
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(factory->get_supported_video_formats(), formats);
    EXPECT_EQ(formats,
              video_factory::VideoFactoryConfig().create_video_encoder_factory()->GetSupportedFormats())
        << "the encoder factory's list, in its order";

    webrtc::MediaEngineInterface* engine = factory->media_engine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(factory->media_engine(), engine);
    const auto& voice = engine->voice().send_codecs();
    ASSERT_FALSE(voice.empty());
    EXPECT_EQ(voice[0].name, "opus");
    EXPECT_EQ(voice[0].id, 111);

    // Every encoder format is offered, in the factory's order, each followed by its
    // retransmission codec (formats that are the same codec appear once).
    const auto& video = engine->video().send_codecs();
    // Index of the next unchecked codec. Entries come in pairs, codec at an even index and rtx
    // after it: for formats A, B, A it goes 0, 2, 4, the repeated A is skipped, and the list must
    // have 4 entries.
    size_t next = 0;
    for (const webrtc::SdpVideoFormat& format : formats) {
        const webrtc::Codec wanted = webrtc::CreateVideoCodec(format);
        bool listed_before = false;
        for (size_t i = 0; i < next; i += 2) listed_before |= video[i].Matches(wanted);
        if (listed_before) continue;
        ASSERT_LT(next + 1, video.size());
        EXPECT_TRUE(video[next].Matches(wanted)) << format.ToString();
        EXPECT_EQ(video[next + 1].name, "rtx");
        // The apt parameter of an rtx codec holds the payload type of the codec it retransmits.
        int apt = 0;
        EXPECT_TRUE(video[next + 1].GetParam("apt", &apt));
        EXPECT_EQ(apt, video[next].id);
        next += 2;
    }
    EXPECT_EQ(next, video.size());

    EXPECT_NE(factory->network_manager(), nullptr);
    EXPECT_NE(factory->socket_factory(), nullptr);
    EXPECT_NE(factory->media_factory(), nullptr);
    EXPECT_TRUE(factory->factory());
    EXPECT_NE(factory->ssrc_generator()->GenerateId(), factory->ssrc_generator()->GenerateId());
}

// The process exits while the signaling thread is blocked on the worker, which is still busy:
// the factory must stop them without tearing the blocking call apart (which would end the
// process with std::terminate). Runs in a child process, since the factory lives until exit.
constexpr char kExitChild[] = "SONORIX_FACTORY_EXIT_CHILD";

// One body plays two parts: with the variable set it is the child that exits, otherwise the parent
// that spawns the child and waits.
TEST(PeerConnectionFactoryExit, StopsThreadsWithABlockingCallInFlight) {
    if (std::getenv(kExitChild) != nullptr) {
        auto* factory = PeerConnectionFactory::get_or_create_default();
        webrtc::Thread* signaling = factory->signaling_thread().thread();
        webrtc::Thread* worker = factory->worker_thread().thread();
        webrtc::Event blocking;
        // Busy until a thread is told to stop, as long work would be.
        worker->PostTask([signaling, worker] {
            // The bound lets the loop end even if neither thread is ever told to quit.
            for (long i = 0; i < 100'000'000 && !signaling->IsQuitting() && !worker->IsQuitting();
                 ++i) {
                std::this_thread::yield();
            }
        });
        signaling->PostTask([worker, &blocking] {
            // Set just before the blocking call. The worker is still in its loop, so the empty
            // call stays queued and signaling stays blocked while the main thread exits.
            blocking.Set();
            worker->BlockingCall([] {});
        });
        blocking.Wait(webrtc::Event::kForever);
        // Runs static destructors but does not unwind this stack, so the event that the signaling
        // task refers to is not destroyed.
        std::exit(0);
    }
    std::string filter = "--gtest_filter=PeerConnectionFactoryExit.*";
    char* argv[] = {const_cast<char*>("child"), filter.data(), nullptr};
    std::vector<std::string> variables = {std::string(kExitChild) + "=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) variables.push_back(*variable);
    std::vector<char*> envp;
    // Pointers are taken only once the vector is complete, since growing it would move the
    // strings.
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    // Runs this same executable; the first argument is only a label.
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // std::terminate aborts by default, which shows up as death by signal and not as an exit
    // status.
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wrtc::interfaces::peer_connection
