// Name lookups in-process against stand-in name servers on loopback: how many lookups a resolver
// holds under way, wanted or given up, and that another resolver's go on meanwhile; what a
// lookup's sockets take of the descriptor budget; a family that is never answered; a change of
// name server while lookups wait; answers of thousands of addresses.
#include "netio/lookup.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "harness.hpp"
#include "netio/descriptors.hpp"

namespace orvo::netio {
namespace {

using namespace orvo::testing;
using udp = asio::ip::udp;
using boost::system::error_code;

// A name server that takes every query and never answers; it records the names asked for.
class SilentNameServer {
public:
    SilentNameServer(asio::any_io_executor ex, const std::string& address)
        : socket_(ex, udp::endpoint(asio::ip::make_address_v4(address), 53)) {
        receive();
    }

    bool asked(const std::string& name) const { return names_.count(name) != 0; }
    std::size_t count() const { return names_.size(); }

private:
    void receive() {
        socket_.async_receive(asio::buffer(packet_), [this](error_code ec, std::size_t n) {
            if (ec) return;
            std::string name;
            for (std::size_t i = 12; i < n && packet_[i] != 0 && i + 1 + packet_[i] <= n;
                 i += packet_[i] + 1) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(&packet_[i + 1]), packet_[i]);
            }
            names_.insert(name);
            receive();
        });
    }

    udp::socket socket_;
    std::array<uint8_t, 512> packet_{};
    std::set<std::string> names_;
};

// Record types of questions and answers.
constexpr int kA = 1;
constexpr int kAAAA = 28;

struct Record {
    int type;
    std::vector<uint8_t> data;
};

// A name server on loopback, over UDP and TCP, on a thread of its own (so that what it does costs
// the test's event loop, where the lookups run, nothing). `answer` gets each question's name and
// record type and returns the records to answer with (a reply without any when empty), or
// nothing to stay silent. Over UDP a reply with records is sent truncated when `udpTruncates`,
// so that the resolver asks again over TCP. It counts the questions of each name and type.
class StandInNameServer {
public:
    using Answer = std::function<std::optional<std::vector<Record>>(const std::string&, int)>;

    StandInNameServer(const std::string& address, Answer answer, bool udpTruncates = false)
        : answer_(std::move(answer)),
          truncates_(udpTruncates),
          udp_(io_, udp::endpoint(asio::ip::make_address_v4(address), 53)),
          tcp_(io_, tcp::endpoint(asio::ip::make_address_v4(address), 53)) {
        receive();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StandInNameServer() {
        io_.stop();
        thread_.join();
    }

    std::size_t asked(const std::string& name, int type) const {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find({name, type});
        return it == counts_.end() ? 0 : it->second;
    }

private:
    // The reply to `query`, or nothing.
    std::optional<std::vector<uint8_t>> reply(const uint8_t* query, std::size_t size, bool udp) {
        std::string name;
        std::size_t i = 12;
        for (; i < size && query[i] != 0 && i + 1 + query[i] <= size; i += query[i] + 1u) {
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&query[i + 1]), query[i]);
        }
        if (i + 5 > size) return std::nullopt;
        const int type = (query[i + 1] << 8) | query[i + 2];
        {
            std::lock_guard lock(mutex_);
            ++counts_[{name, type}];
        }
        const auto records = answer_(name, type);
        if (!records) return std::nullopt;
        const bool truncated = udp && truncates_ && !records->empty();
        const std::size_t count = truncated ? 0 : records->size();
        // Id, then a reply to a recursive query with recursion available; one question.
        std::vector<uint8_t> out = {query[0],
                                    query[1],
                                    static_cast<uint8_t>(truncated ? 0x83 : 0x81),
                                    0x80,
                                    0,
                                    1,
                                    static_cast<uint8_t>(count >> 8),
                                    static_cast<uint8_t>(count),
                                    0,
                                    0,
                                    0,
                                    0};
        out.insert(out.end(), query + 12, query + i + 5);
        for (std::size_t r = 0; r < count; ++r) {
            const auto& record = (*records)[r];
            const std::size_t length = record.data.size();
            // The question's name, the type, class IN, TTL 0, the data.
            const uint8_t head[] = {0xc0,
                                    0x0c,
                                    static_cast<uint8_t>(record.type >> 8),
                                    static_cast<uint8_t>(record.type),
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length)};
            out.insert(out.end(), std::begin(head), std::end(head));
            out.insert(out.end(), record.data.begin(), record.data.end());
        }
        return out;
    }

    void receive() {
        udp_.async_receive_from(asio::buffer(packet_), from_, [this](error_code ec, std::size_t n) {
            if (ec) return;
            if (auto out = reply(packet_.data(), n, true)) {
                error_code ignored;
                udp_.send_to(asio::buffer(*out), from_, 0, ignored);
            }
            receive();
        });
    }

    awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await tcp_.async_accept(as_tuple(use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Every question on the connection, each with its two-byte length, as the resolver sends them.
    awaitable<void> serve(tcp::socket socket) {
        for (;;) {
            uint8_t length[2];
            auto [ec, n] =
                co_await asio::async_read(socket, asio::buffer(length), as_tuple(use_awaitable));
            if (ec) co_return;
            std::vector<uint8_t> query((length[0] << 8) | length[1]);
            std::tie(ec, n) =
                co_await asio::async_read(socket, asio::buffer(query), as_tuple(use_awaitable));
            if (ec) co_return;
            auto out = reply(query.data(), query.size(), false);
            if (!out) continue;
            const uint8_t size[] = {static_cast<uint8_t>(out->size() >> 8),
                                    static_cast<uint8_t>(out->size())};
            out->insert(out->begin(), std::begin(size), std::end(size));
            std::tie(ec, n) =
                co_await asio::async_write(socket, asio::buffer(*out), as_tuple(use_awaitable));
            if (ec) co_return;
        }
    }

    Answer answer_;
    const bool truncates_;
    asio::io_context io_;
    udp::socket udp_;
    tcp::acceptor tcp_;
    std::array<uint8_t, 512> packet_{};
    udp::endpoint from_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, std::size_t> counts_;
};

Record v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {kA, {a, b, c, d}};
}

Record v6(uint16_t last) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = 0x20;
    bytes[1] = 0x01;
    bytes[2] = 0x0d;
    bytes[3] = 0xb8;
    bytes[14] = static_cast<uint8_t>(last >> 8);
    bytes[15] = static_cast<uint8_t>(last);
    return {kAAAA, bytes};
}

// A resolver configuration in a file of its own, removed with it.
class ResolvConf {
public:
    explicit ResolvConf(const std::string& text) {
        char name[] = "/tmp/orvo-resolv-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
        std::ofstream(path_) << text;
    }
    ~ResolvConf() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    // Another configuration in its place, as an editor saves a file: a new file moved over it.
    void replace(const std::string& text) {
        const std::string fresh = path_ + ".new";
        std::ofstream(fresh) << text;
        std::rename(fresh.c_str(), path_.c_str());
    }

private:
    std::string path_;
};

// A lookup running in the background, and its result once it has one.
struct Running {
    std::unique_ptr<Lookup> lookup;
    std::shared_ptr<std::optional<LookupResult>> result;
};

Running start(asio::any_io_executor ex, std::shared_ptr<Resolver> resolver, const std::string& name,
              Clock::duration limit = kLimit) {
    Running running{std::make_unique<Lookup>(ex, std::move(resolver)),
                    std::make_shared<std::optional<LookupResult>>()};
    asio::co_spawn(
        ex, running.lookup->run(name, limit),
        [result = running.result](std::exception_ptr, LookupResult r) { *result = std::move(r); });
    return running;
}

// Whether `probe` comes true within a few seconds.
awaitable<bool> eventually(std::function<bool()> probe) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !probe(); ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(use_awaitable);
    }
    co_return probe();
}

TEST(Resolver, HoldsAtMostItsCapOfLookupsWantedOrGivenUp) {
    const std::string address = "127.0.0.59";
    const ResolvConf conf("nameserver " + address + "\noptions timeout:30 attempts:1\n");
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        SilentNameServer dns(ex, address);
        const auto ours = std::make_shared<Resolver>(conf.path());
        const auto other = std::make_shared<Resolver>(conf.path());
        const auto refused = [](const Running& r, const std::string& name) {
            return r.result->has_value() &&
                   (*r.result)->err == "lookup " + name + ": too many lookups under way";
        };

        // In batches that the name server's socket takes in whole.
        std::vector<Running> held;
        while (held.size() < Resolver::kMaxLookups) {
            for (int i = 0; i < 64; ++i) {
                held.push_back(start(ex, ours, "n" + std::to_string(held.size()) + ".test"));
            }
            EXPECT_TRUE(co_await eventually([&] { return dns.count() == held.size(); }))
                << dns.count() << " of " << held.size();
        }
        // One more fails at once, without being asked.
        const auto over = start(ex, ours, "over.test");
        EXPECT_TRUE(co_await eventually([&] { return refused(over, "over.test"); }));
        // Another resolver's lookups are not held back.
        const auto elsewhere = start(ex, other, "elsewhere.test");
        EXPECT_TRUE(co_await eventually([&] { return dns.asked("elsewhere.test"); }));

        // Given up while their channels still carry wanted lookups, they are still under way.
        for (std::size_t i = 0; i < held.size(); i += 2) held[i].lookup->cancel();
        const auto stillOver = start(ex, ours, "still-over.test");
        EXPECT_TRUE(co_await eventually([&] { return refused(stillOver, "still-over.test"); }));
        // Once nothing wanted is left in them, the channels go, and what was given up with them.
        for (std::size_t i = 1; i < held.size(); i += 2) held[i].lookup->cancel();
        const auto again = start(ex, ours, "again.test");
        EXPECT_TRUE(co_await eventually([&] { return dns.asked("again.test"); }));
        EXPECT_FALSE(again.result->has_value());
        EXPECT_FALSE(dns.asked("over.test") || dns.asked("still-over.test"));
        again.lookup->cancel();
        elsewhere.lookup->cancel();
    });
}

// The addresses of a result, in no particular order (the order depends on the machine's routes).
std::set<std::string> addressesOf(const Running& r) {
    std::set<std::string> out;
    if (r.result->has_value()) {
        for (const auto& a : (*r.result)->addresses) out.insert(a.to_string());
    }
    return out;
}

// A little real time, in which the event loop reads what has arrived for it.
awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(use_awaitable);
}

TEST(Lookup, OnceOneFamilyHasAddressesTheOtherGetsAGraceAndThenWhatCameIsUsed) {
    const std::string address = "127.0.0.62";
    // The resolver's own time-out, on the real clock, is out of reach of the test.
    const ResolvConf conf("nameserver " + address + "\noptions timeout:30 attempts:1\n");
    using Records = std::optional<std::vector<Record>>;
    StandInNameServer dns(address, [](const std::string& name, int type) -> Records {
        const bool a = type == kA;
        if (name == "v4.test" || name == "limit.test")
            return a ? Records({v4(127, 0, 0, 7)}) : std::nullopt;
        if (name == "v6.test") return a ? std::nullopt : Records({v6(7)});
        if (name == "both.test") return Records({a ? v4(127, 0, 0, 8) : v6(8)});
        if (name == "nodata.test") return a ? Records(std::vector<Record>{}) : std::nullopt;
        return std::nullopt;
    });
    // A grace that only the test's moves of the clock reach, however slowly the test runs.
    const auto grace = kLimit;
    const auto usual = std::exchange(lookupSettings().familyGrace, grace);
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto resolver = std::make_shared<Resolver>(conf.path());
        const auto askedBoth = [&](const std::string& name) {
            return dns.asked(name, kA) == 1 && dns.asked(name, kAAAA) == 1;
        };
        // One family answered, the other never: what came is used once the grace has passed,
        // not before.
        for (const auto& [label, expected] :
             {std::pair<std::string, std::string>{"v4.test", "127.0.0.7"},
              {"v6.test", "2001:db8::7"}}) {
            const std::string name = label;
            const std::string want = expected;
            // Whose limit is out of reach: only the grace ends it.
            const auto lookup = start(ex, resolver, name, kNever);
            EXPECT_TRUE(co_await eventually([&] { return askedBoth(name); })) << name;
            co_await pause();
            co_await advance(grace / 2);
            EXPECT_FALSE(lookup.result->has_value()) << name << ": ended before its grace";
            EXPECT_TRUE(co_await advanceUntil([&] { return lookup.result->has_value(); }, grace))
                << name;
            EXPECT_EQ(lookup.result->value_or(LookupResult{}).err, "") << name;
            EXPECT_EQ(addressesOf(lookup), std::set<std::string>{want}) << name;
        }
        // Both answered: at once, with both.
        const auto both = start(ex, resolver, "both.test");
        EXPECT_TRUE(co_await eventually([&] { return both.result->has_value(); }));
        EXPECT_EQ(addressesOf(both), (std::set<std::string>{"127.0.0.8", "2001:db8::8"}));
        // A family answered without addresses starts no grace: the other is waited for.
        const auto nodata = start(ex, resolver, "nodata.test", kNever);
        EXPECT_TRUE(co_await eventually([&] { return askedBoth("nodata.test"); }));
        co_await pause();
        for (int i = 0; i < 3; ++i) co_await advance(grace);
        EXPECT_FALSE(nodata.result->has_value()) << "given up on a family while nothing had come";
        nodata.lookup->cancel();
        // The lookup's limit, reached first, uses what has come as well.
        const auto limited = start(ex, resolver, "limit.test", grace / 4);
        EXPECT_TRUE(co_await eventually([&] { return askedBoth("limit.test"); }));
        co_await pause();
        co_await advance(grace / 4);
        EXPECT_TRUE(co_await eventually([&] { return limited.result->has_value(); }));
        EXPECT_EQ(addressesOf(limited), std::set<std::string>{"127.0.0.7"});
    });
    lookupSettings().familyGrace = usual;
}

TEST(Lookup, LookupsWaitingMoveToANewNameServerWithoutANewLookup) {
    const std::string before = "127.0.0.63";
    const std::string after = "127.0.0.64";
    ResolvConf conf("nameserver " + before + "\noptions timeout:30 attempts:1\n");
    using Records = std::optional<std::vector<Record>>;
    StandInNameServer silent(before,
                             [](const std::string&, int) -> Records { return std::nullopt; });
    StandInNameServer answering(after, [](const std::string&, int type) -> Records {
        return type == kA ? Records({v4(127, 0, 0, 5)}) : Records(std::vector<Record>{});
    });
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto resolver = std::make_shared<Resolver>(conf.path());
        std::vector<Running> wanted;
        for (int i = 0; i < 5; ++i)
            wanted.push_back(start(ex, resolver, "w" + std::to_string(i) + ".test"));
        const auto givenUp = start(ex, resolver, "gone.test");
        const auto askedOf = [](const StandInNameServer& dns, const std::string& name) {
            return dns.asked(name, kA) + dns.asked(name, kAAAA);
        };
        EXPECT_TRUE(co_await eventually([&] {
            bool all = askedOf(silent, "gone.test") == 2;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                all = all && askedOf(silent, "w" + std::to_string(i) + ".test") == 2;
            }
            return all;
        }));
        givenUp.lookup->cancel();
        // No lookup comes after the change: the lookups waiting move by themselves, within the
        // interval at which the configuration is looked at.
        conf.replace("nameserver " + after + "\noptions timeout:30 attempts:1\n");
        EXPECT_TRUE(co_await advanceUntil(
            [&] {
                return std::all_of(wanted.begin(), wanted.end(),
                                   [](const Running& r) { return r.result->has_value(); });
            },
            kConfigCheckInterval));
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const std::string name = "w" + std::to_string(i) + ".test";
            EXPECT_EQ(wanted[i].result->value_or(LookupResult{}).err, "") << name;
            EXPECT_EQ(addressesOf(wanted[i]), std::set<std::string>{"127.0.0.5"}) << name;
            EXPECT_EQ(askedOf(answering, name), 2u) << name;
            EXPECT_EQ(askedOf(silent, name), 2u) << name;
        }
        // What was given up stays behind.
        EXPECT_EQ(askedOf(answering, "gone.test"), 0u);
    });
}

// CPU time that this thread has used.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(Lookup, AnAnswerOfThousandsOfAddressesCostsNoMoreThanAnAnswerOfOne) {
    const std::string address = "127.0.0.65";
    const ResolvConf conf("nameserver " + address + "\noptions timeout:30 attempts:1\n");
    // As many addresses as a reply over TCP holds: 4,000 IPv4 and 2,000 IPv6 ones.
    std::vector<Record> manyV4, manyV6;
    for (int i = 0; i < 4000; ++i)
        manyV4.push_back(v4(127, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)));
    for (int i = 0; i < 2000; ++i) manyV6.push_back(v6(static_cast<uint16_t>(i)));
    // Every reply with addresses comes over TCP, for the few as for the many.
    StandInNameServer dns(
        address,
        [&](const std::string& name, int type) -> std::optional<std::vector<Record>> {
            if (name == "many.test") return type == kA ? manyV4 : manyV6;
            return std::vector<Record>{type == kA ? v4(127, 1, 0, 0) : v6(0)};
        },
        true);
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto resolver = std::make_shared<Resolver>(conf.path());
        constexpr int kRounds = 20;
        std::map<std::string, std::chrono::nanoseconds> spent;
        std::map<std::string, std::set<std::string>> got;
        for (const std::string name : {"one.test", "many.test", "one.test", "many.test"}) {
            const auto before = threadTime();
            for (int i = 0; i < kRounds; ++i) {
                // Awaited as a dial awaits it: the thread does nothing else meanwhile.
                Lookup lookup(ex, resolver);
                const auto result = co_await lookup.run(name, kLimit);
                EXPECT_EQ(result.err, "") << name;
                got[name].clear();
                for (const auto& a : result.addresses) got[name].insert(a.to_string());
            }
            spent[name] += threadTime() - before;
        }
        // No more addresses taken than a dial can use: the first of each family.
        std::set<std::string> first;
        for (std::size_t i = 0; i < kMaxAddressesPerFamily; ++i) {
            first.insert(asio::ip::address_v4(0x7f010000u + static_cast<uint32_t>(i)).to_string());
            asio::ip::address_v6::bytes_type bytes{0x20, 0x01, 0x0d, 0xb8};
            bytes[15] = static_cast<uint8_t>(i);
            first.insert(asio::ip::address_v6(bytes).to_string());
        }
        EXPECT_EQ(got["many.test"], first);
        EXPECT_EQ(got["one.test"], (std::set<std::string>{"127.1.0.0", "2001:db8::"}));
        // The work of the broker's thread grows little with the answer's size.
        const double ratio = static_cast<double>(spent["many.test"].count()) /
                             static_cast<double>(spent["one.test"].count());
        EXPECT_LT(ratio, 8.0) << "many: " << spent["many.test"].count() / kRounds / 1000
                              << " us a lookup, one: " << spent["one.test"].count() / kRounds / 1000
                              << " us";
    });
}

TEST(Resolver, TheSocketsOfLookupsCountInTheDescriptorBudget) {
    const std::string address = "127.0.0.66";
    const std::string text = "nameserver " + address + "\noptions timeout:30 attempts:1\n";
    // Two configurations alike: their lookups share no channel, and so no socket.
    const ResolvConf confOne(text);
    const ResolvConf confTwo(text);
    StandInNameServer dns(
        address,
        [](const std::string&, int) -> std::optional<std::vector<Record>> { return std::nullopt; });
    runAsync([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto one = std::make_shared<Resolver>(confOne.path());
        const auto two = std::make_shared<Resolver>(confTwo.path());
        const auto asked = [&](const std::string& name) {
            return dns.asked(name, kA) == 1 && dns.asked(name, kAAAA) == 1;
        };
        EXPECT_EQ(lookupDescriptors(), 0u);
        const auto first = start(ex, one, "first.test");
        EXPECT_TRUE(co_await eventually([&] { return asked("first.test"); }));
        // One socket, for the one name server, which both families' questions share.
        EXPECT_EQ(lookupDescriptors(), 1u);

        // The rest of the budget, and the lookups' share of the reserve, taken.
        std::size_t taken = 0;
        for (std::size_t chunk = descriptorBudget(); chunk > 0; chunk /= 2) {
            while (takeDescriptors(chunk)) taken += chunk;
        }
        std::size_t share = 0;
        while (takeLookupDescriptor()) ++share;
        // A lookup that needs a socket of its own fails at once, unasked.
        const auto refused = start(ex, two, "refused.test");
        EXPECT_TRUE(co_await eventually([&] { return refused.result->has_value(); }));
        EXPECT_NE(refused.result->value_or(LookupResult{}).err, "");
        // One that the socket already open serves is asked.
        const auto sharing = start(ex, one, "sharing.test");
        EXPECT_TRUE(co_await eventually([&] { return asked("sharing.test"); }));
        EXPECT_FALSE(sharing.result->has_value());

        // With room again, a socket of its own.
        returnDescriptors(taken);
        for (std::size_t i = 0; i < share; ++i) returnLookupDescriptor();
        const auto again = start(ex, two, "again.test");
        EXPECT_TRUE(co_await eventually([&] { return asked("again.test"); }));
        EXPECT_EQ(lookupDescriptors(), 2u);
        EXPECT_EQ(dns.asked("refused.test", kA) + dns.asked("refused.test", kAAAA), 0u);
        for (const auto* r : {&first, &sharing, &again}) r->lookup->cancel();
        EXPECT_TRUE(co_await eventually([] { return lookupDescriptors() == 0; }));
    });
}

}  // namespace
}  // namespace orvo::netio
