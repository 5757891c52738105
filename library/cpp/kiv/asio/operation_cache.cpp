#include "library/cpp/kiv/asio/operation_cache.h"

#include <atomic>
#include <new>

namespace NAsio::NOperationCache {
    // In front of every block.
    struct alignas(alignof(std::max_align_t)) TBlockHeader {
        // nullptr for a block of the heap.
        TCache* Owner;
        TBlockHeader* Next;
    };

    struct TCache {
        // Handed back by other threads, newest first.
        alignas(64) std::atomic<TBlockHeader*> Returned{nullptr};
        // The owner thread's alone from here on.
        alignas(64) TBlockHeader* Free = nullptr;
        size_t Blocks = 0;
        // One for the owner thread and one for every block it made that
        // still exists: the last one out frees the cache.
        std::atomic<size_t> Refs{1};
    };

    namespace {
        // Stands in the returned list once its thread has ended: blocks
        // released after that go straight back to the heap.
        TBlockHeader ClosedMark{nullptr, nullptr};

        void Unref(TCache* cache) noexcept {
            if (cache->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                delete cache;
            }
        }

        void FreeList(TBlockHeader* block) noexcept {
            while (block) {
                TBlockHeader* next = block->Next;
                TCache* owner = block->Owner;
                ::operator delete(block);
                Unref(owner);
                block = next;
            }
        }

        // Hands the list first..last back to the owner of its blocks.
        void Return(TCache* cache, TBlockHeader* first, TBlockHeader* last) noexcept {
            TBlockHeader* head = cache->Returned.load(std::memory_order_relaxed);
            do {
                if (head == &ClosedMark) {
                    last->Next = nullptr;
                    FreeList(first);
                    return;
                }
                last->Next = head;
            } while (!cache->Returned.compare_exchange_weak(head, first, std::memory_order_release,
                                                            std::memory_order_relaxed));
        }

        void* NewBlock(TCache* owner, size_t size) {
            auto* block = static_cast<TBlockHeader*>(::operator new(sizeof(TBlockHeader) + size));
            block->Owner = owner;
            return block + 1;
        }

        // The thread's cache: nullptr before its first post, GoneCache()
        // once the thread's exit has closed it.
        constinit thread_local TCache* ThreadCache = nullptr;
        constinit thread_local TReleaseBatch* ThreadBatch = nullptr;

        TCache* GoneCache() noexcept {
            static TCache gone;
            return &gone;
        }

        // Closes the cache when its thread ends.
        struct TCacheCloser {
            ~TCacheCloser() {
                TCache* cache = ThreadCache;
                ThreadCache = GoneCache();
                FreeList(cache->Returned.exchange(&ClosedMark, std::memory_order_acquire));
                FreeList(cache->Free);
                Unref(cache);
            }
        };

        TCache* OpenCache() {
            auto* cache = new TCache;
            ThreadCache = cache;
            thread_local TCacheCloser closer;
            return cache;
        }
    }  // namespace

    void* Allocate(size_t size) {
        TCache* cache = ThreadCache;
        if (size > BlockSize || cache == GoneCache()) {
            return NewBlock(nullptr, size);
        }
        if (!cache) {
            cache = OpenCache();
        }
        TBlockHeader* block = cache->Free;
        if (!block && cache->Returned.load(std::memory_order_relaxed)) {
            block = cache->Returned.exchange(nullptr, std::memory_order_acquire);
        }
        if (block) {
            cache->Free = block->Next;
            return block + 1;
        }
        if (cache->Blocks == MaxCachedBlocks) {
            return NewBlock(nullptr, size);
        }
        void* fresh = NewBlock(cache, BlockSize);
        ++cache->Blocks;
        cache->Refs.fetch_add(1, std::memory_order_relaxed);
        return fresh;
    }

    void Release(void* ptr) noexcept {
        TBlockHeader* block = static_cast<TBlockHeader*>(ptr) - 1;
        TCache* cache = block->Owner;
        if (!cache) {
            ::operator delete(block);
        } else if (cache == ThreadCache) {
            block->Next = cache->Free;
            cache->Free = block;
        } else if (ThreadBatch) {
            ThreadBatch->Add(block);
        } else {
            Return(cache, block, block);
        }
    }

    TReleaseBatch::TReleaseBatch() noexcept
        : Outer_(ThreadBatch) {
        ThreadBatch = this;
    }

    TReleaseBatch::~TReleaseBatch() {
        Flush();
        ThreadBatch = Outer_;
    }

    void TReleaseBatch::Add(TBlockHeader* block) noexcept {
        // A bounded run: the owner may be waiting for its blocks.
        if (block->Owner != Cache_ || Count_ == MaxRun) {
            Flush();
            Cache_ = block->Owner;
            Last_ = block;
        }
        block->Next = First_;
        First_ = block;
        ++Count_;
    }

    void TReleaseBatch::Flush() noexcept {
        if (First_) {
            Return(Cache_, First_, Last_);
            First_ = Last_ = nullptr;
            Cache_ = nullptr;
            Count_ = 0;
        }
    }
}  // namespace NAsio::NOperationCache
