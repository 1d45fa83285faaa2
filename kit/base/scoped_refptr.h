// A smart pointer to an object with AddRef() and Release() (see ref_count.h): copies add a
// reference, destruction releases one.
#ifndef KIT_BASE_SCOPED_REFPTR_H_
#define KIT_BASE_SCOPED_REFPTR_H_

#include <cstddef>
#include <utility>

namespace webrtc {

// Holds one reference to the object behind `ptr_` whenever that pointer is not null. Construction
// from a raw pointer or a copy calls AddRef, moves take over the source's reference through
// release() and leave it null, and the destructor calls Release. Each assignment builds a
// temporary that holds the new reference and swaps it in, so the old reference is dropped last,
// when the temporary dies.
template <class T>
class scoped_refptr {
public:
    using element_type = T;

    scoped_refptr() = default;
    scoped_refptr(std::nullptr_t) {}  // NOLINT: implicit like a raw pointer
    explicit scoped_refptr(T* p) : ptr_(p) {
        if (ptr_) ptr_->AddRef();
    }
    scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.ptr_) {}
    // Accepts a pointer to another type when U* converts to T*, such as derived to base. It
    // delegates to the raw-pointer constructor, which takes a reference of its own.
    template <class U>
    scoped_refptr(const scoped_refptr<U>& other) : scoped_refptr(other.get()) {}  // NOLINT
    // The count is not touched: the reference that `other` held now belongs to this pointer.
    scoped_refptr(scoped_refptr&& other) noexcept : ptr_(other.release()) {}
    template <class U>
    scoped_refptr(scoped_refptr<U>&& other) noexcept : ptr_(other.release()) {}  // NOLINT

    ~scoped_refptr() {
        if (ptr_) ptr_->Release();
    }

    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T& operator*() const { return *ptr_; }
    T* operator->() const { return ptr_; }

    // Gives up the reference without releasing it; the caller now owns that reference.
    T* release() {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

    scoped_refptr& operator=(T* p) {
        // The temporary adds its reference before the old one is released, so assigning the
        // pointer already held is harmless: a count of 1 goes to 2 and back to 1.
        scoped_refptr(p).swap(*this);
        return *this;
    }
    scoped_refptr& operator=(std::nullptr_t) {
        scoped_refptr().swap(*this);
        return *this;
    }
    scoped_refptr& operator=(const scoped_refptr& other) {
        scoped_refptr(other).swap(*this);
        return *this;
    }
    template <class U>
    scoped_refptr& operator=(const scoped_refptr<U>& other) {
        scoped_refptr(other).swap(*this);
        return *this;
    }
    scoped_refptr& operator=(scoped_refptr&& other) noexcept {
        // Moving a pointer onto itself keeps the object: the temporary takes the reference,
        // leaving this null, and the swap puts it back.
        scoped_refptr(std::move(other)).swap(*this);
        return *this;
    }
    template <class U>
    scoped_refptr& operator=(scoped_refptr<U>&& other) noexcept {
        scoped_refptr(std::move(other)).swap(*this);
        return *this;
    }

    void swap(scoped_refptr& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    T* ptr_ = nullptr;
};

// Comparisons look at the addresses only, never at the objects, and leave the counts alone.
template <class T, class U>
bool operator==(const scoped_refptr<T>& a, const scoped_refptr<U>& b) {
    return a.get() == b.get();
}
template <class T>
bool operator==(const scoped_refptr<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <class T, class U>
bool operator==(const scoped_refptr<T>& a, const U* b) {
    return a.get() == b;
}
template <class T, class U>
bool operator<(const scoped_refptr<T>& a, const scoped_refptr<U>& b) {
    return a.get() < b.get();
}

}  // namespace webrtc

#endif  // KIT_BASE_SCOPED_REFPTR_H_
