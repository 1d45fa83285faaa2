// A named OS thread with one owner. SpawnJoinable starts it; Finalize() or the destructor joins.
//
//   PlatformThread reader = PlatformThread::SpawnJoinable([this] { Loop(); }, "ThreadedReader_2");
//   ...
//   reader.Finalize();   // waits for Loop() to return
//
// Linux keeps at most 15 bytes of a thread name; longer names are cut to fit.
#ifndef KIT_BASE_PLATFORM_THREAD_H_
#define KIT_BASE_PLATFORM_THREAD_H_

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace webrtc {

enum class ThreadPriority { kLow, kNormal, kHigh, kRealtime };

struct ThreadAttributes {
    ThreadPriority priority = ThreadPriority::kNormal;
    ThreadAttributes& SetPriority(ThreadPriority p) {
        priority = p;
        return *this;
    }
};

// The longest thread name the OS keeps, in bytes.
inline constexpr size_t kMaxThreadNameLength = 15;

// Names the calling thread, cut to kMaxThreadNameLength bytes (never inside a UTF-8 character).
// Returns the name that was set.
std::string SetCurrentThreadName(std::string_view name);
// The calling thread's name as the OS reports it.
std::string GetCurrentThreadName();

class PlatformThread {
public:
    PlatformThread() = default;
    PlatformThread(PlatformThread&& other) noexcept = default;
    PlatformThread& operator=(PlatformThread&& other) noexcept;
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;
    ~PlatformThread();

    // Starts `fn` on a new thread with the given name. A realtime priority is asked for and
    // silently kept at normal when the process may not raise it.
    static PlatformThread SpawnJoinable(std::function<void()> fn, std::string_view name,
                                        ThreadAttributes attributes = ThreadAttributes());

    // True when there is no thread (default-constructed, moved from or finalized).
    bool empty() const { return !thread_.joinable(); }
    // Waits for the thread to end. Must not be called from the thread itself.
    void Finalize();

private:
    std::thread thread_;
};

}  // namespace webrtc

#endif  // KIT_BASE_PLATFORM_THREAD_H_
