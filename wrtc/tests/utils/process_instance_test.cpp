/*
 * Tests a holder that makes its object on demand: get_or_create runs the given maker only while
 * nothing is held and returns a raw pointer to the held object, and reset destroys that object.
 * The serial given to each Service shows which maker produced it.
 */
#include <wrtc/utils/process_instance.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wrtc::utils {
namespace {

struct Service {
    explicit Service(int serial) : serial(serial) {}
    int serial;
};

TEST(ProcessInstance, ConcurrentCallersShareOneInstance) {
    ProcessInstance<Service> instance;
    std::atomic<int> made{0};
    // The threads spin on this flag so that their calls start close together. Without it the first
    // thread could be done before the last one exists, and the race would go untested.
    std::atomic<bool> go{false};
    std::vector<Service*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = instance.get_or_create([&] { return std::make_unique<Service>(++made); });
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.load(), 1);
    for (Service* service : seen) {
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service, seen[0]);
    }
}

TEST(ProcessInstance, FailedMakeLeavesNothingAndTheNextCallRetries) {
    ProcessInstance<Service> instance;
    EXPECT_THROW(instance.get_or_create([]() -> std::unique_ptr<Service> {
        throw std::runtime_error("thread could not start");
    }),
                 std::runtime_error);
    Service* made = instance.get_or_create([] { return std::make_unique<Service>(2); });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->serial, 2);
    // The maker for serial 3 must not run: an object is already held, so the same pointer comes
    // back.
    EXPECT_EQ(instance.get_or_create([] { return std::make_unique<Service>(3); }), made);
}

TEST(ProcessInstance, ResetDestroysAndTheNextCallMakesAnew) {
    ProcessInstance<Service> instance;
    instance.get_or_create([] { return std::make_unique<Service>(1); });
    instance.reset();
    EXPECT_EQ(instance.get_or_create([] { return std::make_unique<Service>(2); })->serial, 2);
}

}  // namespace
}  // namespace wrtc::utils
