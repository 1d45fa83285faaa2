#include "kit/capture/testing/x11_test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace webrtc {

namespace {

// X display numbers whose TCP port (6000 + N) the proxy may take on loopback.
constexpr int kFirstNumber = 100;
constexpr int kLastNumber = 999;
constexpr int kX11TcpPort = 6000;
constexpr size_t kReadSize = 65536;
// The connection set-up's fixed part, and a request's header.
constexpr size_t kSetupHeader = 12;
constexpr size_t kRequestHeader = 4;
constexpr size_t kBigRequestHeader = 8;

size_t Padded(size_t length) {
    return (length + 3) & ~size_t{3};
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

struct X11TestProxy::State {
    // One client's connection and the proxy's own to the server.
    struct Link {
        int client = -1;
        int server = -1;
        std::vector<uint8_t> pending;  // what the client sent that is not a whole unit yet
        bool set_up = false;           // the set-up has gone through; requests follow
        bool little_endian = true;
        int requests = 0;
        bool stalled = false;

        bool open() const { return client >= 0; }
        void Close() {
            if (client >= 0) close(client);
            if (server >= 0) close(server);
            client = server = -1;
        }
    };

    std::string server_path;
    std::string name;
    std::string error;
    int listener = -1;
    int wake = -1;    // the proxy goes
    int rescan = -1;  // a stalled link goes on
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Link> links;  // guarded, the n-th connection at n - 1
    int break_connection = 0;
    int break_request = 0;
    Fault break_fault = Fault::kCut;
    bool faulted = false;

    // Requests of the `connection`-th connection so far; with the mutex held.
    int RequestsOf(int connection) const {
        return connection >= 1 && connection <= static_cast<int>(links.size())
                   ? links[static_cast<size_t>(connection - 1)].requests
                   : 0;
    }

    void Run();
    void Accept();
    // Forwards what came from the server; false when the link ended.
    bool FromServer(Link& link);
    // Forwards the whole units that came from the client, up to a break; false when the link
    // ended or stalled.
    bool FromClient(int index, Link& link);
    // Forwards the whole units in `link.pending`, up to a break; false when the link ended or
    // stalled.
    bool Forward(int index, Link& link);
    // Sends the unit of `length` bytes at the head of `link.pending` to the server; false when
    // the link ended.
    static bool Pass(Link& link, size_t length);
    // The length of the unit at the head of `link.pending`, or 0 when it is not all there.
    static size_t UnitLength(const Link& link);
};

X11TestProxy::X11TestProxy(const std::string& display) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.server_path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s.wake = eventfd(0, EFD_CLOEXEC);
    s.rescan = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.listener < 0 || s.wake < 0 || s.rescan < 0) {
        s.error = std::string("socket: ") + std::strerror(errno);
        return;
    }
    // Another proxy, or anything else, may hold a port: the first free one is taken.
    for (int number = kFirstNumber; number <= kLastNumber && s.name.empty(); ++number) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(kX11TcpPort + number));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            s.name = "127.0.0.1:" + std::to_string(number);
        }
    }
    if (s.name.empty() || listen(s.listener, SOMAXCONN) != 0) {
        s.error = s.name.empty() ? "no free port for a display on loopback"
                                 : std::string("listen: ") + std::strerror(errno);
        s.name.clear();
        return;
    }
    s.thread = std::thread([&s] { s.Run(); });
}

X11TestProxy::~X11TestProxy() {
    State& s = *state_;
    if (s.thread.joinable()) {
        const uint64_t one = 1;
        (void)!write(s.wake, &one, sizeof one);
        s.thread.join();
    }
    for (auto& link : s.links) link.Close();
    if (s.listener >= 0) close(s.listener);
    if (s.wake >= 0) close(s.wake);
    if (s.rescan >= 0) close(s.rescan);
}

bool X11TestProxy::ok() const {
    return !state_->name.empty();
}

const std::string& X11TestProxy::error() const {
    return state_->error;
}

const std::string& X11TestProxy::name() const {
    return state_->name;
}

void X11TestProxy::Break(int connection, int request, Fault fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->break_connection = connection;
    state_->break_request = request;
    state_->break_fault = fault;
    state_->faulted = false;
}

void X11TestProxy::BreakNext(int connection, Fault fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->break_connection = connection;
    state_->break_request = state_->RequestsOf(connection) + 1;
    state_->break_fault = fault;
    state_->faulted = false;
}

void X11TestProxy::Disarm() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->break_connection = 0;
}

void X11TestProxy::Resume(int connection) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (connection < 1 || connection > static_cast<int>(s.links.size())) return;
        State::Link& link = s.links[static_cast<size_t>(connection - 1)];
        if (!link.stalled) return;
        link.stalled = false;
        // The request it stalled at was counted then.
        if (!State::Pass(link, State::UnitLength(link))) {
            link.Close();
        } else if (!s.Forward(connection, link) && !link.stalled) {
            link.Close();
        }
    }
    const uint64_t one = 1;
    (void)!write(s.rescan, &one, sizeof one);
}

int X11TestProxy::connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->links.size());
}

int X11TestProxy::requests(int connection) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->RequestsOf(connection);
}

bool X11TestProxy::WaitForEnd(int connection, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
        const auto& links = state_->links;
        return connection >= 1 && connection <= static_cast<int>(links.size()) &&
               !links[static_cast<size_t>(connection - 1)].open();
    });
}

bool X11TestProxy::WaitForFault(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->faulted; });
}

void X11TestProxy::State::Run() {
    for (;;) {
        std::vector<pollfd> fds = {{wake, POLLIN, 0}, {listener, POLLIN, 0}, {rescan, POLLIN, 0}};
        std::vector<int> polled;  // the link of each pair of entries after the first three
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (size_t i = 0; i < links.size(); ++i) {
                if (!links[i].open() || links[i].stalled) continue;
                fds.push_back({links[i].client, POLLIN, 0});
                fds.push_back({links[i].server, POLLIN, 0});
                polled.push_back(static_cast<int>(i));
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) Accept();
        if (fds[2].revents != 0) {
            uint64_t count = 0;
            (void)!read(rescan, &count, sizeof count);
        }
        for (size_t n = 0; n < polled.size(); ++n) {
            const short client = fds[3 + 2 * n].revents;
            const short server = fds[4 + 2 * n].revents;
            std::lock_guard<std::mutex> lock(mutex);
            Link& link = links[static_cast<size_t>(polled[n])];
            if (server != 0 && !FromServer(link)) {
                link.Close();
                changed.notify_all();
                continue;
            }
            if (client != 0 && !FromClient(polled[n] + 1, link) && !link.stalled) {
                link.Close();
                changed.notify_all();
            }
        }
    }
}

void X11TestProxy::State::Accept() {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    Link link;
    link.client = client;
    link.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", server_path.c_str());
    if (link.server < 0 ||
        connect(link.server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        link.Close();
    }
    std::lock_guard<std::mutex> lock(mutex);
    links.push_back(std::move(link));
}

bool X11TestProxy::State::FromServer(Link& link) {
    uint8_t buffer[kReadSize];
    const ssize_t got = read(link.server, buffer, sizeof buffer);
    return got > 0 && SendAll(link.client, buffer, static_cast<size_t>(got));
}

bool X11TestProxy::State::FromClient(int index, Link& link) {
    uint8_t buffer[kReadSize];
    const ssize_t got = read(link.client, buffer, sizeof buffer);
    if (got <= 0) return false;
    link.pending.insert(link.pending.end(), buffer, buffer + got);
    return Forward(index, link);
}

bool X11TestProxy::State::Forward(int index, Link& link) {
    for (size_t length = UnitLength(link); length > 0; length = UnitLength(link)) {
        // The set-up is the 0th unit; requests are counted from 1.
        if (link.set_up) ++link.requests;
        const int unit = link.set_up ? link.requests : 0;
        if (index == break_connection && unit == break_request) {
            faulted = true;
            changed.notify_all();
            if (break_fault == Fault::kStall) link.stalled = true;
            return false;
        }
        if (!Pass(link, length)) return false;
    }
    changed.notify_all();
    return true;
}

bool X11TestProxy::State::Pass(Link& link, size_t length) {
    if (!link.set_up) {
        link.little_endian = link.pending[0] == 'l';
        link.set_up = true;
    }
    if (!SendAll(link.server, link.pending.data(), length)) return false;
    link.pending.erase(link.pending.begin(),
                       link.pending.begin() + static_cast<std::ptrdiff_t>(length));
    return true;
}

size_t X11TestProxy::State::UnitLength(const Link& link) {
    const auto& p = link.pending;
    if (p.empty()) return 0;
    // The set-up says the byte order in its first byte.
    const bool little = link.set_up ? link.little_endian : p[0] == 'l';
    const auto u16 = [&](size_t at) -> size_t {
        return little ? p[at] | p[at + 1] << 8 : p[at] << 8 | p[at + 1];
    };
    const auto u32 = [&](size_t at) -> size_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    size_t length = 0;
    if (!link.set_up) {
        // Then the lengths of the authorization's name and data, which follow the fixed part.
        if (p.size() < kSetupHeader) return 0;
        length = kSetupHeader + Padded(u16(6)) + Padded(u16(8));
    } else {
        if (p.size() < kRequestHeader) return 0;
        length = u16(2) * 4;
        if (length == 0) {
            // A big request: its length follows the header, in a word of its own.
            if (p.size() < kBigRequestHeader) return 0;
            length = u32(4) * 4;
        }
        length = std::max(length, kRequestHeader);
    }
    return p.size() >= length ? length : 0;
}

}  // namespace webrtc
