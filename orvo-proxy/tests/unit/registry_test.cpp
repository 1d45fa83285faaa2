/*
 * Checks the Registry's contract from outside: bindings are stored under a view id, read back
 * singly through Get or together through Snapshot, and dropped by Remove. Each test builds its own
 * Registry, so no state passes between tests and their order is irrelevant. The last test shares
 * one instance between threads to exercise concurrent calls.
 */
#include "binding/registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvo::binding {
namespace {

// Fields are filled by position, so reordering them in Binding or UpstreamProxy would break this
// helper. Leaving out both credentials gives an upstream without authentication.
Binding makeBinding(const std::string& id, int64_t port, const std::string& user = "",
                    const std::string& password = "") {
    return Binding{id, port, UpstreamProxy{"socks5", "127.0.0.1", 1080, user, password}};
}

TEST(Registry, EmptySnapshotIsEmptyList) {
    Registry r;
    EXPECT_TRUE(r.Snapshot().empty());
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_FALSE(r.Get("nope").has_value());
}

TEST(Registry, UpsertReplacesAndGetReturnsCopy) {
    Registry r;
    r.Upsert(makeBinding("a", 1000));
    r.Upsert(makeBinding("a", 2000, "u", "p"));
    // Two upserts under "a" must leave one entry, holding the second port, 2000.
    ASSERT_EQ(r.Size(), 1u);
    auto got = r.Get("a");
    // Stops the test here if the lookup came back empty, since the lines below dereference the
    // optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->LocalPort, 2000);
    EXPECT_EQ(got->Upstream.Username, "u");
    // A copy: changing it leaves the stored binding alone.
    got->LocalPort = 1;
    EXPECT_EQ(r.Get("a")->LocalPort, 2000);
}

TEST(Registry, HasAuthFollowsEitherCredential) {
    // One non-empty credential is enough: an empty user with "secret" still expects HasAuth to be
    // true.
    struct Case {
        std::string user, password;
        bool hasAuth;
    } cases[] = {{"", "", false}, {"u", "", true}, {"", "secret", true}, {"u", "p", true}};
    for (const auto& c : cases) {
        Registry r;
        r.Upsert(makeBinding("v", 1, c.user, c.password));
        auto snap = r.Snapshot();
        ASSERT_EQ(snap.size(), 1u);
        EXPECT_EQ(snap[0].Upstream.HasAuth, c.hasAuth) << c.user << "/" << c.password;
        EXPECT_EQ(snap[0].Upstream.Protocol, "socks5");
        EXPECT_EQ(snap[0].Upstream.Host, "127.0.0.1");
        EXPECT_EQ(snap[0].Upstream.Port, 1080);
        EXPECT_EQ(snap[0].ViewID, "v");
        EXPECT_EQ(snap[0].LocalPort, 1);
    }
}

TEST(Registry, RemoveOfUnknownViewChangesNothing) {
    Registry r;
    r.Upsert(makeBinding("a", 1));
    r.Remove("b");
    EXPECT_EQ(r.Size(), 1u);
    r.Remove("a");
    EXPECT_EQ(r.Size(), 0u);
    EXPECT_FALSE(r.Get("a").has_value());
}

TEST(Registry, ReadersAndWritersOnManyThreads) {
    Registry r;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The registry is shared by reference, but t is copied because the loop keeps changing it
        // while threads run.
        threads.emplace_back([&r, t] {
            const std::string id = "view" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                r.Upsert(makeBinding(id, i));
                auto got = r.Get(id);
                // A fatal assertion in the lambda returns from that thread's function only; the
                // other threads carry on.
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(got->ViewID, id);
                (void)r.Snapshot();
            }
        });
    }
    // Joining first means the checks below see every write finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(r.Size(), static_cast<std::size_t>(kThreads));
    // Each thread writes only its own id, so its last round decides the port: 2000 rounds end at
    // 1999.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(r.Get("view" + std::to_string(t))->LocalPort, kRounds - 1);
}

}  // namespace
}  // namespace orvo::binding
