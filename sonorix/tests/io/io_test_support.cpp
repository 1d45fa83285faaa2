#include "io_test_support.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <sstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

namespace sonorix::io::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sonorix-io-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool returns_within(std::function<void()> fn, std::chrono::milliseconds limit) {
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

} // namespace sonorix::io::testing
