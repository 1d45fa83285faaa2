// Intrusive reference counting. A class that is shared by reference count derives from
// RefCountInterface (or is wrapped by make_ref_counted) and is held through scoped_refptr.
//
//   class Holder : public RefCountInterface { ... };
//   scoped_refptr<Holder> h = make_ref_counted<Holder>(args...);   // count 1
//   scoped_refptr<Holder> h2 = h;                                   // count 2
#ifndef KIT_BASE_REF_COUNT_H_
#define KIT_BASE_REF_COUNT_H_

#include <atomic>
#include <type_traits>
#include <utility>

#include "kit/base/scoped_refptr.h"

namespace webrtc {

enum class RefCountReleaseStatus { kDroppedLastRef, kOtherRefsRemained };

class RefCountInterface {
public:
    virtual void AddRef() const = 0;
    virtual RefCountReleaseStatus Release() const = 0;

protected:
    virtual ~RefCountInterface() = default;
};

// The atomic counter used by the wrappers below.
class RefCounter {
public:
    explicit RefCounter(int initial) : count_(initial) {}
    void IncRef() { count_.fetch_add(1, std::memory_order_relaxed); }
    // Acquire-release so that the deleting thread sees every write made through other refs.
    RefCountReleaseStatus DecRef() {
        return count_.fetch_sub(1, std::memory_order_acq_rel) == 1
                   ? RefCountReleaseStatus::kDroppedLastRef
                   : RefCountReleaseStatus::kOtherRefsRemained;
    }
    bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

private:
    std::atomic<int> count_;
};

// Adds the reference count to T, which derives from RefCountInterface; deleted at zero.
template <class T>
class RefCountedObject : public T {
public:
    template <class... Args>
    explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}
    RefCountedObject(const RefCountedObject&) = delete;
    RefCountedObject& operator=(const RefCountedObject&) = delete;

    void AddRef() const override { ref_count_.IncRef(); }
    RefCountReleaseStatus Release() const override {
        const auto status = ref_count_.DecRef();
        if (status == RefCountReleaseStatus::kDroppedLastRef) delete this;
        return status;
    }
    bool HasOneRef() const { return ref_count_.HasOneRef(); }

protected:
    ~RefCountedObject() override = default;

private:
    mutable RefCounter ref_count_{0};
};

// Adds a reference count to a T that has none of its own (no virtual functions needed).
template <class T>
class FinalRefCountedObject final : public T {
public:
    template <class... Args>
    explicit FinalRefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}
    FinalRefCountedObject(const FinalRefCountedObject&) = delete;
    FinalRefCountedObject& operator=(const FinalRefCountedObject&) = delete;

    void AddRef() const { ref_count_.IncRef(); }
    RefCountReleaseStatus Release() const {
        const auto status = ref_count_.DecRef();
        if (status == RefCountReleaseStatus::kDroppedLastRef) delete this;
        return status;
    }
    bool HasOneRef() const { return ref_count_.HasOneRef(); }

private:
    ~FinalRefCountedObject() = default;
    mutable RefCounter ref_count_{0};
};

// A base for classes that count their own references without virtual functions.
template <class T>
class RefCountedNonVirtual {
public:
    RefCountedNonVirtual() = default;
    RefCountedNonVirtual(const RefCountedNonVirtual&) = delete;
    RefCountedNonVirtual& operator=(const RefCountedNonVirtual&) = delete;

    void AddRef() const { ref_count_.IncRef(); }
    RefCountReleaseStatus Release() const {
        const auto status = ref_count_.DecRef();
        if (status == RefCountReleaseStatus::kDroppedLastRef) delete static_cast<const T*>(this);
        return status;
    }
    bool HasOneRef() const { return ref_count_.HasOneRef(); }

protected:
    ~RefCountedNonVirtual() = default;

private:
    mutable RefCounter ref_count_{0};
};

namespace ref_count_internal {
template <class T>
concept HasRefCountMethods = requires(const T& t) {
    t.AddRef();
    t.Release();
};
}  // namespace ref_count_internal

// Creates a reference-counted T: wrapped in RefCountedObject when T derives from
// RefCountInterface, taken as is when T counts its own references, otherwise wrapped in
// FinalRefCountedObject.
template <class T, class... Args>
auto make_ref_counted(Args&&... args) {
    if constexpr (std::is_base_of_v<RefCountInterface, T>) {
        return scoped_refptr<T>(new RefCountedObject<T>(std::forward<Args>(args)...));
    } else if constexpr (ref_count_internal::HasRefCountMethods<T>) {
        return scoped_refptr<T>(new T(std::forward<Args>(args)...));
    } else {
        return scoped_refptr<FinalRefCountedObject<T>>(
            new FinalRefCountedObject<T>(std::forward<Args>(args)...));
    }
}

}  // namespace webrtc

#endif  // KIT_BASE_REF_COUNT_H_
