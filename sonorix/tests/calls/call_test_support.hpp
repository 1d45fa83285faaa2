// What the tests of the call base and the core object share: a connection that reports its
// states the way a real one does, test calls of every kind, and recorders of events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <wrtc/interfaces/connection_state.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "instances/call_interface.hpp"
#include "instances/connection_info.hpp"
#include "instances/e2e_interface.hpp"
#include "media_test_support.hpp"

namespace sonorix::testing {

using media::testing::kDeadline;
using media::testing::Waitable;

// The message of the exception `operation` throws, checked to be of class E.
template <typename E>
std::string refusal(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("another exception: ") + e.what();
    }
    return "accepted";
}

// Reports on the signaling thread, as connections do: the state is stored, the listener is
// told (with whether a connect was reported before), and after the first connect the
// already-connected flag is set. Closing it is counted.
class ReportingConnection : public media::testing::FakeConnection,
                            public std::enable_shared_from_this<ReportingConnection> {
public:
    void report(wrtc::ConnectionState state) {
        signaling_thread().PostTask([weak = weak_from_this(), state] {
            if (const auto self = weak.lock()) {
                self->connectionState = state;
                self->notify_connection_change(state, self->alreadyConnected.load());
                if (state == wrtc::ConnectionState::Connected) {
                    self->alreadyConnected = true;
                }
            }
        });
    }
    // What a group connection does when it moves from stream mode to RTC mode.
    void forget_connected() { alreadyConnected = false; }

    void close() override {
        ++closes;
        FakeConnection::close();
    }

    std::atomic<int> closes{0};
};

// Of another class than ReportingConnection, for the connection guard.
class OtherConnection : public ReportingConnection {};

// A call of a chosen kind. The test opens its connections: `attach` makes one the main
// connection, `observe` starts the state machine on one, and every connection observed is closed
// by stop(), as a call closes its own.
class TestCall : public instances::CallInterface {
public:
    explicit TestCall(wrtc::utils::SafeThread& updateThread, Type type = Type::GROUP)
        : CallInterface(updateThread), callType(type) {}

    Type type() const override { return callType; }

    void stop() override {
        ++stops;
        std::vector<std::shared_ptr<NetworkInterface>> observed;
        {
            std::lock_guard lock(mutex);
            observed.swap(connections);
        }
        CallInterface::stop();
        for (const auto& connection : observed) {
            connection->close();
        }
    }

    void attach(std::shared_ptr<NetworkInterface> connection) {
        set_connection(std::move(connection));
    }
    void observe(const std::shared_ptr<NetworkInterface>& connection,
                 ConnectionInfo::Kind kind = ConnectionInfo::Kind::NORMAL) {
        {
            std::lock_guard lock(mutex);
            connections.push_back(connection);
        }
        set_connection_observer(connection, kind);
    }
    // Raise the call's own events, as its connections and signaling would.
    void raise_connection_change(ConnectionInfo info) { connectionChangeCallback(info); }
    void raise_remote_source(RemoteSource source) { remoteSourceCallback(source); }

    std::shared_ptr<media::StreamManager> manager() const { return stream_manager(); }
    void take_stream_manager(std::shared_ptr<media::StreamManager> manager) {
        set_stream_manager(std::move(manager));
    }

    std::atomic<int> stops{0};

private:
    const Type callType;
    std::mutex mutex;
    std::vector<std::shared_ptr<NetworkInterface>> connections;
};

// A call with an emoji fingerprint, as private and conference calls have.
class TestE2ECall : public TestCall, public instances::E2EInterface {
public:
    explicit TestE2ECall(wrtc::utils::SafeThread& updateThread, Type kind = Type::P2P)
        : TestCall(updateThread, kind) {}

    void on_update_emojis(const std::function<void(std::string)>& callback) override {
        emojisCallback = callback;
    }
    std::string get_fingerprint_emojis() const override { return "\xF0\x9F\x90\xB1"; }

    void raise_emojis(std::string emojis) { emojisCallback(std::move(emojis)); }

    // With raiseOnStop, raises an emoji event on its way out and lets the update thread deliver
    // it, as a session timer may while the call stops.
    void stop() override {
        if (raiseOnStop) {
            raise_emojis("stopping");
            updateThread.BlockingCall([] {});
        }
        TestCall::stop();
    }

    std::atomic<bool> raiseOnStop{false};

private:
    wrtc::utils::synchronized_callback<void(std::string)> emojisCallback;
};

// What arrives through a listener, with the thread it arrived on.
template <typename Event>
class Recorder : public Waitable {
public:
    struct Entry {
        Event event;
        std::thread::id thread;
    };

    std::function<void(Event)> listener() {
        return [this](Event event) { add(std::move(event)); };
    }
    void add(Event event) {
        update([&] { entries_.push_back({std::move(event), std::this_thread::get_id()}); });
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        std::vector<Event> result;
        for (const auto& entry : entries_) {
            result.push_back(entry.event);
        }
        return result;
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool wait_for(size_t count) const {
        return wait([&] { return entries_.size() >= count; });
    }

private:
    std::vector<Entry> entries_;
};

// Holds a thread in a task until released, so that what is posted behind it waits.
class Gate {
public:
    explicit Gate(const wrtc::utils::SafeThread& thread) : state(std::make_shared<State>()) {
        thread.PostTask([state = state] {
            std::unique_lock lock(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, kDeadline, [&] { return state->open; });
        });
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, kDeadline, [&] { return state->entered; });
    }
    ~Gate() { release(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void release() {
        std::lock_guard lock(state->mutex);
        state->open = true;
        state->changed.notify_all();
    }

private:
    // Shared with the held task, which may wake after the gate is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> state;
};

}  // namespace sonorix::testing
