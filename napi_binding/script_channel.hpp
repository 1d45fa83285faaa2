// Carries items from any native thread to the script thread without making the raising thread
// wait: a bounded queue (bounded_queue.hpp) plus a thread-safe function of the host that only
// wakes the script thread, which then delivers what is queued.
//
//   auto channel = ScriptChannel<Event>::create(env, "srx_callback", limits,
//       [](Napi::Env env, Event& e) { return proceed(env, napi_call_function(env, ...)); },
//       [](Napi::Env env, DropReport dropped) { ...; return true; },
//       [](napi_env env) { /* free what the deliveries used */ });
//   channel->post(std::move(event), bytes);   // any thread; never blocks
//   channel->discard_if(unwanted);  // script thread: what is queued and no longer wanted goes
//   channel->release();            // what is queued is still delivered, then the host frees it
//
// The thread-safe function holds no script value: what a delivery calls, it looks up at
// delivery time. A script function held from native code would be a root the garbage collector
// cannot see past, keeping alive everything the function refers to.
//
// One batch per turn of the event loop: a wake-up delivers what was queued when it began, and
// stops early once its handlers have run for kTurnBudget. What is left, or was raised meanwhile,
// waits for a wake-up on the next turn (next_turn.hpp, the loop's own timer, which no script can
// replace), so the host runs its due timers, its I/O and the settlement of promises between two
// batches however slow a handler is. (Waking the thread-safe function again from inside a
// delivery would make the host run it again at once, up to a thousand times in one turn.) A script
// that cannot keep up loses the oldest items to the queue's bound; the drops are reported once when
// they begin and once, counted, when the script has caught up.
//
// A delivery that throws (a handler, a console method) is an uncaught exception of the host,
// reported with its stack as any uncaught exception is ('uncaughtException' listeners see it; a
// worker ends with it). What was thrown is passed on as it is, never looked into: any value may
// be thrown, a Proxy whose traps throw too (script_exception.hpp). The item that threw is not
// delivered again; the items behind it are delivered on the next turn, if the host goes on.
//
// Teardown: the host closes every thread-safe function of an environment when it tears the
// environment down and frees it after calling its finalizer. The finalizer, like release,
// clears the handle under the channel's lock, so no thread ever queues to a freed function;
// items posted afterwards are dropped.
#pragma once

#include <napi.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "bounded_queue.hpp"
#include "env_going.hpp"
#include "module_data.hpp"
#include "script_exception.hpp"

namespace sonorix::support {

// How long one wake-up may run handlers before the event loop gets its turn back.
inline constexpr std::chrono::milliseconds kTurnBudget{10};

template <class T>
class ScriptChannel : public std::enable_shared_from_this<ScriptChannel<T>> {
public:
    // Both give false when the environment is going (see env_going.hpp), and throw the binding
    // error for any other failure.
    using Deliver = std::function<bool(Napi::Env, T&)>;
    using ReportDrops = std::function<bool(Napi::Env, DropReport)>;
    // Runs once, on the script thread, when nothing will be delivered any more: when the host
    // lets go of the thread-safe function, or at once when it could not be made. Must not throw.
    using Closed = std::function<void(napi_env)>;

    // On the script thread. Gives null, with nothing made, when the environment is going; throws
    // the binding error when the host refuses otherwise. The thread-safe function never keeps
    // the event loop alive.
    static std::shared_ptr<ScriptChannel> create(Napi::Env env, const char* resource_name,
                                                 QueueLimits limits, Deliver deliver,
                                                 ReportDrops report_drops, Closed closed = {}) {
        // Until the host owns the holder, `closed` runs on any way out.
        struct CloseUnlessMade {
            Closed* closed;
            napi_env env;
            ~CloseUnlessMade() {
                if (closed != nullptr && *closed) (*closed)(env);
            }
        };
        auto channel = std::shared_ptr<ScriptChannel>(
            new ScriptChannel(limits, std::move(deliver), std::move(report_drops)));
        CloseUnlessMade guard{&closed, env};
        auto holder = std::make_unique<std::shared_ptr<ScriptChannel>>(channel);
        napi_value name;
        napi_threadsafe_function tsfn = nullptr;
        if (!proceed(env, napi_create_string_utf8(env, resource_name, NAPI_AUTO_LENGTH, &name)))
            return nullptr;
        if (!proceed(env,
                     napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1,
                                                     holder.get(), &ScriptChannel::finalize,
                                                     holder.get(), &ScriptChannel::call_js, &tsfn)))
            return nullptr;
        channel->closed_ = std::move(closed);
        guard.closed = nullptr;
        // From here on the host owns the holder and frees it through the finalizer.
        holder.release();
        channel->tsfn_ = tsfn;
        const napi_status status = napi_unref_threadsafe_function(env, tsfn);
        if (status != napi_ok) {
            channel->release();
            if (!proceed(env, status)) return nullptr;
        }
        return channel;
    }

    ScriptChannel(const ScriptChannel&) = delete;
    ScriptChannel& operator=(const ScriptChannel&) = delete;

    // Any thread. Refused, with `item` left as it was, once the channel was released or the
    // host finalized it.
    bool post(T&& item, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tsfn_ == nullptr || released_) return false;
        if (queue_.push(std::move(item), bytes)) wake_up();
        return true;
    }

    // On the script thread: takes back the queued items `unwanted` holds for. A batch runs on
    // this thread too and puts back what it leaves before it ends, so no item that is still to be
    // delivered escapes.
    template <class Predicate>
    void discard_if(Predicate unwanted) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.remove_if(unwanted);
    }

    // Any thread. Items already queued are still delivered; the host may free the thread-safe
    // function once they are.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        if (queue_.idle()) release_function();
    }

private:
    using Items = decltype(BoundedQueue<T>::Batch::items);

    ScriptChannel(QueueLimits limits, Deliver deliver, ReportDrops report_drops)
        : queue_(limits), deliver_(std::move(deliver)), report_drops_(std::move(report_drops)) {}

    // Under mutex_. A refusal means the host is closing the function: nothing more to do.
    void wake_up() {
        if (tsfn_ != nullptr) napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
    }

    // Under mutex_.
    void release_function() {
        if (tsfn_ == nullptr) return;
        napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
        tsfn_ = nullptr;
    }

    static void call_js(napi_env raw_env, napi_value, void* context, void*) {
        // Without an environment the host is emptying its queue at teardown: nothing to deliver.
        if (raw_env == nullptr) return;
        (*static_cast<std::shared_ptr<ScriptChannel>*>(context))->deliver_batch(Napi::Env(raw_env));
    }

    // One wake-up, on the script thread.
    void deliver_batch(Napi::Env env) {
        typename BoundedQueue<T>::Batch batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch = queue_.take();
        }
        const auto stop_at = std::chrono::steady_clock::now() + kTurnBudget;
        bool in_item = false;  // whether a failure belongs to the front item
        napi_value failure = nullptr;
        // A going environment takes no more deliveries: the rest is dropped with it.
        const bool alive = guarded(env, &failure, [&] {
            if (batch.dropped.count > 0 && !report_drops_(env, batch.dropped)) return false;
            while (!batch.items.empty()) {
                {
                    Napi::HandleScope scope(env);
                    in_item = true;
                    if (!deliver_(env, batch.items.front().first)) return false;
                }
                batch.items.pop_front();
                in_item = false;
                if (std::chrono::steady_clock::now() >= stop_at) break;
            }
            return true;
        });
        if (!alive) return;
        // The item that failed is not delivered again.
        if (in_item && !batch.items.empty()) batch.items.pop_front();
        napi_value later = nullptr;
        if (!end_batch(env, std::move(batch.items), &later)) return;
        // The report at the batch end may fail too; the first failure is the one told.
        if (failure == nullptr) failure = later;
        // Last, with the channel in order: the host may run script here, or end the process.
        if (failure != nullptr) napi_fatal_exception(env, failure);
    }

    // Puts back what the batch left and sees to the next wake-up. False when the environment is
    // going.
    bool end_batch(Napi::Env env, Items left, napi_value* failure) {
        typename BoundedQueue<T>::BatchEnd end;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.put_back(std::move(left));
            end = queue_.end_batch();
            if (!end.more_items && released_) release_function();
        }
        return guarded(env, failure, [&] {
            if (end.dropped.count > 0 && !report_drops_(env, end.dropped)) return false;
            return !end.more_items || wake_up_on_next_turn(env);
        });
    }

    // Runs `step` (which gives false when the environment is going) and keeps the script
    // exception it fails with in `failure`. False only when the environment is going.
    template <class Step>
    static bool guarded(Napi::Env env, napi_value* failure, Step step) {
        try {
            return step();
        } catch (const Napi::Error& error) {
            if (env_going(env)) return false;
            *failure = script_value(env, error);
        } catch (const std::exception& error) {
            if (env_going(env)) return false;
            *failure = Napi::Error::New(env, error.what()).Value();
        }
        return true;
    }

    // Wakes the thread-safe function on the next turn of the loop. Should the host refuse while
    // the environment lives, wakes it at once: a turn of the loop less, but nothing lost.
    bool wake_up_on_next_turn(Napi::Env env) {
        try {
            return call_on_next_turn(env, [weak = this->weak_from_this()] {
                if (const auto self = weak.lock()) {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->wake_up();
                }
            });
        } catch (const Napi::Error&) {
            if (env_going(env)) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            wake_up();
            return true;
        }
    }

    static void finalize(napi_env env, void* data, void*) {
        auto* holder = static_cast<std::shared_ptr<ScriptChannel>*>(data);
        {
            std::lock_guard<std::mutex> lock((*holder)->mutex_);
            (*holder)->tsfn_ = nullptr;
        }
        if ((*holder)->closed_) (*holder)->closed_(env);
        delete holder;
    }

    std::mutex mutex_;  // guards tsfn_, released_ and queue_
    napi_threadsafe_function tsfn_ = nullptr;
    bool released_ = false;  // no more posts; the function goes once the queue is idle
    BoundedQueue<T> queue_;
    const Deliver deliver_;
    const ReportDrops report_drops_;
    Closed closed_;  // set before the host may call the finalizer, read only there
};

}  // namespace sonorix::support
