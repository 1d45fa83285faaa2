#include "next_turn.hpp"

#include <string>
#include <utility>

#include "env_going.hpp"

namespace sonorix::support {

std::shared_ptr<NextTurn> NextTurn::create(napi_env env) {
    uv_loop_t* loop = nullptr;
    if (!proceed(env, napi_get_uv_event_loop(env, &loop))) return nullptr;
    std::shared_ptr<NextTurn> next_turn(new NextTurn());
    if (const int error = uv_timer_init(loop, &next_turn->timer_); error != 0)
        throw Napi::Error::New(env, std::string("uv_timer_init: ") + uv_strerror(error));
    next_turn->timer_.data = next_turn.get();
    next_turn->self_ = next_turn;
    napi_async_cleanup_hook_handle hook;
    const napi_status status =
        napi_add_async_cleanup_hook(env, &NextTurn::close, next_turn.get(), &hook);
    if (status != napi_ok) {
        // Nothing would close the timer before the loop is closed: close it now.
        close(nullptr, next_turn.get());
        if (!proceed(env, status)) return nullptr;
    }
    return next_turn;
}

bool NextTurn::schedule(std::function<void()> step) {
    if (closing_) return false;
    // A timer due now fires on the loop's next pass through its timers, after the I/O of this
    // turn, and keeps the loop from blocking in its poll meanwhile.
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&timer_)) &&
        uv_timer_start(&timer_, &NextTurn::on_timer, 0, 0) != 0)
        return false;
    steps_.push_back(std::move(step));
    return true;
}

void NextTurn::on_timer(uv_timer_t* timer) {
    auto* self = static_cast<NextTurn*>(timer->data);
    for (const auto& step : std::exchange(self->steps_, {})) step();
}

void NextTurn::close(napi_async_cleanup_hook_handle hook, void* data) {
    auto* self = static_cast<NextTurn*>(data);
    self->closing_ = true;
    self->hook_ = hook;
    self->steps_.clear();
    uv_close(reinterpret_cast<uv_handle_t*>(&self->timer_), [](uv_handle_t* handle) {
        auto* closed = static_cast<NextTurn*>(handle->data);
        // The last use of the timer: the host may close the loop once the hook is removed.
        const std::shared_ptr<NextTurn> last = std::move(closed->self_);
        if (closed->hook_ != nullptr) napi_remove_async_cleanup_hook(closed->hook_);
    });
}

}  // namespace sonorix::support
