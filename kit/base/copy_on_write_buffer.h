// A byte buffer whose copies share storage until one of them writes: copying is cheap, and a
// write (MutableData, AppendData, SetData, SetSize) first gives the writer its own storage when
// the storage is shared. Slice() makes a shared view of part of the bytes.
//
//   CopyOnWriteBuffer packet(bytes, size);
//   CopyOnWriteBuffer copy = packet;        // shares
//   copy.MutableData()[0] = 0x80;           // copy now has its own bytes; packet unchanged
#ifndef KIT_BASE_COPY_ON_WRITE_BUFFER_H_
#define KIT_BASE_COPY_ON_WRITE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

namespace cow_internal {
template <typename T>
concept ByteType = sizeof(T) == 1 && std::is_trivial_v<T>;
}  // namespace cow_internal

class CopyOnWriteBuffer {
public:
    CopyOnWriteBuffer() = default;
    CopyOnWriteBuffer(const CopyOnWriteBuffer& other) = default;
    CopyOnWriteBuffer(CopyOnWriteBuffer&& other) noexcept;
    CopyOnWriteBuffer& operator=(const CopyOnWriteBuffer& other) = default;
    CopyOnWriteBuffer& operator=(CopyOnWriteBuffer&& other) noexcept;

    // `size` zero bytes (with room for `capacity`).
    explicit CopyOnWriteBuffer(size_t size);
    CopyOnWriteBuffer(size_t size, size_t capacity);
    template <cow_internal::ByteType T>
    CopyOnWriteBuffer(const T* data, size_t size) : CopyOnWriteBuffer(data, size, size) {}
    template <cow_internal::ByteType T>
    CopyOnWriteBuffer(const T* data, size_t size, size_t capacity) {
        Assign(reinterpret_cast<const uint8_t*>(data), size, capacity);
    }
    explicit CopyOnWriteBuffer(std::string_view text)
        : CopyOnWriteBuffer(text.data(), text.size()) {}
    explicit CopyOnWriteBuffer(std::span<const uint8_t> bytes)
        : CopyOnWriteBuffer(bytes.data(), bytes.size()) {}
    explicit CopyOnWriteBuffer(const std::vector<uint8_t>& bytes)
        : CopyOnWriteBuffer(bytes.data(), bytes.size()) {}

    template <cow_internal::ByteType T = uint8_t>
    const T* data() const {
        return reinterpret_cast<const T*>(begin_ptr());
    }
    template <cow_internal::ByteType T = uint8_t>
    const T* cdata() const {
        return data<T>();
    }
    // Writable bytes; unshares the storage first.
    uint8_t* MutableData();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes this buffer can hold before its storage must grow.
    size_t capacity() const;
    std::span<const uint8_t> view() const { return {begin_ptr(), size_}; }

    uint8_t operator[](size_t index) const { return begin_ptr()[index]; }

    template <cow_internal::ByteType T>
    void SetData(const T* data, size_t size) {
        Assign(reinterpret_cast<const uint8_t*>(data), size, size);
    }
    void SetData(const CopyOnWriteBuffer& other) { *this = other; }

    template <cow_internal::ByteType T>
    void AppendData(const T* data, size_t size) {
        Append(reinterpret_cast<const uint8_t*>(data), size);
    }
    void AppendData(std::span<const uint8_t> bytes) { Append(bytes.data(), bytes.size()); }
    void AppendData(const CopyOnWriteBuffer& other) { Append(other.data(), other.size()); }

    // Grows with zero bytes or cuts at the end.
    void SetSize(size_t size);
    void EnsureCapacity(size_t capacity);
    // Empties this buffer without touching what other copies see.
    void Clear();

    // A buffer sharing `length` bytes from `offset`; the range must lie within this buffer.
    CopyOnWriteBuffer Slice(size_t offset, size_t length) const;

    bool operator==(const CopyOnWriteBuffer& other) const;

private:
    class Storage final : public RefCountedNonVirtual<Storage> {
    public:
        explicit Storage(size_t capacity) { bytes.reserve(capacity); }
        std::vector<uint8_t> bytes;
    };

    const uint8_t* begin_ptr() const;
    void Assign(const uint8_t* data, size_t size, size_t capacity);
    void Append(const uint8_t* data, size_t size);
    // Gives this buffer unshared storage holding its bytes, with room for `capacity` in all.
    void Unshare(size_t capacity);

    scoped_refptr<Storage> storage_;
    size_t offset_ = 0;
    size_t size_ = 0;
};

}  // namespace webrtc

#endif  // KIT_BASE_COPY_ON_WRITE_BUFFER_H_
