// Task throughput and cross-thread round trips of a kit thread, next to the same work on a
// Boost.Asio io_context run by one thread. run.sh prints the ratios.
#include <future>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kit/base/thread.h"

namespace {

constexpr int kTasksPerBatch = 1000;

// An io_context with one thread running it for the fixture's lifetime.
class AsioThread {
public:
    // Members are built in declaration order, so the guard already counts as outstanding work when
    // the thread enters run(). Without it, run() would return at once on an empty queue.
    AsioThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~AsioThread() {
        // Dropping the guard lets run() return once the queued tasks are done; the join would
        // otherwise wait forever.
        guard_.reset();
        thread_.join();
    }
    template <typename F>
    auto Call(F f) {
        std::promise<decltype(f())> done;
        auto result = done.get_future();
        // Capturing locals by reference works because result.get() keeps this frame alive until
        // the value is set. f must return a value, and calling this from the context's own thread
        // would deadlock.
        boost::asio::post(context_, [&] { done.set_value(f()); });
        return result.get();
    }
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

void BM_PostBatch_Kit(benchmark::State& state) {
    auto thread = webrtc::Thread::Create();
    thread->Start();
    int64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTasksPerBatch; ++i) thread->PostTask([&counter] { ++counter; });
        // Waiting for an empty task makes each iteration cover running the batch and not only
        // posting it. It also means the worker is done with counter before it is read below.
        thread->BlockingCall([] {});
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}

void BM_PostBatch_Asio(benchmark::State& state) {
    AsioThread thread;
    int64_t counter = 0;
    for (auto _ : state) {
        for (int i = 0; i < kTasksPerBatch; ++i) {
            boost::asio::post(thread.context(), [&counter] { ++counter; });
        }
        // Same barrier as in the kit benchmark; the 0 is there because Call needs a result to pass
        // on.
        thread.Call([] { return 0; });
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * kTasksPerBatch);
}

void BM_RoundTrip_Kit(benchmark::State& state) {
    auto thread = webrtc::Thread::Create();
    thread->Start();
    int value = 0;
    for (auto _ : state) value += thread->BlockingCall([] { return 1; });
    benchmark::DoNotOptimize(value);
    state.SetItemsProcessed(state.iterations());
}

void BM_RoundTrip_Asio(benchmark::State& state) {
    AsioThread thread;
    int value = 0;
    for (auto _ : state) value += thread.Call([] { return 1; });
    benchmark::DoNotOptimize(value);
    state.SetItemsProcessed(state.iterations());
}

// Rates use wall time, since the tasks run on another thread and the benchmark thread's own CPU
// time would miss them.
BENCHMARK(BM_PostBatch_Kit)->UseRealTime();
BENCHMARK(BM_PostBatch_Asio)->UseRealTime();
BENCHMARK(BM_RoundTrip_Kit)->UseRealTime();
BENCHMARK(BM_RoundTrip_Asio)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
