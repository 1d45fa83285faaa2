/*
 * Owns a WebRTC thread and forwards calls to it. The methods are const because they act on the
 * thread behind the pointer, not on the wrapper, so holders of a const reference can still post
 * work.
 */
#include <wrtc/utils/safe_thread.hpp>

namespace wrtc::utils {

SafeThread::SafeThread(std::unique_ptr<webrtc::Thread> thread) : thread_(std::move(thread)) {}

SafeThread::~SafeThread() = default;  // the kit thread stops and is joined as it goes

// The thread is created but not running; Start() must follow before posted tasks execute.
std::unique_ptr<SafeThread> SafeThread::Create() {
    return std::unique_ptr<SafeThread>(new SafeThread(webrtc::Thread::Create()));
}

// Like Create(), but the thread can also wait on sockets, as network work needs.
std::unique_ptr<SafeThread> SafeThread::CreateWithSocketServer() {
    return std::unique_ptr<SafeThread>(new SafeThread(webrtc::Thread::CreateWithSocketServer()));
}

void SafeThread::Start() const { thread_->Start(); }

void SafeThread::Stop() const { thread_->Stop(); }

void SafeThread::SetName(std::string_view name, const void* owner) const {
    thread_->SetName(name, owner);
}

bool SafeThread::IsCurrent() const { return thread_->IsCurrent(); }

webrtc::SocketServer* SafeThread::socketServer() const { return thread_->socketserver(); }

// One-way: it permits blocking calls from this thread to the given one, not back.
void SafeThread::AllowInvokesToThread(const SafeThread& thread) const {
    thread_->AllowInvokesToThread(thread.thread_.get());
}

void SafeThread::PostTask(absl::AnyInvocable<void() &&> task) const {
    thread_->PostTask(std::move(task));
}

void SafeThread::PostDelayedTask(absl::AnyInvocable<void() &&> task,
                                 webrtc::TimeDelta delay) const {
    thread_->PostDelayedTask(std::move(task), delay);
}

}  // namespace wrtc::utils
