// Fake V4L2 cameras for the script tests, preloaded into node (LD_PRELOAD): each file video<N> in
// the directory that SONORIX_FAKE_V4L2_DIR names makes /dev/video<N> a camera of the process. The
// node is listed in /dev and answers opens and requests as the unit tests' fake node does, with
// the faults its file asks for. The file is read whenever the node is opened, so a test changes
// what the next open meets by rewriting it, and removing it makes the camera gone. One setting a
// line:
//   card <name>                     the driver's card name ("Fake camera" without it)
//   open-error <errno>              opening the node fails with that error
//   setup-answered <count> <errno>  the set-up requests after the first <count> fail with <errno>
//   refuse <request> <errno>        S_FMT, S_PARM, REQBUFS, QUERYBUF, QBUF or STREAMON fails alone
// The camera offers YUYV at 160 × 120 and 320 × 240, 1 to 30 fps, and streams grey pictures at the
// rate it was set to: its descriptor is a timer, which the capturer's poll waits on.

// The functions defined here must be the plain ones.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_v4l2_node.hpp"

namespace {

using sonorix::media::devices::fake_v4l2::FakeNode;
using sonorix::media::devices::fake_v4l2::FakeV4l2Device;

constexpr const char* kSetting = "SONORIX_FAKE_V4L2_DIR";
constexpr const char* kDev = "/dev/";
constexpr const char* kNodePrefix = "/dev/video";

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The definition this library stands in front of.
#define NEXT(name) static const auto real_##name = next<decltype(&::name)>(#name)

// One opened fake node.
struct Opened {
    FakeNode node;
    FakeV4l2Device device{node};
};

std::mutex tableMutex;
std::map<int, std::shared_ptr<Opened>> opened;                         // by descriptor
std::set<void*> mappings;                                              // buffers handed out by mmap
// A listing of /dev: the fake nodes to add once the real ones are done, the next one, and the
// entry handed out last (valid until the next read of the listing, as readdir's).
struct Listing {
    std::vector<std::string> names;
    size_t next = 0;
    dirent entry{};
};
std::map<DIR*, Listing> listings;
std::atomic<bool> anyFake{false};

std::string description_dir() {
    const char* dir = std::getenv(kSetting);
    return dir != nullptr ? dir : "";
}

// "video<N>" of /dev/video<N>; empty for any other path.
std::string node_name(const char* path) {
    const std::string text = path != nullptr ? path : "";
    const size_t prefix = std::char_traits<char>::length(kNodePrefix);
    if (text.compare(0, prefix, kNodePrefix) != 0 || text.size() == prefix ||
        text.find_first_not_of("0123456789", prefix) != std::string::npos) {
        return "";
    }
    return text.substr(std::char_traits<char>::length(kDev));
}

// The description of a node; none when the directory has no file for it.
std::optional<std::string> read_description(const std::string& name) {
    NEXT(open);
    const std::string dir = description_dir();
    if (dir.empty() || name.empty()) {
        return std::nullopt;
    }
    const int fd = real_open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof(chunk))) > 0;) text.append(chunk, got);
    ::close(fd);
    return text;
}

unsigned long request_named(const std::string& name) {
    static const std::map<std::string, unsigned long> requests = {
        {"S_FMT", VIDIOC_S_FMT},       {"S_PARM", VIDIOC_S_PARM}, {"REQBUFS", VIDIOC_REQBUFS},
        {"QUERYBUF", VIDIOC_QUERYBUF}, {"QBUF", VIDIOC_QBUF},     {"STREAMON", VIDIOC_STREAMON}};
    const auto found = requests.find(name);
    return found != requests.end() ? found->second : 0;
}

// Sets up a node as its description says; the error opening it meets, or 0.
int describe(FakeNode& node, const std::string& description) {
    node.formats = {{V4L2_PIX_FMT_YUYV,
                     {{160, 120}, {320, 240}},
                     std::nullopt,
                     {{1, 30}, {1, 1}},
                     std::nullopt}};
    node.current.width = 320;
    node.current.height = 240;
    node.current.pixelformat = V4L2_PIX_FMT_YUYV;
    std::istringstream lines(description);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "card") {
            std::getline(words >> std::ws, node.card);
        } else if (key == "open-error") {
            words >> node.openError;
        } else if (key == "setup-answered") {
            size_t answered = 0;
            words >> answered >> node.setupError;
            node.setupAnswered = answered;
        } else if (key == "refuse") {
            std::string request;
            int error = 0;
            words >> request >> error;
            node.refused[request_named(request)] = error;
        }
    }
    return node.openError;
}

std::shared_ptr<Opened> find(int fd) {
    if (!anyFake.load(std::memory_order_acquire) || fd < 0) {
        return nullptr;
    }
    std::lock_guard lock(tableMutex);
    const auto found = opened.find(fd);
    return found != opened.end() ? found->second : nullptr;
}

// Opens a fake node: its descriptor, or -1 with errno set. `handled` is false for any path that
// is not a fake node.
int open_fake(const char* path, int flags, bool& handled) {
    const auto description = read_description(node_name(path));
    handled = description.has_value();
    if (!handled) {
        return -1;
    }
    auto node = std::make_shared<Opened>();
    if (const int error = describe(node->node, *description); error != 0) {
        errno = error;
        return -1;
    }
    const int fd = timerfd_create(CLOCK_MONOTONIC,
                                  TFD_NONBLOCK | ((flags & O_CLOEXEC) != 0 ? TFD_CLOEXEC : 0));
    if (fd < 0) {
        return -1;
    }
    std::lock_guard lock(tableMutex);
    opened[fd] = std::move(node);
    anyFake.store(true, std::memory_order_release);
    return fd;
}

// Arms the node's timer at its rate while it streams.
void pace(int fd, FakeNode& node) {
    itimerspec timer{};
    {
        std::lock_guard lock(node.mutex);
        if (node.streaming && node.interval.denominator != 0) {
            const uint64_t period =
                1'000'000'000ULL * node.interval.numerator / node.interval.denominator;
            timer.it_interval = {static_cast<time_t>(period / 1'000'000'000ULL),
                                 static_cast<long>(period % 1'000'000'000ULL)};
            timer.it_value = timer.it_interval;
        }
    }
    timerfd_settime(fd, 0, &timer, nullptr);
}

// A picture is due when the timer ran out: it goes into the next queued buffer.
void capture_due(int fd, FakeNode& node) {
    uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
        return;
    }
    size_t bytes = 0;
    {
        std::lock_guard lock(node.mutex);
        bytes = size_t{node.current.width} * node.current.height * 2;
    }
    node.capture(std::vector<uint8_t>(bytes, 128));
}

int open_any(const char* path, int flags, mode_t mode, int (*real)(const char*, int, ...)) {
    bool handled = false;
    const int fd = open_fake(path, flags, handled);
    return handled ? fd : real(path, flags, mode);
}

mode_t mode_of(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

void list_fakes(DIR* dir) {
    struct stat devStat {};
    struct stat dirStat {};
    if (dir == nullptr || ::stat("/dev", &devStat) != 0 || ::fstat(dirfd(dir), &dirStat) != 0 ||
        devStat.st_dev != dirStat.st_dev || devStat.st_ino != dirStat.st_ino) {
        return;
    }
    const std::string fakes = description_dir();
    DIR* descriptions = fakes.empty() ? nullptr : ::opendir(fakes.c_str());
    if (descriptions == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(descriptions)) {
        const std::string name = entry->d_name;
        struct stat existing {};
        if (!node_name(("/dev/" + name).c_str()).empty() &&
            ::stat(("/dev/" + name).c_str(), &existing) != 0) {
            names.push_back(name);
        }
    }
    ::closedir(descriptions);
    std::lock_guard lock(tableMutex);
    listings[dir].names = std::move(names);
}

// The next fake entry of a listing of /dev, once the real ones are done; null after the last.
dirent* next_fake(DIR* dir) {
    std::lock_guard lock(tableMutex);
    const auto found = listings.find(dir);
    if (found == listings.end() || found->second.next >= found->second.names.size()) {
        return nullptr;
    }
    Listing& listing = found->second;
    const std::string& name = listing.names[listing.next++];
    dirent& entry = listing.entry;
    entry = {};
    entry.d_ino = 1;
    entry.d_type = DT_CHR;
    entry.d_reclen = sizeof(entry);
    name.copy(entry.d_name, sizeof(entry.d_name) - 1);
    return &entry;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    NEXT(open);
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_any(path, flags, mode, real_open);
}

// The same function in this process (64-bit offsets are the only ones).
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirFd, const char* path, int flags, ...) {
    NEXT(openat);
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    bool handled = false;
    const int fd = path[0] == '/' ? open_fake(path, flags, handled) : -1;
    return handled ? fd : real_openat(dirFd, path, flags, mode);
}

int close(int fd) {
    NEXT(close);
    if (anyFake.load(std::memory_order_acquire)) {
        // Out of the table before the descriptor can be reused.
        std::lock_guard lock(tableMutex);
        opened.erase(fd);
    }
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    NEXT(ioctl);
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const auto fake = find(fd);
    if (fake == nullptr) {
        return real_ioctl(fd, request, argument);
    }
    if (request == VIDIOC_DQBUF) {
        capture_due(fd, fake->node);
    }
    const int result = fake->device.control(request, argument);
    if (result == 0 && (request == VIDIOC_STREAMON || request == VIDIOC_STREAMOFF)) {
        pace(fd, fake->node);
    }
    return result;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    NEXT(mmap);
    const auto fake = find(fd);
    if (fake == nullptr) {
        return real_mmap(address, length, protection, flags, fd, offset);
    }
    void* buffer = nullptr;
    try {
        buffer = fake->device.map(length, offset);
    } catch (const std::exception&) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    std::lock_guard lock(tableMutex);
    mappings.insert(buffer);
    return buffer;
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd,
             off_t offset) noexcept {
    return mmap(address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length) noexcept {
    NEXT(munmap);
    if (anyFake.load(std::memory_order_acquire)) {
        std::lock_guard lock(tableMutex);
        if (mappings.erase(address) > 0) {
            return 0;
        }
    }
    return real_munmap(address, length);
}

DIR* opendir(const char* name) {
    NEXT(opendir);
    DIR* dir = real_opendir(name);
    list_fakes(dir);
    return dir;
}

DIR* fdopendir(int fd) {
    NEXT(fdopendir);
    DIR* dir = real_fdopendir(fd);
    list_fakes(dir);
    return dir;
}

dirent* readdir(DIR* dir) {
    NEXT(readdir);
    if (dirent* entry = real_readdir(dir)) {
        return entry;
    }
    return next_fake(dir);
}

dirent64* readdir64(DIR* dir) {
    static_assert(sizeof(dirent) == sizeof(dirent64));
    return reinterpret_cast<dirent64*>(readdir(dir));
}

int closedir(DIR* dir) {
    NEXT(closedir);
    {
        std::lock_guard lock(tableMutex);
        listings.erase(dir);
    }
    return real_closedir(dir);
}

}  // extern "C"
