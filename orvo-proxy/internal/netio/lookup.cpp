#include "netio/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "netio/descriptors.hpp"
#include "netio/dial_order.hpp"
#include "netio/dns_answer.hpp"

namespace orvo::netio {

namespace asio = boost::asio;
using asio::ip::address;
using boost::system::error_code;

namespace {

// The characters of the numeric IPv4 forms: decimal, octal and hexadecimal parts.
constexpr std::string_view kNumericV4Chars = "0123456789abcdefABCDEFxX.";

bool libraryReady() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

}  // namespace

std::optional<address> numericHost(const std::string& host) {
    error_code ec;
    auto parsed = asio::ip::make_address(host, ec);
    if (!ec) return parsed;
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

// The two families a lookup asks for, as the index of their slots.
constexpr int kV4 = 0;
constexpr int kV6 = 1;
constexpr std::array<Family, 2> kFamily = {Family::v4, Family::v6};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// `name` without a last dot, in lower case.
std::string plainName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return lowered(name);
}

// Names that never go to a name server: "localhost" and its subdomains always mean this machine,
// and .onion names are not in the DNS.
bool isLocalhost(const std::string& name) {
    const std::string plain = plainName(name);
    return plain == "localhost" || endsWith(plain, ".localhost");
}

bool isOnion(const std::string& name) {
    const std::string plain = plainName(name);
    return plain == "onion" || endsWith(plain, ".onion");
}

// --- The hosts file ---

// The addresses that the hosts file gives `name`, in its order, at most kMaxAddressesPerFamily of
// each family.
std::vector<address> fromHostsFile(const std::string& name) {
    std::vector<address> found;
    std::array<std::size_t, 2> taken{};
    std::ifstream file("/etc/hosts");
    std::string line;
    while (std::getline(file, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string first, alias;
        if (!(words >> first)) continue;
        error_code ec;
        const auto at = asio::ip::make_address(first, ec);
        if (ec) continue;
        while (words >> alias) {
            if (alias.size() != name.size() || lowered(alias) != lowered(name)) continue;
            const int family = at.is_v4() ? kV4 : kV6;
            if (taken[family] < kMaxAddressesPerFamily) {
                ++taken[family];
                found.push_back(at);
            }
            break;
        }
    }
    return found;
}

// --- The resolver configuration ---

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

struct Config {
    std::string stamp;
    Patience patience;
    // Where names are looked for, in order: 'f' the hosts file, 'b' the name servers (what the
    // system's name service configuration says, as the resolver library reads it).
    std::string lookups = "fb";
};

// The resolver library's reading of the configuration at `path`: a channel is made for it and
// let go at once, before it has opened anything.
std::string readLookups(const std::string& path) {
    std::string pathCopy = path;  // c-ares takes it as writable
    ares_options options{};
    options.resolvconf_path = pathCopy.data();
    ares_channel channel = nullptr;
    std::string lookups = "fb";
    if (!libraryReady() || ares_init_options(&channel, &options, ARES_OPT_RESOLVCONF) != 0) {
        return lookups;
    }
    ares_options saved{};
    int mask = 0;
    if (ares_save_options(channel, &saved, &mask) == ARES_SUCCESS) {
        if ((mask & ARES_OPT_LOOKUPS) && saved.lookups && *saved.lookups) lookups = saved.lookups;
        ares_destroy_options(&saved);
    }
    ares_destroy(channel);
    return lookups;
}

// The configuration at `path` as it is now, read again only when it has changed.
const Config& currentConfig(const std::string& path) {
    thread_local std::map<std::string, Config> known;
    const std::string stamp = configStamp(path);
    auto [it, added] = known.try_emplace(path);
    if (added || it->second.stamp != stamp) {
        it->second.stamp = stamp;
        it->second.patience = readPatience(path);
        it->second.lookups = readLookups(path);
    }
    return it->second;
}

// Each lookup asks for two addresses (IPv4 and IPv6), and every answer lands in its channel's
// socket for the name server. A channel carries at most this many lookups at once, wanted or
// given up, so that the answers to all of them fit in that socket's receive buffer even when they
// arrive together while the event loop is busy elsewhere (a change of name server re-asks every
// lookup still wanted at once); more lookups take more channels, and so more sockets.
constexpr std::size_t kLookupsPerChannel = 64;
// Asked of each channel's datagram sockets; the kernel caps it at its own bound (net.core.rmem_max)
// and doubles it for its bookkeeping.
constexpr int kReceiveBuffer = 256 * 1024;

// The sockets of resolver channels, made here so that each counts in the descriptor budget: a
// socket that the budget has no room for is refused, and c-ares then fails the query at once.
ares_socket_t openSocket(int domain, int type, int protocol, void*) {
    if (!takeLookupDescriptor()) {
        errno = EMFILE;
        return ARES_SOCKET_BAD;
    }
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        const int error = errno;
        returnLookupDescriptor();
        errno = error;
        return ARES_SOCKET_BAD;
    }
    if (type == SOCK_DGRAM) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    } else {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

int closeSocket(ares_socket_t fd, void*) {
    returnLookupDescriptor();
    return ::close(fd);
}

int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t size, void*) {
    return ::connect(fd, to, size);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromSize, void*) {
    return ::recvfrom(fd, buffer, size, flags, from, fromSize);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* pieces, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

constexpr ares_socket_functions kSocketFunctions = {&openSocket, &closeSocket, &connectSocket,
                                                    &receiveFrom, &sendVector};

}  // namespace

class ResolverPool;

// A resolver channel on one event loop, of the configuration at one path. A channel costs tens
// of KiB (c-ares keeps fixed tables in it) and a socket per name server however little it is
// asked, so the lookups of every resolver of that configuration on the loop share it, up to
// kLookupsPerChannel. It lives while a lookup still wanted needs it: when the last has ended, it
// goes, and with it its sockets and whatever lookups were given up in it.
//
// c-ares can't drop one query of a channel: a lookup given up stays until its name servers answer
// or its tries run out; its answer then goes to nobody. The channel's share of lookups and each
// resolver's cap bound what such lookups hold. Nothing wanted is ever asked again because of them.
class ResolverChannel : public std::enable_shared_from_this<ResolverChannel> {
public:
    struct Query;

    // Told each family's answer once, unless it has given the lookup up first.
    class Owner {
    public:
        // `status` is c-ares's; the addresses come with success, and may be none.
        virtual void answered(int family, int status, std::vector<address> addresses) = 0;
        // Whether the owner still waits for the family's answer.
        virtual bool wants(int family) const = 0;

    protected:
        ~Owner() = default;

    private:
        friend class ResolverChannel;
        std::shared_ptr<ResolverChannel> channel_;  // while its lookup is under way
        Query* query_ = nullptr;
    };

    // One family's search of a query, which c-ares reports exactly once (also when its channel
    // goes).
    struct Search {
        Query* query;
        int family;
    };

    // One lookup's searches in the channel; the record goes when c-ares has reported them all.
    struct Query {
        std::string name;
        Owner* owner;  // null once given up, or moved to another channel
        ResolverChannel* channel;
        std::shared_ptr<Resolver> resolver;
        std::array<Search, 2> searches{};
        int left = 0;  // searches not reported yet
    };

    ResolverChannel(asio::any_io_executor executor, std::shared_ptr<ResolverPool> pool);
    ~ResolverChannel();
    ResolverChannel(const ResolverChannel&) = delete;
    ResolverChannel& operator=(const ResolverChannel&) = delete;

    bool open(const Config& config, std::string& err);
    std::size_t underWay() const { return underWay_; }
    const std::string& config() const { return config_; }

    // Asks for the families that the owner wants, for `resolver`. An answer (a refusal, say) may
    // come before this returns.
    void start(std::shared_ptr<Resolver> resolver, const std::string& name, Owner& owner) {
        const auto self = shared_from_this();
        auto* query = new Query{name, &owner, this, std::move(resolver)};
        owner.channel_ = self;
        owner.query_ = query;
        owners_.insert(&owner);
        ++underWay_;
        ++query->resolver->underWay_;
        std::array<bool, 2> ask{owner.wants(kV4), owner.wants(kV6)};
        // Counted before either is asked, so that the record outlives an answer that comes at
        // once; not looked at after the last is asked, which may have been its end.
        query->left = ask[kV4] + ask[kV6];
        for (int family : {kV4, kV6}) {
            if (!ask[family]) continue;
            query->searches[family] = Search{query, family};
            ares_search(ares_, query->name.c_str(), kInternetClass, recordType(kFamily[family]),
                        &ResolverChannel::onSearch, &query->searches[family]);
        }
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

    // Asks the lookups still wanted again on channels of the configuration as it is now, and lets
    // this one go with the rest. Those that can't have a channel stay.
    void moveWanted();

private:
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

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<ResolverChannel*>(data)->socketState(fd, readable != 0, writable != 0);
    }

    // Whoever reports a result holds the channel meanwhile, so the owner may let go of it here.
    static void onSearch(void* data, int status, int, unsigned char* answer, int size) {
        const Search& search = *static_cast<Search*>(data);
        Query* query = search.query;
        ResolverChannel& channel = *query->channel;
        if (Owner* owner = query->owner) {
            std::vector<address> found;
            if (status == ARES_SUCCESS && answer && size > 0) {
                found = answerAddresses(std::span(answer, static_cast<std::size_t>(size)),
                                        kFamily[search.family], kMaxAddressesPerFamily);
            }
            owner->answered(search.family, status, std::move(found));
        }
        if (--query->left > 0) return;
        if (Owner* owner = query->owner) {
            owner->query_ = nullptr;
            channel.owners_.erase(owner);
        }
        --channel.underWay_;
        --query->resolver->underWay_;
        delete query;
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
    std::shared_ptr<ResolverPool> pool_;
    ares_channel ares_ = nullptr;
    std::string config_;
    std::map<ares_socket_t, std::shared_ptr<Socket>> sockets_;
    // The channel's own time-outs, which c-ares counts on the steady clock.
    asio::steady_timer resends_;
    std::unordered_set<Owner*> owners_;  // of the lookups still wanted
    std::size_t underWay_ = 0;           // lookups asked here that c-ares has not reported
};

// The resolver channels on one event loop of the configuration at one path, which every resolver
// of that configuration shares. It lives while it has channels, that is while lookups wait for
// name servers, and meanwhile looks at the configuration every kConfigCheckInterval: once it has
// changed, the lookups still wanted move from the channels made before to channels of the new
// one, whether or not new lookups come.
class ResolverPool : public std::enable_shared_from_this<ResolverPool> {
public:
    ResolverPool(asio::any_io_executor executor, std::string path)
        : executor_(executor),
          loop_(&asio::query(executor, asio::execution::context)),
          path_(std::move(path)),
          check_(executor) {
        onThisThread().push_back(this);
    }
    ~ResolverPool() { std::erase(onThisThread(), this); }
    ResolverPool(const ResolverPool&) = delete;
    ResolverPool& operator=(const ResolverPool&) = delete;

    static std::shared_ptr<ResolverPool> of(const asio::any_io_executor& executor,
                                            const std::string& path) {
        const auto* loop = &asio::query(executor, asio::execution::context);
        for (ResolverPool* pool : onThisThread()) {
            if (pool->loop_ == loop && pool->path_ == path) {
                if (auto shared = pool->weak_from_this().lock()) return shared;
            }
        }
        return std::make_shared<ResolverPool>(executor, path);
    }

    // A channel of the configuration as it is now with room for one more lookup, made when it
    // has none; null with `err` set when none can be made.
    std::shared_ptr<ResolverChannel> channelFor(std::string& err) {
        const Config& config = currentConfig(path_);
        for (ResolverChannel* channel : channels_) {
            if (channel->config() == config.stamp && channel->underWay() < kLookupsPerChannel) {
                if (auto shared = channel->weak_from_this().lock()) return shared;
            }
        }
        auto channel = std::make_shared<ResolverChannel>(executor_, shared_from_this());
        if (!channel->open(config, err)) return nullptr;
        return channel;
    }

    // Moves the lookups still wanted in channels of an older configuration; what was given up
    // goes with those channels. A fresh channel carries no more than an old one did, so the
    // answers of the new name server arrive spread over as many sockets as before.
    void followConfig() {
        const std::string stamp = configStamp(path_);
        std::vector<std::weak_ptr<ResolverChannel>> stale;
        for (ResolverChannel* channel : channels_) {
            if (channel->config() != stamp) stale.push_back(channel->weak_from_this());
        }
        for (const auto& weak : stale) {
            if (auto channel = weak.lock()) channel->moveWanted();
        }
    }

    const std::string& path() const { return path_; }

    void add(ResolverChannel* channel) {
        channels_.push_back(channel);
        if (!checking_) check();
    }
    void remove(ResolverChannel* channel) { std::erase(channels_, channel); }

private:
    static std::vector<ResolverPool*>& onThisThread() {
        thread_local std::vector<ResolverPool*> pools;
        return pools;
    }

    void check() {
        checking_ = true;
        check_.expires_after(kConfigCheckInterval);
        check_.async_wait([weak = weak_from_this()](const error_code& ec) {
            const auto self = weak.lock();
            if (!self || ec) return;
            self->checking_ = false;
            self->followConfig();
            if (!self->channels_.empty()) self->check();
        });
    }

    asio::any_io_executor executor_;
    const asio::execution_context* loop_;
    const std::string path_;
    std::vector<ResolverChannel*> channels_;  // open; each keeps the pool alive
    Timer check_;
    bool checking_ = false;
};

ResolverChannel::ResolverChannel(asio::any_io_executor executor, std::shared_ptr<ResolverPool> pool)
    : executor_(executor), pool_(std::move(pool)), resends_(executor) {}

ResolverChannel::~ResolverChannel() {
    pool_->remove(this);
    // Every lookup left was given up: each is reported once more and freed.
    if (ares_) ares_destroy(ares_);
    for (auto& [fd, socket] : sockets_) forget(*socket);
}

bool ResolverChannel::open(const Config& config, std::string& err) {
    if (!libraryReady()) {
        err = "resolver library unavailable";
        return false;
    }
    std::string path = pool_->path();  // c-ares takes it as writable
    ares_options options{};
    options.sock_state_cb = &ResolverChannel::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = config.patience.timeoutSeconds * 1000;
    options.tries = config.patience.tries;
    options.resolvconf_path = path.data();
    const int mask =
        ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF;
    if (const int status = ares_init_options(&ares_, &options, mask); status != ARES_SUCCESS) {
        ares_ = nullptr;
        err = ares_strerror(status);
        return false;
    }
    ares_set_socket_functions(ares_, &kSocketFunctions, nullptr);
    config_ = config.stamp;
    pool_->add(this);
    return true;
}

void ResolverChannel::moveWanted() {
    const auto self = shared_from_this();
    const std::vector<Owner*> moving(owners_.begin(), owners_.end());
    for (Owner* owner : moving) {
        std::string ignored;
        const auto fresh = pool_->channelFor(ignored);
        if (!fresh) return;
        Query* query = owner->query_;
        query->owner = nullptr;
        owners_.erase(owner);
        fresh->start(query->resolver, query->name, *owner);
    }
}

LookupSettings& lookupSettings() {
    static LookupSettings settings;
    return settings;
}

namespace {

std::shared_ptr<Resolver> loopResolver() {
    thread_local const auto resolver = std::make_shared<Resolver>();
    return resolver;
}

}  // namespace

// A lookup goes through the steps of the configuration's `lookups` in turn. At the name servers
// it waits for the answers of both families, until both have come, or one has brought addresses
// and the other has had its grace, or the limit is reached: what has come is used then.
struct Lookup::State final : ResolverChannel::Owner, std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, std::shared_ptr<Resolver> resolver)
        : executor(executor),
          resolver(std::move(resolver)),
          limit(executor),
          grace(executor),
          wake(executor, asio::steady_timer::time_point::max()) {}

    void answered(int family, int status, std::vector<address> addresses) override {
        if (done || !waiting[family]) return;
        waiting[family] = false;
        if (status == ARES_SUCCESS && !addresses.empty()) {
            found[family] = std::move(addresses);
        } else if (failure == ARES_SUCCESS) {
            failure = status == ARES_SUCCESS ? ARES_ENODATA : status;
        }
        if (!waiting[kV4] && !waiting[kV6]) {
            nameServersDone();
        } else if (hasAddresses() && !graceRunning) {
            graceRunning = true;
            grace.expires_after(lookupSettings().familyGrace);
            grace.async_wait([weak = weak_from_this()](const error_code& ec) {
                if (auto state = weak.lock(); state && !ec) state->nameServersDone();
            });
        }
    }

    bool wants(int family) const override { return !done && waiting[family]; }

    bool hasAddresses() const { return !found[kV4].empty() || !found[kV6].empty(); }

    // Asks the name servers; the lookup may have ended when this returns.
    void askNameServers() {
        if (resolver->underWay_ >= Resolver::kMaxLookups) {
            finish("too many lookups under way");
            return;
        }
        const auto pool = ResolverPool::of(executor, resolver->resolvConf_);
        pool->followConfig();
        std::string err;
        // Kept here while the lookup starts: the answer may come, and the lookup let go of the
        // channel, at once.
        const auto channel = pool->channelFor(err);
        if (!channel) {
            finish(err);
            return;
        }
        waiting = {true, true};
        asking = true;
        channel->start(resolver, name, *this);
    }

    // The name servers have said what they will say, or been given up on: the lookup succeeds
    // with the addresses that came, or goes on to its next step.
    void nameServersDone() {
        if (done || !asking) return;
        asking = false;
        waiting = {false, false};
        grace.cancel();
        ResolverChannel::abandon(*this);
        if (hasAddresses()) {
            std::vector<address> all = std::move(found[kV6]);
            all.insert(all.end(), found[kV4].begin(), found[kV4].end());
            succeed(std::move(all));
        } else {
            wake.cancel();
        }
    }

    void succeed(std::vector<address> addresses) {
        if (done) return;
        sortForDialing(addresses);
        result.addresses = std::move(addresses);
        end();
    }

    // Ends the lookup with `err`; a query still under way is given up.
    void finish(const std::string& err) {
        if (done) return;
        result.addresses.clear();
        result.err = "lookup " + name + ": " + err;
        end();
    }

    void end() {
        done = true;
        asking = false;
        ResolverChannel::abandon(*this);
        limit.cancel();
        grace.cancel();
        wake.cancel();
    }

    // The lookup's limit: what has come is used, else it fails.
    void timedOut() {
        if (asking && hasAddresses()) {
            nameServersDone();
        } else {
            finish("i/o timeout");
        }
    }

    std::string failureText() const {
        return ares_strerror(failure == ARES_SUCCESS ? ARES_ENOTFOUND : failure);
    }

    asio::any_io_executor executor;
    std::shared_ptr<Resolver> resolver;
    Timer limit;
    Timer grace;
    bool graceRunning = false;
    asio::steady_timer wake;  // cancelled when the name servers are done or the lookup has ended
    std::string name;
    bool done = false;
    bool asking = false;  // at the name servers
    std::array<bool, 2> waiting{};
    std::array<std::vector<address>, 2> found;
    int failure = ARES_SUCCESS;  // the first family's failure
    LookupResult result;
};

Lookup::Lookup(asio::any_io_executor executor, std::shared_ptr<Resolver> resolver)
    : state_(std::make_shared<State>(executor, resolver ? std::move(resolver) : loopResolver())) {}

Lookup::~Lookup() {
    cancel();
}

void Lookup::cancel() {
    state_->finish("operation was canceled");
}

asio::awaitable<LookupResult> Lookup::run(std::string name, Clock::duration limit) {
    const auto state = state_;
    state->name = name;
    if (state->done) co_return state->result;
    if (name.empty() || name.find('\0') != std::string::npos) {
        state->finish("invalid name");
        co_return state->result;
    }
    if (auto numeric = numericHost(name)) {
        state->succeed({*numeric});
        co_return state->result;
    }
    if (isOnion(name)) {
        state->finish(ares_strerror(ARES_ENOTFOUND));
        co_return state->result;
    }
    if (isLocalhost(name)) {
        // Never asked of a name server: this machine, by the hosts file or else its loopback.
        auto found = fromHostsFile(name);
        if (found.empty())
            found = {asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()};
        state->succeed(std::move(found));
        co_return state->result;
    }
    const std::string lookups = currentConfig(state->resolver->resolvConf_).lookups;
    state->limit.expires_after(limit);
    state->limit.async_wait([weak = std::weak_ptr<State>(state)](const error_code& ec) {
        if (auto state = weak.lock(); state && !ec) state->timedOut();
    });
    for (char step : lookups) {
        if (state->done) break;
        if (step == 'f') {
            if (auto found = fromHostsFile(name); !found.empty()) state->succeed(std::move(found));
        } else if (step == 'b') {
            state->askNameServers();
            while (!state->done && state->asking) {
                co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
    }
    if (!state->done) state->finish(state->failureText());
    co_return std::move(state->result);
}

}  // namespace orvo::netio
