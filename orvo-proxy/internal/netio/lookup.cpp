#include "netio/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string_view>

namespace orvo::netio {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The characters of the numeric IPv4 forms: decimal, octal and hexadecimal parts.
constexpr std::string_view kNumericV4Chars = "0123456789abcdefABCDEFxX.";

bool libraryReady() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

}  // namespace

std::optional<asio::ip::address> numericHost(const std::string& host) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) return address;
    // inet_aton also takes anything behind a blank; the C library's resolver does not, so only
    // the number's own characters are let through to it.
    if (host.empty() || host.find_first_not_of(kNumericV4Chars) != std::string::npos) {
        return std::nullopt;
    }
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) == 0) return std::nullopt;
    return asio::ip::address_v4(ntohl(v4.s_addr));
}

struct Lookup::State : std::enable_shared_from_this<State> {
    // A socket of the channel, watched for what c-ares wants of it. The channel owns the
    // descriptor: it is only lent to the event loop.
    struct Socket {
        Socket(asio::any_io_executor executor, ares_socket_t fd) : fd(fd), descriptor(executor) {}
        ares_socket_t fd;
        asio::posix::stream_descriptor descriptor;
        bool wantRead = false;
        bool wantWrite = false;
        bool readArmed = false;
        bool writeArmed = false;
        bool open = true;
    };

    explicit State(asio::any_io_executor executor)
        : executor(executor),
          resends(executor),
          limit(executor),
          wake(executor, asio::steady_timer::time_point::max()) {}

    asio::any_io_executor executor;
    ares_channel channel = nullptr;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets;
    asio::steady_timer resends;  // the channel's own time-outs
    asio::steady_timer limit;
    asio::steady_timer wake;  // cancelled when the result is there
    std::string name;
    bool answered = false;  // the channel has reported its result
    bool done = false;
    LookupResult result;

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<State*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    static void onResult(void* data, int status, int, ares_addrinfo* info) {
        auto* self = static_cast<State*>(data);
        if (!self->done) {
            if (status == ARES_SUCCESS && info) {
                for (auto* node = info->nodes; node; node = node->ai_next) {
                    if (node->ai_family == AF_INET) {
                        const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                        self->result.addresses.push_back(
                            asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
                    } else if (node->ai_family == AF_INET6) {
                        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                        asio::ip::address_v6::bytes_type bytes;
                        std::copy(std::begin(in6->sin6_addr.s6_addr),
                                  std::end(in6->sin6_addr.s6_addr), bytes.begin());
                        self->result.addresses.push_back(
                            asio::ip::address_v6(bytes, in6->sin6_scope_id));
                    }
                }
                if (self->result.addresses.empty()) {
                    self->result.err = "lookup " + self->name + ": no address";
                }
            } else {
                self->result.err = "lookup " + self->name + ": " + ares_strerror(status);
            }
            self->answered = true;
        }
        if (info) ares_freeaddrinfo(info);
    }

    void socketState(ares_socket_t fd, bool readable, bool writable) {
        auto it = sockets.find(fd);
        if (!readable && !writable) {
            // The channel is about to close it: the event loop lets go of it first.
            if (it != sockets.end()) {
                it->second->open = false;
                it->second->descriptor.release();
                sockets.erase(it);
            }
            return;
        }
        if (it == sockets.end()) {
            auto socket = std::make_shared<Socket>(executor, fd);
            error_code ec;
            socket->descriptor.assign(fd, ec);
            // Unwatched, the socket only costs the lookup its limit.
            if (ec) return;
            it = sockets.emplace(fd, std::move(socket)).first;
        }
        it->second->wantRead = readable;
        it->second->wantWrite = writable;
        watch(it->second);
    }

    void watch(const std::shared_ptr<Socket>& socket) {
        if (socket->wantRead && !socket->readArmed) {
            socket->readArmed = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), socket](const error_code& ec) {
                    socket->readArmed = false;
                    if (ec || !socket->open || self->done || !socket->wantRead) return;
                    ares_process_fd(self->channel, socket->fd, ARES_SOCKET_BAD);
                    self->afterProcessing();
                    if (socket->open && !self->done) self->watch(socket);
                });
        }
        if (socket->wantWrite && !socket->writeArmed) {
            socket->writeArmed = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), socket](const error_code& ec) {
                    socket->writeArmed = false;
                    if (ec || !socket->open || self->done || !socket->wantWrite) return;
                    ares_process_fd(self->channel, ARES_SOCKET_BAD, socket->fd);
                    self->afterProcessing();
                    if (socket->open && !self->done) self->watch(socket);
                });
        }
    }

    // After the channel has run: ends the lookup once it has its result, else waits for the
    // channel's next time-out as well as for its sockets.
    void afterProcessing() {
        if (answered) {
            finish({});
            return;
        }
        timeval tv{};
        if (!ares_timeout(channel, nullptr, &tv)) return;
        resends.expires_after(std::chrono::seconds(tv.tv_sec) +
                              std::chrono::microseconds(tv.tv_usec));
        resends.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->done) return;
            ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->afterProcessing();
        });
    }

    // Ends the lookup, with `err` unless empty; closes the channel and with it every socket.
    void finish(std::string err) {
        if (done) return;
        done = true;
        if (!err.empty()) {
            result.addresses.clear();
            result.err = std::move(err);
        }
        if (channel) {
            // Reports the pending query once more (ignored: done) and closes the sockets, each
            // released from the event loop first.
            ares_destroy(channel);
            channel = nullptr;
        }
        // Any left were closed by the channel: released, never closed here, since the number
        // may already belong to another descriptor.
        for (auto& [fd, socket] : sockets) {
            socket->open = false;
            socket->descriptor.release();
        }
        sockets.clear();
        resends.cancel();
        limit.cancel();
        wake.cancel();
    }
};

Lookup::Lookup(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

Lookup::~Lookup() {
    cancel();
}

void Lookup::cancel() {
    state_->finish("lookup " + state_->name + ": operation was canceled");
}

asio::awaitable<LookupResult> Lookup::run(std::string name,
                                          std::chrono::steady_clock::duration limit) {
    const auto state = state_;
    state->name = name;
    if (state->done) co_return state->result;
    if (name.empty() || name.find('\0') != std::string::npos) {
        state->finish("lookup " + name + ": invalid name");
        co_return state->result;
    }
    if (!libraryReady()) {
        state->finish("lookup " + name + ": resolver library unavailable");
        co_return state->result;
    }
    ares_options options{};
    options.sock_state_cb = &State::onSocketState;
    options.sock_state_cb_data = state.get();
    if (const int status = ares_init_options(&state->channel, &options, ARES_OPT_SOCK_STATE_CB);
        status != ARES_SUCCESS) {
        state->channel = nullptr;
        state->finish("lookup " + name + ": " + ares_strerror(status));
        co_return state->result;
    }
    state->limit.expires_after(limit);
    state->limit.async_wait([state](const error_code& ec) {
        if (!ec) state->finish("lookup " + state->name + ": i/o timeout");
    });
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The hosts file is read at once: its answer may already be there when this returns.
    ares_getaddrinfo(state->channel, name.c_str(), nullptr, &hints, &State::onResult, state.get());
    state->afterProcessing();
    while (!state->done) {
        co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(state->result);
}

}  // namespace orvo::netio
