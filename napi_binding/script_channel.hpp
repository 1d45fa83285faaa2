// Carries items from any native thread to the script thread without making the raising thread
// wait: a bounded queue (bounded_queue.hpp) plus a thread-safe function of the host that only
// wakes the script thread, which then delivers everything queued.
//
//   auto channel = ScriptChannel<Event>::create(env, "srx_callback", limits,
//       [](Napi::Env env, Event& e) { return proceed(env, napi_call_function(env, ...)); },
//       [](Napi::Env env, uint64_t dropped) { ...; return true; },
//       [](napi_env env) { /* free what the deliveries used */ });
//   channel->post(std::move(event), bytes);   // any thread; never blocks
//   channel->release();            // lets the host free the thread-safe function
//
// The thread-safe function holds no script value: what a delivery calls, it looks up at
// delivery time. A script function held from native code would be a root the garbage collector
// cannot see past, keeping alive everything the function refers to.
//
// Teardown: the host closes every thread-safe function of an environment when it tears the
// environment down and frees it after calling its finalizer. The finalizer, like release,
// clears the handle under the channel's lock, so no thread ever queues to a freed function;
// items posted afterwards are dropped.
//
// A delivery that throws (a handler, a console method) ends that wake-up with an uncaught
// exception of the host; the items not yet delivered go back to the front of the queue and are
// delivered on the next wake-up.
#pragma once

#include <napi.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "bounded_queue.hpp"
#include "env_going.hpp"

namespace sonorix::support {

template <class T>
class ScriptChannel {
public:
    // Both give false when the environment is going (see env_going.hpp), and throw the binding
    // error for any other failure.
    using Deliver = std::function<bool(Napi::Env, T&)>;
    using ReportDrops = std::function<bool(Napi::Env, uint64_t)>;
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
        if (tsfn_ == nullptr) return false;
        if (queue_.push(std::move(item), bytes)) wake_up();
        return true;
    }

    // Any thread. Items already queued are still delivered.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tsfn_ == nullptr) return;
        napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
        tsfn_ = nullptr;
    }

private:
    ScriptChannel(QueueLimits limits, Deliver deliver, ReportDrops report_drops)
        : queue_(limits), deliver_(std::move(deliver)), report_drops_(std::move(report_drops)) {}

    // Under mutex_. A refusal means the host is closing the function: nothing more to do.
    void wake_up() { napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking); }

    static void call_js(napi_env raw_env, napi_value, void* context, void*) {
        // Without an environment the host is emptying its queue at teardown: nothing to deliver.
        if (raw_env == nullptr) return;
        ScriptChannel& self = **static_cast<std::shared_ptr<ScriptChannel>*>(context);
        Napi::Env env(raw_env);
        typename BoundedQueue<T>::Batch batch;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            batch = self.queue_.take();
        }
        bool in_item = false;  // whether a failure belongs to the front item
        try {
            if (batch.dropped > 0 && !self.report_drops_(env, batch.dropped)) return;
            while (!batch.items.empty()) {
                Napi::HandleScope scope(env);
                in_item = true;
                // A going environment takes no more deliveries: the rest is dropped with it.
                if (!self.deliver_(env, batch.items.front().first)) return;
                batch.items.pop_front();
                in_item = false;
            }
        } catch (const Napi::Error& error) {
            if (env_going(env)) return;
            self.keep_undelivered(std::move(batch), in_item);
            raise_uncaught(env, error.Value());
        } catch (const std::exception& error) {
            if (env_going(env)) return;
            self.keep_undelivered(std::move(batch), in_item);
            raise_uncaught(env, error.what());
        }
    }

    // Leaves the error pending for the host to report as uncaught. Nothing may escape into the
    // host, which may be tearing the environment down and refuse even that.
    static void raise_uncaught(napi_env env, napi_value error) {
        if (error != nullptr) napi_throw(env, error);
    }
    static void raise_uncaught(napi_env env, const char* message) {
        napi_value text;
        napi_value error;
        if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
            napi_create_error(env, nullptr, text, &error) == napi_ok) {
            napi_throw(env, error);
        }
    }

    // Puts back what a failed delivery left, without the item that failed (it is not retried).
    void keep_undelivered(typename BoundedQueue<T>::Batch batch, bool drop_front) {
        if (drop_front && !batch.items.empty()) batch.items.pop_front();
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.put_back(std::move(batch.items)) && tsfn_ != nullptr) wake_up();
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

    std::mutex mutex_;  // guards tsfn_ and queue_
    napi_threadsafe_function tsfn_ = nullptr;
    BoundedQueue<T> queue_;
    const Deliver deliver_;
    const ReportDrops report_drops_;
    Closed closed_;  // set before the host may call the finalizer, read only there
};

}  // namespace sonorix::support
