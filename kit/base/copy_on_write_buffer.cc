/*
 * Implements a byte buffer as a window, offset_ and size_, onto reference-counted storage that
 * several buffers may share. Methods that change bytes in place go through Unshare first, which
 * copies the window into new storage if others hold the old one or room is short. Assign and Clear
 * discard the contents, so they switch storage without copying the old bytes. Null storage_ goes
 * with an empty buffer, and Unshare's callers test for it beforehand.
 */
#include "kit/base/copy_on_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "kit/base/checks.h"

namespace webrtc {

// The source's window is zeroed along with its storage, since a size left over null storage would
// make it claim bytes it no longer has.
CopyOnWriteBuffer::CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      offset_(std::exchange(other.offset_, 0)),
      size_(std::exchange(other.size_, 0)) {}

CopyOnWriteBuffer& CopyOnWriteBuffer::operator=(CopyOnWriteBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size) : CopyOnWriteBuffer(size, size) {}

CopyOnWriteBuffer::CopyOnWriteBuffer(size_t size, size_t capacity) {
    if (capacity == 0 && size == 0) return;
    storage_ = make_ref_counted<Storage>(std::max(size, capacity));
    storage_->bytes.resize(size);
    size_ = size;
}

const uint8_t* CopyOnWriteBuffer::begin_ptr() const {
    return storage_ ? storage_->bytes.data() + offset_ : nullptr;
}

size_t CopyOnWriteBuffer::capacity() const {
    return storage_ ? storage_->bytes.capacity() - offset_ : 0;
}

uint8_t* CopyOnWriteBuffer::MutableData() {
    if (!storage_) return nullptr;
    Unshare(capacity());
    return storage_->bytes.data() + offset_;
}

void CopyOnWriteBuffer::Assign(const uint8_t* data, size_t size, size_t capacity) {
    offset_ = 0;
    size_ = 0;
    if (size == 0 && capacity == 0) {
        storage_ = nullptr;
        return;
    }
    if (!storage_ || !storage_->HasOneRef()) {
        storage_ = make_ref_counted<Storage>(std::max(size, capacity));
    }
    storage_->bytes.assign(data, data + size);
    size_ = size;
}

void CopyOnWriteBuffer::Append(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (!storage_) {
        Assign(data, size, size);
        return;
    }
    // Bytes from our own storage would move when it grows or is unshared: copy them first.
    const uint8_t* const base = storage_->bytes.data();
    // The std function objects order pointers into unrelated arrays too, where the built-in
    // operators give no specified result.
    const std::less_equal<const uint8_t*> at_or_before;
    if (at_or_before(base, data) && std::less<const uint8_t*>()(data, base + storage_->bytes.size())) {
        const std::vector<uint8_t> own(data, data + size);
        Append(own.data(), own.size());
        return;
    }
    Unshare(std::max(capacity(), size_ + size));
    std::vector<uint8_t>& bytes = storage_->bytes;
    // A slice may end before its storage does, so the tail past the window is cut before the new
    // bytes go on.
    bytes.resize(offset_ + size_);
    bytes.insert(bytes.end(), data, data + size);
    size_ += size;
}

void CopyOnWriteBuffer::SetSize(size_t size) {
    if (size == size_) return;
    if (!storage_) {
        *this = CopyOnWriteBuffer(size);
        return;
    }
    Unshare(std::max(capacity(), size));
    storage_->bytes.resize(offset_ + size);
    // For a sole owner, resize keeps bytes that already lay past the window: a slice of the first
    // 4 bytes of 10, grown to 6, would show two old bytes unless they are cleared.
    if (size > size_) std::fill(storage_->bytes.begin() + offset_ + size_, storage_->bytes.end(), 0);
    size_ = size;
}

void CopyOnWriteBuffer::EnsureCapacity(size_t capacity) {
    if (!storage_) {
        *this = CopyOnWriteBuffer(0, capacity);
        return;
    }
    if (capacity <= this->capacity()) return;
    Unshare(capacity);
}

void CopyOnWriteBuffer::Clear() {
    if (storage_ && storage_->HasOneRef()) {
        storage_->bytes.clear();
    } else if (storage_) {
        storage_ = make_ref_counted<Storage>(capacity());
    }
    offset_ = 0;
    size_ = 0;
}

CopyOnWriteBuffer CopyOnWriteBuffer::Slice(size_t offset, size_t length) const {
    // Testing offset first keeps size_ - offset from wrapping, and avoids an offset + length sum
    // that could overflow.
    RTC_CHECK(offset <= size_ && length <= size_ - offset) << "slice out of range";
    CopyOnWriteBuffer slice(*this);
    slice.offset_ += offset;
    slice.size_ = length;
    return slice;
}

void CopyOnWriteBuffer::Unshare(size_t capacity) {
    // Capacity counts from offset_: a sole owner at offset 20 in storage of capacity 100 has 80,
    // so asking for 90 still reallocates.
    if (storage_->HasOneRef() && capacity <= this->capacity()) return;
    auto fresh = make_ref_counted<Storage>(std::max(capacity, size_));
    const uint8_t* begin = begin_ptr();
    fresh->bytes.assign(begin, begin + size_);
    storage_ = std::move(fresh);
    offset_ = 0;
}

bool CopyOnWriteBuffer::operator==(const CopyOnWriteBuffer& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data(), other.data(), size_) == 0);
}

}  // namespace webrtc
