#include "library/cpp/kiv/asio/operation_cache.h"

#include <atomic>
#include <new>

#include "util/system/sanitizers.h"

#if defined(VESKLER_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace NAsio::NOperationCache {
    // In front of every block.
    struct alignas(alignof(std::max_align_t)) TBlockHeader {
        // nullptr for a block of the heap.
        TCache* Owner;
        TBlockHeader* Next;
    };

    // Blocks are made in slabs of contiguous memory, so that a run of posts
    // lies in consecutive blocks, which the loop reads as a stream.
    struct TSlab {
        TSlab* Next;
    };

    struct TCache {
        // Handed back by other threads, newest first.
        alignas(64) std::atomic<TBlockHeader*> Returned{nullptr};
        // The owner thread's alone from here on.
        alignas(64) TBlockHeader* Free = nullptr;
        TSlab* Slabs = nullptr;
        size_t Blocks = 0;
        // One for the owner thread and one for every block that is not back
        // for good: the last one out frees the slabs and the cache.
        std::atomic<size_t> Refs{1};
    };

    namespace {
        // Stands in the returned list once its thread has ended: blocks
        // released after that are retired at once.
        TBlockHeader ClosedMark{nullptr, nullptr};

        constexpr size_t SlabBlocks = 64;
        constexpr size_t BlockStride = sizeof(TBlockHeader) + BlockSize;
        constexpr size_t SlabHead = alignof(std::max_align_t);
        static_assert(MaxCachedBlocks % SlabBlocks == 0);

        // A block's body is poisoned while it waits in a cache, so that the
        // sanitizer still reports a use of a deleted operation.
        void Poison([[maybe_unused]] TBlockHeader* block) noexcept {
#if defined(VESKLER_ADDRESS_SANITIZER)
            __asan_poison_memory_region(block + 1, BlockSize);
#endif
        }

        void Unpoison([[maybe_unused]] void* begin, [[maybe_unused]] size_t size) noexcept {
#if defined(VESKLER_ADDRESS_SANITIZER)
            __asan_unpoison_memory_region(begin, size);
#endif
        }

        void Unref(TCache* cache) noexcept {
            if (cache->Refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
                return;
            }
            while (TSlab* slab = cache->Slabs) {
                cache->Slabs = slab->Next;
                Unpoison(slab, SlabHead + SlabBlocks * BlockStride);
                ::operator delete(slab);
            }
            delete cache;
        }

        // Blocks of a closed cache: they only wait for their slab to go.
        void RetireList(TBlockHeader* block) noexcept {
            while (block) {
                TBlockHeader* next = block->Next;
                Unref(block->Owner);
                block = next;
            }
        }

        // Puts a new slab's blocks on the free list, lowest address first.
        void AddSlab(TCache* cache) {
            char* raw = static_cast<char*>(::operator new(SlabHead + SlabBlocks * BlockStride));
            auto* slab = reinterpret_cast<TSlab*>(raw);
            slab->Next = cache->Slabs;
            cache->Slabs = slab;
            for (size_t i = SlabBlocks; i-- > 0;) {
                auto* block = reinterpret_cast<TBlockHeader*>(raw + SlabHead + i * BlockStride);
                block->Owner = cache;
                block->Next = cache->Free;
                cache->Free = block;
                Poison(block);
            }
            cache->Blocks += SlabBlocks;
            cache->Refs.fetch_add(SlabBlocks, std::memory_order_relaxed);
        }

        // Hands the list first..last back to the owner of its blocks.
        void Return(TCache* cache, TBlockHeader* first, TBlockHeader* last) noexcept {
            TBlockHeader* head = cache->Returned.load(std::memory_order_relaxed);
            do {
                if (head == &ClosedMark) {
                    last->Next = nullptr;
                    RetireList(first);
                    return;
                }
                last->Next = head;
            } while (!cache->Returned.compare_exchange_weak(head, first, std::memory_order_release,
                                                            std::memory_order_relaxed));
        }

        void* NewHeapBlock(size_t size) {
            auto* block = static_cast<TBlockHeader*>(::operator new(sizeof(TBlockHeader) + size));
            block->Owner = nullptr;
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
                RetireList(cache->Returned.exchange(&ClosedMark, std::memory_order_acquire));
                RetireList(cache->Free);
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
            return NewHeapBlock(size);
        }
        if (!cache) {
            cache = OpenCache();
        }
        TBlockHeader* block = cache->Free;
        if (!block && cache->Returned.load(std::memory_order_relaxed)) {
            block = cache->Returned.exchange(nullptr, std::memory_order_acquire);
        }
        if (!block) {
            if (cache->Blocks == MaxCachedBlocks) {
                return NewHeapBlock(size);
            }
            AddSlab(cache);
            block = cache->Free;
        }
        cache->Free = block->Next;
        Unpoison(block + 1, BlockSize);
        return block + 1;
    }

    void Release(void* ptr) noexcept {
        TBlockHeader* block = static_cast<TBlockHeader*>(ptr) - 1;
        TCache* cache = block->Owner;
        if (!cache) {
            ::operator delete(block);
            return;
        }
        Poison(block);
        if (cache == ThreadCache) {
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
