// Paces a producer of media frames: after synchronize_time, each wait_next_frame sleeps until
// one more frame duration has passed on the steady clock. A producer that falls behind is never
// re-aligned: it gets its missed frames back to back, without sleeping, until it is on time.
//
//   class Reader : public Source, public SyncHelper { ... };   // SyncHelper(33'333'333ns)
//   synchronize_time();          // or a time point shared by all readers of a call
//   while (running) { wait_next_frame(); produce(); }
//   ...
//   running = false; interrupt(); join();   // a slow source stops without waiting for its frame
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

namespace wrtc::utils {

// Where SyncHelper reads the time and sleeps; tests pass a clock of their own.
class PacingClock {
public:
    virtual ~PacingClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Sleeps for `duration`, or less: it returns as soon as a stop is requested on `stop`.
    virtual void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const = 0;

    // The steady clock and a real sleep.
    static const PacingClock& steady();
};

class SyncHelper {
public:
    explicit SyncHelper(std::chrono::nanoseconds frame_time,
                        const PacingClock& clock = PacingClock::steady());

    // A positive time point becomes the next frame time; zero (the default) means now. Safe to
    // call from another thread while the producer paces: its next frame follows the new time.
    void synchronize_time(std::chrono::steady_clock::time_point time = {});
    void wait_next_frame();
    // For a producer that stops: a wait in progress returns at once, and so does every later
    // one. Safe from any thread; it cannot be undone.
    void interrupt();

private:
    using Duration = std::chrono::steady_clock::duration;

    const Duration frame_time;
    // The next frame time since the clock's epoch, shared with whoever re-aligns the producer.
    std::atomic<Duration::rep> next_frame_time{0};
    const PacingClock& clock;
    std::stop_source stop;
};

}  // namespace wrtc::utils
