// Weak pointers for one thread: the owner keeps a WeakPtrFactory (as its last member) and hands
// out WeakPtrs; once the factory is destroyed or InvalidateWeakPtrs() is called, every WeakPtr
// reads as null. Use and invalidate them on one thread.
//
//   class Controller { WeakPtrFactory<Controller> weak_factory_{this}; };
//   WeakPtr<Controller> weak = weak_factory_.GetWeakPtr();
//   if (Controller* c = weak.get()) c->Send(...);
#ifndef KIT_BASE_WEAK_PTR_H_
#define KIT_BASE_WEAK_PTR_H_

#include <atomic>

#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

namespace weak_ptr_internal {
struct Flag {
    std::atomic<bool> valid{true};
};
}  // namespace weak_ptr_internal

template <typename T>
class WeakPtrFactory;

template <typename T>
class WeakPtr {
public:
    WeakPtr() = default;
    WeakPtr(std::nullptr_t) {}  // NOLINT: implicit like a raw pointer

    T* get() const { return flag_ && flag_->valid.load(std::memory_order_acquire) ? ptr_ : nullptr; }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

private:
    friend class WeakPtrFactory<T>;
    using FlagRef = scoped_refptr<FinalRefCountedObject<weak_ptr_internal::Flag>>;
    WeakPtr(FlagRef flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}

    FlagRef flag_;
    T* ptr_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
public:
    explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
    WeakPtrFactory(const WeakPtrFactory&) = delete;
    WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
    ~WeakPtrFactory() { InvalidateWeakPtrs(); }

    WeakPtr<T> GetWeakPtr() {
        if (!flag_) flag_ = make_ref_counted<weak_ptr_internal::Flag>();
        return WeakPtr<T>(flag_, ptr_);
    }
    // Nulls every WeakPtr handed out so far; later ones are valid again.
    void InvalidateWeakPtrs() {
        if (flag_) flag_->valid.store(false, std::memory_order_release);
        flag_ = nullptr;
    }
    bool HasWeakPtrs() const { return flag_ && !flag_->HasOneRef(); }

private:
    typename WeakPtr<T>::FlagRef flag_;
    T* const ptr_;
};

}  // namespace webrtc

#endif  // KIT_BASE_WEAK_PTR_H_
