// Runs native steps on the script thread at the next turn of an environment's event loop, once
// the host has run its due timers and I/O, from a libuv timer of the module's own. Nothing a
// script does to its globals (setImmediate replaced by a test framework's fake clock before the
// module was loaded, say) changes when the steps run.
//
//   auto next_turn = NextTurn::create(env);   // when the module is loaded
//   next_turn->schedule([weak] { if (auto self = weak.lock()) self->wake_up(); });
//
// A step runs outside any call of the script: it must not call script code or throw. While a
// step waits, the event loop stays alive for that turn. At environment teardown the timer is
// closed; steps still waiting are dropped and later ones refused. Script thread only.
#pragma once

#include <napi.h>
#include <uv.h>

#include <functional>
#include <memory>
#include <vector>

namespace sonorix::support {

class NextTurn {
public:
    // Null when the environment is going; throws the binding error when the host refuses
    // otherwise.
    static std::shared_ptr<NextTurn> create(napi_env env);

    NextTurn(const NextTurn&) = delete;
    NextTurn& operator=(const NextTurn&) = delete;

    // False, with nothing kept, once the environment is being torn down.
    [[nodiscard]] bool schedule(std::function<void()> step);

private:
    NextTurn() = default;

    static void on_timer(uv_timer_t* timer);
    // The host's asynchronous clean-up hook: closes the timer and ends the hook once the loop is
    // done with it, before the loop itself is closed.
    static void close(napi_async_cleanup_hook_handle hook, void* data);

    uv_timer_t timer_{};
    bool closing_ = false;
    napi_async_cleanup_hook_handle hook_ = nullptr;  // set once the host began the clean-up
    std::vector<std::function<void()>> steps_;
    // Keeps this alive while the timer is open, whoever else lets go.
    std::shared_ptr<NextTurn> self_;
};

}  // namespace sonorix::support
