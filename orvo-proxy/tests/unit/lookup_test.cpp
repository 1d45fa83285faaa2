// Name lookups in-process against a silent stand-in name server on loopback: how many lookups a
// resolver holds under way, wanted or given up, and that another resolver's go on meanwhile.
#include "netio/lookup.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "harness.hpp"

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

private:
    std::string path_;
};

// A lookup running in the background, and its result once it has one.
struct Running {
    std::unique_ptr<Lookup> lookup;
    std::shared_ptr<std::optional<LookupResult>> result;
};

Running start(asio::any_io_executor ex, std::shared_ptr<Resolver> resolver,
              const std::string& name) {
    Running running{std::make_unique<Lookup>(ex, std::move(resolver)),
                    std::make_shared<std::optional<LookupResult>>()};
    asio::co_spawn(
        ex, running.lookup->run(name, std::chrono::hours(1)),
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

}  // namespace
}  // namespace orvo::netio
