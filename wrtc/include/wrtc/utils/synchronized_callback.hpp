// A slot for one function that any thread may set, clear or invoke. The slot's mutex is held
// only to copy, replace or destroy the function, never while it runs, so the function may set
// or clear its own slot. Exceptions from the function are logged, never passed on.
//
//   synchronized_callback<void(int)> on_state;
//   on_state = [](int state) { ... };
//   bool called = on_state(3);            // false when the slot is empty
//   synchronized_callback<int(bool)> ask;
//   std::optional<int> answer = ask(true);  // empty when unset or when the function threw
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace wrtc::utils {

namespace callback_internal {
void log_exception(const std::exception& e);
void log_unknown_exception();
}  // namespace callback_internal

template <typename Signature>
class synchronized_callback;

template <typename R, typename... Args>
class synchronized_callback<R(Args...)> {
public:
    using function_type = std::function<R(Args...)>;
    using result_type = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

    synchronized_callback() = default;
    synchronized_callback(const synchronized_callback&) = delete;
    synchronized_callback& operator=(const synchronized_callback&) = delete;

    ~synchronized_callback() {
        std::lock_guard<std::mutex> lock(mutex);
        function = nullptr;
    }

    // Stores `f` (an empty function clears the slot); the previous function is destroyed.
    synchronized_callback& operator=(function_type f) {
        function_type incoming = std::move(f);
        std::lock_guard<std::mutex> lock(mutex);
        function = std::move(incoming);
        return *this;
    }

    // Whether a function is stored; another thread may set or clear the slot right after.
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(function);
    }

    result_type operator()(Args... args) const {
        function_type copy;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = function;
        }
        if (!copy) return result_type{};
        try {
            if constexpr (std::is_void_v<R>) {
                copy(std::forward<Args>(args)...);
            } else {
                return result_type(copy(std::forward<Args>(args)...));
            }
        } catch (const std::exception& e) {
            callback_internal::log_exception(e);
        } catch (...) {
            callback_internal::log_unknown_exception();
        }
        if constexpr (std::is_void_v<R>) {
            return true;
        } else {
            return std::nullopt;
        }
    }

private:
    function_type function;
    mutable std::mutex mutex;
};

}  // namespace wrtc::utils
