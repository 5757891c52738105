/*
 * Backs TTempBuf with two kinds of counted block: 64 KiB blocks carrying their own payload,
 * recycled through a per-thread last-in-first-out free list, and larger blocks made as header plus
 * payload in one raw allocation. The handle sets the count to 1, copies raise it, and when Release
 * drops it to zero the block's Dispose decides its fate. A pooled block is pushed back only onto
 * the list of the manager that made it; otherwise it is deleted, and a manager deletes its listed
 * blocks when destroyed.
 */
#include "util/memory/tempbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "util/generic/exception.h"
#include "util/system/tls.h"

namespace {
    class TTempBufManager;

    // Returns the calling thread's free list; null once the holder is gone at
    // exit, after which blocks are neither pooled nor taken from a pool.
    TTempBufManager* TTempBufManagerForThread();

    // A 64 KiB pooled block.
    class TPerThreadedBuf: public TTempBuf::TImpl {
    public:
        explicit TPerThreadedBuf(TTempBufManager* owner) noexcept : Owner(owner) {
            Data = Payload;
            Capacity = TTempBuf::PooledSize;
        }

        void Dispose() noexcept override;

        TPerThreadedBuf* Next = nullptr;
        TTempBufManager* Owner;
        char Payload[TTempBuf::PooledSize];
    };

    // A block of its own: the header and the payload in one allocation.
    class TAllocedBuf: public TTempBuf::TImpl {
    public:
        static TAllocedBuf* Make(size_t len) {
            void* memory = ::operator new(sizeof(TAllocedBuf) + len);
            return new (memory) TAllocedBuf(len);
        }

        void Dispose() noexcept override {
            // The object was placement-constructed in memory from operator new, so it is destroyed
            // by hand and the storage goes back through operator delete.
            this->~TAllocedBuf();
            ::operator delete(static_cast<void*>(this));
        }

    private:
        explicit TAllocedBuf(size_t len) noexcept {
            Data = reinterpret_cast<char*>(this + 1);
            Capacity = len;
        }
    };

    // The free list of one thread, last in first out.
    class TTempBufManager {
    public:
        ~TTempBufManager() {
            while (Head_) {
                delete std::exchange(Head_, Head_->Next);
            }
        }

        TPerThreadedBuf* Acquire() {
            if (Head_) {
                return std::exchange(Head_, Head_->Next);
            }
            return new TPerThreadedBuf(this);
        }

        void Push(TPerThreadedBuf* buf) noexcept {
            // A reused block must start empty; the next handle's constructor sets its count to 1.
            buf->Filled = 0;
            buf->Next = Head_;
            Head_ = buf;
        }

    private:
        TPerThreadedBuf* Head_ = nullptr;
    };

    using TTempBufManagerHolder = NTls::TValue<TTempBufManager, 2>;

    TTempBufManager* TTempBufManagerForThread() {
        return TTempBufManagerHolder::ForThisThread();
    }

    void TPerThreadedBuf::Dispose() noexcept {
        TTempBufManager* mine = nullptr;
        try {
            mine = TTempBufManagerForThread();
        } catch (...) {
        }
        // A failure to reach this thread's manager counts as having none. A null owner marks a
        // block made after the holder was gone, and a different owner means another thread made
        // it; both are deleted, not pooled.
        if (Owner && Owner == mine) {
            mine->Push(this);
        } else {
            delete this;
        }
    }

    TTempBuf::TImpl* NewPooledOrOwnBlock() {
        if (TTempBufManager* manager = TTempBufManagerForThread()) {
            return manager->Acquire();
        }
        return new TPerThreadedBuf(nullptr);
    }
}  // namespace

// Sizes up to and including 64 KiB, zero among them, take a full 64 KiB pooled block; only larger
// ones get exactly len bytes.
TTempBuf::TTempBuf(size_t len) : Impl_(len > PooledSize ? TAllocedBuf::Make(len) : NewPooledOrOwnBlock()) {
    Impl_->Refs = 1;
}

TTempBuf::TTempBuf(const TTempBuf& other) noexcept : Impl_(other.Impl_) {
    if (Impl_) {
        ++Impl_->Refs;
    }
}

TTempBuf::TTempBuf(TTempBuf&& other) noexcept : Impl_(std::exchange(other.Impl_, nullptr)) {}

TTempBuf& TTempBuf::operator=(const TTempBuf& other) noexcept {
    // The temporary raises the new block's count, then takes the old block and releases it on
    // scope exit, so self-assignment leaves the count unchanged.
    TTempBuf copy(other);
    std::swap(Impl_, copy.Impl_);
    return *this;
}

TTempBuf& TTempBuf::operator=(TTempBuf&& other) noexcept {
    TTempBuf moved(std::move(other));
    std::swap(Impl_, moved.Impl_);
    return *this;
}

TTempBuf::~TTempBuf() {
    Release();
}

void TTempBuf::Release() noexcept {
    if (Impl_ && --Impl_->Refs == 0) {
        Impl_->Dispose();
    }
    Impl_ = nullptr;
}

void TTempBuf::Append(const void* data, size_t len) {
    // The room is checked before copying, so an oversized append throws with the buffer untouched.
    if (len > Left()) {
        throw TThrowLocation{"util/memory/tempbuf", 265} + kexception()
            << "temp buf exhausted(" << Left() << ", " << len << ")";
    }
    std::memcpy(Current(), data, len);
    Impl_->Filled += len;
}
