#include "netio/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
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

// What tells one version of a resolver configuration from another.
std::string configStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
}

// How long a name server is given on the first try, and how often each is tried: the resolver
// configuration's `options timeout:n attempts:n`, read as the C library reads them (the last of
// each counts; at most 30 s and 5 tries; 5 s and 2 tries when it doesn't say). The resolver
// library reads the rest of the file itself, but not these.
struct Patience {
    int timeoutSeconds = 5;
    int tries = 2;
};

Patience readPatience(const std::string& path) {
    constexpr int kMaxTimeoutSeconds = 30;
    constexpr int kMaxTries = 5;
    Patience patience;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "options") continue;
        while (words >> word) {
            int* setting = nullptr;
            int most = 0;
            std::string_view value(word);
            if (value.substr(0, 8) == "timeout:") {
                setting = &patience.timeoutSeconds;
                most = kMaxTimeoutSeconds;
                value.remove_prefix(8);
            } else if (value.substr(0, 9) == "attempts:") {
                setting = &patience.tries;
                most = kMaxTries;
                value.remove_prefix(9);
            } else {
                continue;
            }
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end == value.data()) continue;
            *setting = std::clamp(n, 1, most);
        }
    }
    return patience;
}

// Each lookup asks for two addresses (IPv4 and IPv6), and every answer lands in its channel's
// socket. A channel carries at most this many lookups at once, wanted or given up, so that the
// answers to all of them fit in its socket's receive buffer even when they arrive together while
// the event loop is busy elsewhere (a change of name server re-asks every lookup still wanted at
// once); more lookups take more channels, and so more sockets.
constexpr std::size_t kLookupsPerChannel = 64;
// Asked of each channel's sockets; the kernel caps it at its own bound (net.core.rmem_max) and
// doubles it for its bookkeeping.
constexpr int kReceiveBuffer = 256 * 1024;

}  // namespace

// A resolver channel of one Resolver on one event loop. A channel costs tens of KiB (c-ares keeps
// fixed tables in it) and a socket per name server however little it is asked, so its lookups
// share it. It lives while a lookup still wanted needs it: when the last has ended, it goes, and
// with it its sockets and whatever lookups were given up in it.
//
// c-ares can't drop one query of a channel: a lookup given up stays until its name servers answer
// or its tries run out; its answer then goes to nobody. The channel's share of the resolver's
// lookups bounds what such lookups hold. Nothing wanted is ever asked again because of them.
class ResolverChannel : public std::enable_shared_from_this<ResolverChannel> {
public:
    struct Query;

    // Told the result of its lookup once, unless it has given the lookup up first.
    class Owner {
    public:
        virtual void answered(LookupResult result) = 0;

    protected:
        ~Owner() = default;

    private:
        friend class ResolverChannel;
        std::shared_ptr<ResolverChannel> channel_;  // while its lookup is under way
        Query* query_ = nullptr;
    };

    // One lookup; c-ares reports it exactly once (also when its channel goes), and the record
    // goes then.
    struct Query {
        std::string name;
        Owner* owner;  // null once given up, or moved to another channel
        ResolverChannel* channel;
    };

    // A channel of `resolver` on the executor's event loop with room for one more lookup, made
    // when it has none; null with `err` set when the resolver has as many lookups under way as
    // it may, or when no channel can be made.
    static std::shared_ptr<ResolverChannel> forLookup(const std::shared_ptr<Resolver>& resolver,
                                                      const asio::any_io_executor& executor,
                                                      std::string& err) {
        if (resolver->underWay_ >= Resolver::kMaxLookups) {
            err = "too many lookups under way";
            return nullptr;
        }
        const std::string config = configStamp(resolver->resolvConf_);
        followConfig(resolver->resolvConf_, config);
        const auto* loop = &asio::query(executor, asio::execution::context);
        for (ResolverChannel* channel : resolver->channels_) {
            if (channel->loop_ == loop && channel->config_ == config &&
                channel->underWay_ < kLookupsPerChannel) {
                if (auto shared = channel->weak_from_this().lock()) return shared;
            }
        }
        auto channel = std::make_shared<ResolverChannel>(executor, resolver);
        if (!channel->open(err)) return nullptr;
        return channel;
    }

    ResolverChannel(asio::any_io_executor executor, std::shared_ptr<Resolver> resolver)
        : executor_(executor),
          loop_(&asio::query(executor, asio::execution::context)),
          resolver_(std::move(resolver)),
          resends_(executor) {}

    ~ResolverChannel() {
        std::erase(resolver_->channels_, this);
        std::erase(onThisThread(), this);
        // Every lookup left was given up: each is reported once more and freed.
        if (ares_) ares_destroy(ares_);
        for (auto& [fd, socket] : sockets_) forget(*socket);
    }

    ResolverChannel(const ResolverChannel&) = delete;
    ResolverChannel& operator=(const ResolverChannel&) = delete;

    // A name in the hosts file may be answered before this returns.
    void start(const std::string& name, Owner& owner) {
        const auto self = shared_from_this();
        owner.channel_ = self;
        ask(name, owner);
        afterProcessing();
    }

    static void abandon(Owner& owner) {
        // Held until the lookup has left it: it may be the last one the channel was kept for.
        const auto channel = std::move(owner.channel_);
        if (!channel || !owner.query_) return;
        owner.query_->owner = nullptr;
        owner.query_ = nullptr;
        channel->owners_.erase(&owner);
    }

private:
    // The channels of every resolver on this thread's event loops.
    static std::vector<ResolverChannel*>& onThisThread() {
        thread_local std::vector<ResolverChannel*> channels;
        return channels;
    }

    // Once the resolver configuration in `path` has changed, the lookups still wanted move from
    // every channel made before, whichever resolver's it is, to a fresh one each, so that the
    // change applies to them as well; what was given up goes with the old channel. Each fresh
    // channel carries no more than the old one did, so the answers of the new name server arrive
    // spread over as many sockets as before.
    static void followConfig(const std::string& path, const std::string& config) {
        thread_local std::map<std::string, std::string> seen;
        if (auto [it, added] = seen.try_emplace(path, config); !added) {
            if (it->second == config) return;
            it->second = config;
        }
        std::vector<std::weak_ptr<ResolverChannel>> stale;
        for (ResolverChannel* channel : onThisThread()) {
            if (channel->resolver_->resolvConf_ == path && channel->config_ != config) {
                stale.push_back(channel->weak_from_this());
            }
        }
        for (const auto& weak : stale) {
            if (auto channel = weak.lock()) channel->moveWanted();
        }
    }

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
        const std::string& path = resolver_->resolvConf_;
        const std::string config = configStamp(path);
        const Patience patience = readPatience(path);
        std::string pathCopy = path;  // c-ares takes it as writable
        ares_options options{};
        options.sock_state_cb = &ResolverChannel::onSocketState;
        options.sock_state_cb_data = this;
        options.timeout = patience.timeoutSeconds * 1000;
        options.tries = patience.tries;
        options.socket_receive_buffer_size = kReceiveBuffer;
        options.resolvconf_path = pathCopy.data();
        const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                         ARES_OPT_SOCK_RCVBUF | ARES_OPT_RESOLVCONF;
        if (const int status = ares_init_options(&ares_, &options, mask); status != ARES_SUCCESS) {
            ares_ = nullptr;
            err = ares_strerror(status);
            return false;
        }
        config_ = config;
        resolver_->channels_.push_back(this);
        onThisThread().push_back(this);
        return true;
    }

    void ask(const std::string& name, Owner& owner) {
        auto* query = new Query{name, &owner, this};
        owner.query_ = query;
        owners_.insert(&owner);
        ++underWay_;
        ++resolver_->underWay_;
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(ares_, query->name.c_str(), nullptr, &hints, &ResolverChannel::onResult,
                         query);
    }

    // Asks the lookups still wanted again on a fresh channel, which then carries them, and lets
    // this one go with the rest. When no fresh channel can be made, they stay.
    void moveWanted() {
        const auto self = shared_from_this();
        auto fresh = std::make_shared<ResolverChannel>(executor_, resolver_);
        std::string ignored;
        if (!fresh->open(ignored)) return;
        const std::vector<Owner*> moving(owners_.begin(), owners_.end());
        for (Owner* owner : moving) {
            const std::string name = owner->query_->name;
            owner->query_->owner = nullptr;
            owners_.erase(owner);
            fresh->start(name, *owner);
        }
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<ResolverChannel*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    // Whoever reports a result holds the channel meanwhile, so the owner may let go of it here.
    static void onResult(void* data, int status, int, ares_addrinfo* info) {
        const std::unique_ptr<Query> query(static_cast<Query*>(data));
        ResolverChannel& channel = *query->channel;
        --channel.underWay_;
        --channel.resolver_->underWay_;
        if (Owner* owner = query->owner) {
            owner->query_ = nullptr;
            channel.owners_.erase(owner);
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
    const asio::execution_context* loop_;
    std::shared_ptr<Resolver> resolver_;
    ares_channel ares_ = nullptr;
    std::string config_;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
    // The channel's own time-outs, which c-ares counts on the steady clock.
    asio::steady_timer resends_;
    std::unordered_set<Owner*> owners_;  // of the lookups still wanted
    std::size_t underWay_ = 0;           // lookups asked here that c-ares has not reported
};

namespace {

std::shared_ptr<Resolver> loopResolver() {
    thread_local const auto resolver = std::make_shared<Resolver>();
    return resolver;
}

}  // namespace

struct Lookup::State final : ResolverChannel::Owner, std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, std::shared_ptr<Resolver> resolver)
        : executor(executor),
          resolver(std::move(resolver)),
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
        ResolverChannel::abandon(*this);
        limit.cancel();
        wake.cancel();
    }

    asio::any_io_executor executor;
    std::shared_ptr<Resolver> resolver;
    Timer limit;
    asio::steady_timer wake;  // cancelled when the result is there
    std::string name;
    bool done = false;
    LookupResult result;
};

Lookup::Lookup(asio::any_io_executor executor, std::shared_ptr<Resolver> resolver)
    : state_(std::make_shared<State>(executor, resolver ? std::move(resolver) : loopResolver())) {}

Lookup::~Lookup() {
    cancel();
}

void Lookup::cancel() {
    state_->finish("lookup " + state_->name + ": operation was canceled");
}

asio::awaitable<LookupResult> Lookup::run(std::string name, Clock::duration limit) {
    const auto state = state_;
    state->name = name;
    if (state->done) co_return state->result;
    if (name.empty() || name.find('\0') != std::string::npos) {
        state->finish("lookup " + name + ": invalid name");
        co_return state->result;
    }
    {
        std::string err;
        // Kept here while the lookup starts: the answer may come, and the lookup let go of the
        // channel, at once.
        const auto channel = ResolverChannel::forLookup(state->resolver, state->executor, err);
        if (!channel) {
            state->finish("lookup " + name + ": " + err);
            co_return state->result;
        }
        state->limit.expires_after(limit);
        state->limit.async_wait([weak = std::weak_ptr<State>(state)](const error_code& ec) {
            if (auto state = weak.lock(); state && !ec) {
                state->finish("lookup " + state->name + ": i/o timeout");
            }
        });
        channel->start(name, *state);
    }
    while (!state->done) {
        co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::move(state->result);
}

}  // namespace orvo::netio
