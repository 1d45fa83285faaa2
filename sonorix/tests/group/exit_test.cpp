// A C++ host that ends with std::exit while a group call carries audio and video: every thread
// the library started has stopped before the process's static objects go. An exit handler that
// the host registers before making any core object runs after the library's own (handlers run in
// reverse order), and checks that no thread is left but the host's and usrsctp's. The exit ends
// the process, so the host runs in a child process (a death test).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/audio/testing/tone.h"
#include "media/media_description.hpp"
#include "sonorix.hpp"
#include "tests/support/group_server.hpp"

namespace sonorix::testing {
namespace {

using media::AudioDescription;
using media::MediaDescription;
using media::MediaSource;
using media::VideoDescription;
using Mode = media::StreamManager::Mode;

constexpr int64_t kChat = -1007;
constexpr uint32_t kRate = 48000;
constexpr int kChannels = 2;
constexpr int kStatus = 7;
constexpr int kLeftBehind = 3;

// The process's threads by id, with their names.
std::map<pid_t, std::string> threads() {
    std::map<pid_t, std::string> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found.emplace(static_cast<pid_t>(std::stol(entry->d_name)), name);
    }
    closedir(dir);
    return found;
}

// The threads that ran before the library made any; set once in the child.
const std::set<pid_t>* hostThreads = nullptr;

void no_library_thread_left() {
    std::string left;
    for (const auto& [id, name] : threads()) {
        // usrsctp's stack is never shut down: its threads touch only its own memory, which is
        // never freed, and the registry of associations, which is never destroyed either.
        if (hostThreads->count(id) != 0 || name.rfind("SCTP", 0) == 0) continue;
        left += " \"" + name + "\"";
    }
    if (left.empty()) return;
    std::fprintf(stderr, "threads still running when static objects go:%s\n", left.c_str());
    std::fflush(stderr);
    std::_Exit(kLeftBehind);
}

std::string write_tone(const std::string& directory) {
    const std::string path = directory + "/tone.pcm";
    webrtc::test::SineGenerator sine(1000, kRate);
    const std::vector<int16_t> samples = sine.Next(kRate * 30, kChannels);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    return path;
}

[[noreturn]] void hold_a_group_call_and_exit() {
    GroupServer server;
    char directory[] = "/tmp/sonorix-exit-XXXXXX";
    if (mkdtemp(directory) == nullptr) std::_Exit(1);
    const std::string tone = write_tone(directory);
    // A sanitizer's runtime may start a thread of its own with the first thread made.
    std::thread([] {}).join();
    const auto before = threads();
    std::set<pid_t> host;
    for (const auto& entry : before) host.insert(entry.first);
    hostThreads = new std::set<pid_t>(std::move(host));
    std::atexit(&no_library_thread_left);

    Sonorix core;
    const std::string payload = core.create_call(kChat);
    core.set_stream_sources(
        kChat, Mode::CAPTURE,
        MediaDescription(AudioDescription(MediaSource::FILE, tone, kRate, kChannels), std::nullopt,
                         VideoDescription(MediaSource::SHELL,
                                          "ffmpeg -loglevel error -f lavfi -i "
                                          "testsrc=size=320x240:rate=15 -f rawvideo "
                                          "-pix_fmt yuv420p -",
                                          320, 240, 15),
                         std::nullopt));
    core.set_stream_sources(
        kChat, Mode::PLAYBACK,
        MediaDescription(AudioDescription(MediaSource::EXTERNAL, "", kRate, kChannels),
                         std::nullopt, VideoDescription(MediaSource::EXTERNAL, "", 0, 0, 0),
                         std::nullopt));
    core.on_frames([](int64_t, Mode, media::StreamManager::Device,
                      const std::vector<wrtc::models::Frame>&) {});
    const auto joined = server.join(payload);
    core.connect(kChat, joined.answer, false);
    const auto flowing = [](const GroupServer::Stats& s) {
        bool heard = false;
        for (const auto& audio : s.audio) heard = heard || audio.frequency.has_value();
        bool seen = false;
        for (const auto& video : s.video) seen = seen || video.frames > 0;
        return heard && seen;
    };
    if (!flowing(server.wait_for(joined.conn, flowing))) {
        std::fprintf(stderr, "no media flowed before the exit\n");
        std::_Exit(1);
    }
    std::remove(tone.c_str());
    rmdir(directory);
    std::exit(kStatus);
}

TEST(ProcessExitTest, NoThreadOfTheLibraryOutlivesAnExitWithACallUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hold_a_group_call_and_exit(), ::testing::ExitedWithCode(kStatus), "");
}

}  // namespace
}  // namespace sonorix::testing
