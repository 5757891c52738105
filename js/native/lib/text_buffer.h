#pragma once

// Memory for the UTF-8 form of one call's text.
//
//   TTextBuffer buffer;
//   buffer.Reserve(bytes, expected);  // then write up to `bytes` at Data()
//
// A text of up to KeptCapacity bytes goes into a buffer that the thread keeps
// between calls, so that small calls allocate nothing. A larger one gets a
// mapping of its own, in huge pages where the system has them and made
// resident at once: first-touch faults of 4 KiB pages cost more than the
// search itself. The mapping goes back to the system when the buffer is
// destroyed, unless it was handed over with Release(); so a thread keeps at
// most KeptCapacity between calls.

#include <cstddef>

class TTextBuffer {
public:
    static constexpr size_t KeptCapacity = 1 << 20;

    // Takes the thread's kept buffer, unless a call on the thread holds it
    // already (then Reserve makes one of its own).
    TTextBuffer() noexcept;
    ~TTextBuffer();

    TTextBuffer(const TTextBuffer&) = delete;
    TTextBuffer& operator=(const TTextBuffer&) = delete;

    // Room for `capacity` bytes, of which the first `expected` are made
    // resident at once (the rest only when touched). The contents are lost.
    // Throws std::bad_alloc when there is no room.
    void Reserve(size_t capacity, size_t expected);

    char* Data() const noexcept {
        return Data_;
    }

    size_t Capacity() const noexcept {
        return Capacity_;
    }

    // True while the bytes lie in a mapping of their own (see Release).
    bool Mapped() const noexcept {
        return MappedSize_ != 0;
    }

    size_t MappedSize() const noexcept {
        return MappedSize_;
    }

    // Returns the room of a mapping beyond its first `used` bytes to the
    // system.
    void Shrink(size_t used) noexcept;

    // Hands the mapping over to the caller, who returns it with Unmap(Data(),
    // MappedSize()) once nothing reads it; the buffer is empty afterwards.
    // Only when Mapped().
    void Release() noexcept;

    static void Unmap(void* data, size_t size) noexcept;

private:
    void Free() noexcept;

    char* Data_ = nullptr;
    size_t Capacity_ = 0;
    // The size of the mapping, or 0 for a buffer from the heap.
    size_t MappedSize_ = 0;
};
