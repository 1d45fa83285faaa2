// The one way the library owns a thread: a uniquely owned wrapper of a kit thread. Destroying it
// (or Stop) stops the kit thread and waits for it; tasks still queued are destroyed unrun.
//
//   auto worker = SafeThread::Create();
//   worker->SetName("srx-work");
//   worker->Start();
//   worker->PostTask([weak = weak_from_this()] { if (auto self = weak.lock()) self->Work(); });
//   int n = worker->BlockingCall([&] { return Count(); });   // inline when already on it
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "kit/base/socket_server.h"
#include "kit/base/thread.h"
#include "kit/base/time_delta.h"

namespace wrtc::utils {

class SafeThread {
public:
    static std::unique_ptr<SafeThread> Create();
    // With its own epoll socket server: for the network thread.
    static std::unique_ptr<SafeThread> CreateWithSocketServer();

    SafeThread(const SafeThread&) = delete;
    SafeThread& operator=(const SafeThread&) = delete;
    ~SafeThread();

    void Start() const;
    void Stop() const;
    void SetName(std::string_view name, const void* owner = nullptr) const;
    bool IsCurrent() const;
    webrtc::SocketServer* socketServer() const;
    // Lets this thread make blocking calls into `thread`.
    void AllowInvokesToThread(const SafeThread& thread) const;
    void AllowInvokesToThread(const SafeThread* thread) const { AllowInvokesToThread(*thread); }
    void PostTask(absl::AnyInvocable<void() &&> task) const;
    // Ordinary precision: the task runs once `delay` has passed on the kit clock.
    void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) const;

    // Runs `functor` on this thread and returns its result; directly when already on it.
    template <typename Functor>
    decltype(auto) BlockingCall(Functor&& functor) const {
        return thread_->BlockingCall(std::forward<Functor>(functor));
    }

    // The kit thread, for kit objects that take one (also its task-queue face).
    webrtc::Thread* thread() const { return thread_.get(); }

private:
    explicit SafeThread(std::unique_ptr<webrtc::Thread> thread);
    const std::unique_ptr<webrtc::Thread> thread_;
};

}  // namespace wrtc::utils
