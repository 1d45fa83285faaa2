/*
 * Gives the tests scratch files, time-limited calls and a view of what threads and processes are
 * doing. The process and thread checks read the stat files under /proc, where an entry can vanish
 * between being listed and being read, so unreadable entries are skipped. Waiting for quiet
 * threads works by comparing two successive snapshots of the process's other threads.
 */
#include "io_test_support.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace sonorix::io::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer of our own; root_ then
    // copies the resulting name.
    std::string pattern = (std::filesystem::temp_directory_path() / "sonorix-io-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string file = path(name);
    // The stream is closed when this function returns, so the bytes are flushed before the caller
    // opens the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take the bytes as they are, blanks included. A file that cannot be
    // opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool returns_within(std::function<void()> fn, std::chrono::milliseconds limit) {
    // Shared with the detached thread, which may still set it after this call has timed out and
    // returned. Whatever fn captures by reference must live until fn returns, not just until this
    // call does.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

bool process_group_alive(int pgid) {
    // Killed members that wait for a parent to reap them still count for kill(-pgid, 0); only
    // members that are not zombies count here.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...; comm may hold blanks, so parse after its last ')'.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // For "42 (a b) S 1 40" the rest is " S 1 40", which gives state S, parent 1 and group 40.
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        int ppid = 0;
        int group = 0;
        fields >> state >> ppid >> group;
        if (group == pgid && state != 'Z') {
            return true;
        }
    }
    return false;
}

namespace {

struct ThreadLook {
    char state = 0;
    long wakeUps = -1;  // voluntary context switches: one more each time it went to sleep again
};

// What each other thread of this process is doing; threads that end while looked at are left out.
std::map<pid_t, ThreadLook> look_at_other_threads() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::map<pid_t, ThreadLook> looks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        pid_t tid = 0;
        try {
            tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        if (tid == self) {
            continue;
        }
        ThreadLook look;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // tid (comm) state ...; comm may hold blanks and parentheses.
        const size_t close = line.rfind(')');
        // The state follows the parenthesis and one blank: in "7 (x) S" the parenthesis is at 4
        // and the state at 6.
        if (close == std::string::npos || close + 2 >= line.size()) {
            continue;
        }
        look.state = line[close + 2];
        std::ifstream status(entry.path() / "status");
        const std::string key = "voluntary_ctxt_switches:";
        while (std::getline(status, line)) {
            // Matching from the start of the line keeps out nonvoluntary_ctxt_switches, which
            // contains the same words.
            if (line.compare(0, key.size(), key) == 0) {
                look.wakeUps = std::stol(line.substr(key.size()));
                break;
            }
        }
        // No count was found, as when the thread ended after its stat was read.
        if (look.wakeUps < 0) {
            continue;
        }
        looks[tid] = look;
    }
    return looks;
}

}  // namespace

bool other_threads_blocked() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    auto before = look_at_other_threads();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto now = look_at_other_threads();
        // Sleeping at both looks is not enough, as a thread may have run in between; an equal
        // switch count rules that out. A thread missing from the earlier look counts as moving,
        // and with no other threads the answer is true.
        const bool blocked = std::all_of(now.begin(), now.end(), [&](const auto& entry) {
            const auto earlier = before.find(entry.first);
            return entry.second.state == 'S' && earlier != before.end() &&
                   earlier->second.state == 'S' && earlier->second.wakeUps == entry.second.wakeUps;
        });
        if (blocked) {
            return true;
        }
        before = now;
    }
    return false;
}

}  // namespace sonorix::io::testing
