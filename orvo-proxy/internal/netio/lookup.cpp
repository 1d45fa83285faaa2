#include "netio/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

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

namespace {

LookupResult toResult(const std::string& name, int status, const ares_addrinfo* info) {
    LookupResult result;
    if (status != ARES_SUCCESS || !info) {
        result.err = "lookup " + name + ": " + ares_strerror(status);
        return result;
    }
    for (const auto* node = info->nodes; node; node = node->ai_next) {
        if (node->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
            result.addresses.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (node->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                      bytes.begin());
            result.addresses.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    if (result.addresses.empty()) result.err = "lookup " + name + ": no address";
    return result;
}

// The resolver channel that every lookup under way on one event loop shares. A channel costs
// tens of KiB (c-ares keeps fixed tables in it) and a socket per name server however little it
// is asked, so one per lookup would let each waiting request hold that much; shared, a lookup
// costs its query alone. The channel lives while a lookup needs it: when the last one has ended,
// it goes, and with it its sockets and whatever queries were given up.
//
// c-ares can't drop one query of a channel: a query given up stays until its name servers answer
// or its tries run out. So that given-up queries can't pile up behind a lookup that lasts, after
// kMaxAbandoned of them the queries still wanted move to a fresh channel and the old one goes
// with the rest. The same happens when the resolver configuration has changed, so that a change
// applies to the next lookup, as it did when every lookup read it anew.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    struct Query;

    // Told the result of its query once, unless it has given the query up first.
    class Owner {
    public:
        virtual void answered(LookupResult result) = 0;

    protected:
        ~Owner() = default;

    private:
        friend class Channel;
        Query* query_ = nullptr;  // while its query is under way
    };

    // One query; c-ares reports it exactly once (also when its channel goes), and the record
    // goes then.
    struct Query {
        std::string name;
        Owner* owner;      // null once given up, or moved to another channel
        Channel* channel;  // only looked at while there is an owner
    };

    // The channel of the executor's event loop, made when there is none; null with `err` set
    // when none can be made.
    static std::shared_ptr<Channel> of(const asio::any_io_executor& executor, std::string& err) {
        thread_local std::weak_ptr<Channel> current;
        thread_local const asio::execution_context* currentLoop = nullptr;
        const asio::execution_context* loop = &asio::query(executor, asio::execution::context);
        if (auto channel = current.lock(); channel && currentLoop == loop) return channel;
        auto channel = std::make_shared<Channel>(executor);
        if (!channel->open(err)) return nullptr;
        current = channel;
        currentLoop = loop;
        return channel;
    }

    explicit Channel(asio::any_io_executor executor) : executor_(executor), resends_(executor) {}

    ~Channel() {
        // Every query left was given up: each is reported once more and freed.
        if (ares_) ares_destroy(ares_);
        for (auto& [fd, socket] : sockets_) forget(*socket);
    }

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // A name in the hosts file may be answered before this returns.
    void start(const std::string& name, Owner& owner) {
        const auto self = shared_from_this();
        if (configStamp() != config_) restart();
        ask(name, owner);
        afterProcessing();
    }

    void abandon(Owner& owner) {
        if (!owner.query_) return;
        const auto self = shared_from_this();
        owner.query_->owner = nullptr;
        owner.query_ = nullptr;
        owners_.erase(&owner);
        if (++abandoned_ >= kMaxAbandoned && !owners_.empty()) restart();
    }

private:
    static constexpr std::size_t kMaxAbandoned = 256;
    static constexpr const char* kResolvConf = "/etc/resolv.conf";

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

    bool open(std::string& err) {
        if (!libraryReady()) {
            err = "resolver library unavailable";
            return false;
        }
        const std::string config = configStamp();
        ares_options options{};
        options.sock_state_cb = &Channel::onSocketState;
        options.sock_state_cb_data = this;
        if (const int status = ares_init_options(&ares_, &options, ARES_OPT_SOCK_STATE_CB);
            status != ARES_SUCCESS) {
            ares_ = nullptr;
            err = ares_strerror(status);
            return false;
        }
        config_ = config;
        return true;
    }

    // What tells one version of the resolver configuration from another.
    static std::string configStamp() {
        struct stat st {};
        if (::stat(kResolvConf, &st) != 0) return {};
        return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
               std::to_string(st.st_mtim.tv_nsec);
    }

    void ask(const std::string& name, Owner& owner) {
        auto* query = new Query{name, &owner, this};
        owner.query_ = query;
        owners_.insert(&owner);
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(ares_, query->name.c_str(), nullptr, &hints, &Channel::onResult, query);
    }

    // Moves the queries still wanted to a fresh channel and lets the old one go with the rest.
    // When no fresh channel can be made, the old one stays.
    void restart() {
        ares_channel old = ares_;
        std::string ignored;
        if (!open(ignored)) {
            ares_ = old;
            return;
        }
        abandoned_ = 0;
        const std::vector<Owner*> moving(owners_.begin(), owners_.end());
        for (Owner* owner : moving) {
            // Answered meanwhile, from the hosts file, by a query moved before it.
            if (!owners_.count(owner)) continue;
            const std::string name = owner->query_->name;
            owner->query_->owner = nullptr;
            ask(name, *owner);
        }
        ares_destroy(old);
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Channel*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    static void onResult(void* data, int status, int, ares_addrinfo* info) {
        const std::unique_ptr<Query> query(static_cast<Query*>(data));
        if (Owner* owner = query->owner) {
            owner->query_ = nullptr;
            query->channel->owners_.erase(owner);
            owner->answered(toResult(query->name, status, info));
        }
        if (info) ares_freeaddrinfo(info);
    }

    void socketState(ares_socket_t fd, bool readable, bool writable) {
        auto it = sockets_.find(fd);
        if (!readable && !writable) {
            // The channel is about to close it: the event loop lets go of it first.
            if (it != sockets_.end()) {
                forget(*it->second);
                sockets_.erase(it);
            }
            return;
        }
        if (it == sockets_.end()) {
            auto socket = std::make_shared<Socket>(executor_, fd);
            error_code ec;
            socket->descriptor.assign(fd, ec);
            // Unwatched, the socket only costs its lookups their limit.
            if (ec) return;
            it = sockets_.emplace(fd, std::move(socket)).first;
        }
        it->second->wantRead = readable;
        it->second->wantWrite = writable;
        watch(it->second);
    }

    // Released, never closed here: the channel closes it, and the number may already belong to
    // another descriptor by the time anything here looks at it again.
    static void forget(Socket& socket) {
        socket.open = false;
        socket.descriptor.release();
    }

    void watch(const std::shared_ptr<Socket>& socket) {
        if (socket->wantRead && !socket->readArmed) {
            socket->readArmed = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          [weak = weak_from_this(), socket](const error_code& ec) {
                                              socket->readArmed = false;
                                              auto self = weak.lock();
                                              if (ec || !self || !socket->open || !socket->wantRead)
                                                  return;
                                              self->process(socket->fd, ARES_SOCKET_BAD);
                                              if (socket->open) self->watch(socket);
                                          });
        }
        if (socket->wantWrite && !socket->writeArmed) {
            socket->writeArmed = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [weak = weak_from_this(), socket](const error_code& ec) {
                    socket->writeArmed = false;
                    auto self = weak.lock();
                    if (ec || !self || !socket->open || !socket->wantWrite) return;
                    self->process(ARES_SOCKET_BAD, socket->fd);
                    if (socket->open) self->watch(socket);
                });
        }
    }

    void process(ares_socket_t readable, ares_socket_t writable) {
        const auto self = shared_from_this();
        ares_process_fd(ares_, readable, writable);
        afterProcessing();
    }

    // Waits for the channel's next time-out as well as for its sockets.
    void afterProcessing() {
        timeval tv{};
        if (!ares_timeout(ares_, nullptr, &tv)) return;
        resends_.expires_after(std::chrono::seconds(tv.tv_sec) +
                               std::chrono::microseconds(tv.tv_usec));
        resends_.async_wait([weak = weak_from_this()](const error_code& ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            }
        });
    }

    asio::any_io_executor executor_;
    ares_channel ares_ = nullptr;
    std::string config_;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
    asio::steady_timer resends_;         // the channel's own time-outs
    std::unordered_set<Owner*> owners_;  // of the queries still wanted
    std::size_t abandoned_ = 0;
};

}  // namespace

struct Lookup::State final : Channel::Owner, std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor executor)
        : executor(executor),
          limit(executor),
          wake(executor, asio::steady_timer::time_point::max()) {}

    void answered(LookupResult answer) override {
        result = std::move(answer);
        finish({});
    }

    // Ends the lookup, with `err` unless empty; a query still under way is given up.
    void finish(std::string err) {
        if (done) return;
        done = true;
        if (!err.empty()) {
            result.addresses.clear();
            result.err = std::move(err);
        }
        if (channel) {
            channel->abandon(*this);
            channel.reset();
        }
        limit.cancel();
        wake.cancel();
    }

    asio::any_io_executor executor;
    asio::steady_timer limit;
    asio::steady_timer wake;  // cancelled when the result is there
    std::shared_ptr<Channel> channel;
    std::string name;
    bool done = false;
    LookupResult result;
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
    std::string err;
    state->channel = Channel::of(state->executor, err);
    if (!state->channel) {
        state->finish("lookup " + name + ": " + err);
        co_return state->result;
    }
    state->limit.expires_after(limit);
    state->limit.async_wait([weak = std::weak_ptr<State>(state)](const error_code& ec) {
        if (auto state = weak.lock(); state && !ec) {
            state->finish("lookup " + state->name + ": i/o timeout");
        }
    });
    // Kept by this frame: the answer may come, and the lookup let go of the channel, at once.
    const auto channel = state->channel;
    channel->start(name, *state);
    while (!state->done) {
        co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(state->result);
}

}  // namespace orvo::netio
