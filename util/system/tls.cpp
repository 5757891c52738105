/*
 * Keeps per-thread values in one heap storage per thread, found through a single pthread key and
 * cached in a thread_local pointer. A TKey holds a process-wide id and a destructor. Get and Set
 * find the calling thread's storage and that id's slot, making both on first use. Slots are linked
 * in creation order, and the storage destructor, which pthread calls through
 * DestroyPerThreadStorage at thread exit, runs the value destructors in that order.
 * MasterDestroyed is raised at process teardown so that later calls stop using storage.
 */
#include "util/system/tls.h"

#include <pthread.h>

#include <unordered_map>
#include <vector>

#include "util/system/fatal.h"

namespace {
    // Ids below this index a vector; larger ones go to a hash map.
    constexpr ui64 DenseIds = 10000;

    std::atomic<ui64> NextKeyId{0};
    std::atomic<bool> MasterDestroyed{false};

    struct TStoredValue {
        TStoredValue* Prev = nullptr;
        TStoredValue* Next = nullptr;
        void* Value = nullptr;
        NTls::TDtor Dtor = nullptr;
    };

    // One thread's values; the list keeps them in creation order.
    class TPerThreadStorage {
    public:
        TStoredValue* Value(ui64 id, NTls::TDtor dtor) {
            // The slot points into Dense_ or Sparse_ and is used before either can grow again.
            TStoredValue** slot = nullptr;
            if (id < DenseIds) {
                if (Dense_.size() < id + 1) {
                    if (Dense_.capacity() < id + 1) {
                        // Growing to at least twice the capacity keeps repeated growth cheap: with
                        // capacity 6, id 7 reserves 12 rather than 8.
                        Dense_.reserve(std::max<size_t>(2 * Dense_.capacity(), id + 1));
                    }
                    Dense_.resize(id + 1, nullptr);
                }
                slot = &Dense_[id];
            } else {
                // operator[] adds a null slot for an id not seen before.
                slot = &Sparse_[id];
            }
            if (!*slot) {
                // Even a Get creates the slot, with a null value; the destructor recorded here is
                // never replaced.
                auto* stored = new TStoredValue();
                stored->Dtor = dtor;
                stored->Prev = Tail_;
                (Tail_ ? Tail_->Next : Head_) = stored;
                Tail_ = stored;
                *slot = stored;
            }
            return *slot;
        }

        // Destroys the values from the oldest to the newest, then the storage.
        ~TPerThreadStorage() {
            while (Head_) {
                TStoredValue* stored = Head_;
                Head_ = stored->Next;
                // Slots never set, or set to null, and keys without a destructor are skipped.
                if (stored->Dtor && stored->Value) {
                    stored->Dtor(stored->Value);
                }
                delete stored;
            }
        }

    private:
        std::vector<TStoredValue*> Dense_;
        std::unordered_map<ui64, TStoredValue*> Sparse_;
        TStoredValue* Head_ = nullptr;
        TStoredValue* Tail_ = nullptr;
    };

    // Each thread's storage, so that only its first access asks pthread.
    thread_local TPerThreadStorage* CachedStorage = nullptr;

    void DestroyPerThreadStorage(void* ptr) {
        auto* storage = static_cast<TPerThreadStorage*>(ptr);
        // Clearing the cache sends any later access on this thread, for instance from a value
        // destructor, back to the slow path rather than to the freed storage.
        if (CachedStorage == storage) {
            CachedStorage = nullptr;
        }
        delete storage;
    }

    class TMasterTls {
    public:
        TMasterTls() {
            if (pthread_key_create(&Key_, &DestroyPerThreadStorage)) {
                FailAndAbort("util/system/tls", 125, "TMasterTls", "!pthread_key_create(&Key_, Dtor)",
                             " pthread_key_create failed");
            }
        }

        // At exit: the calling thread's values go now; other threads' values
        // die with their threads.
        ~TMasterTls() {
            // Raised first, so Get and Set called from the value destructors below already see the
            // storage as gone.
            MasterDestroyed.store(true, std::memory_order_release);
            if (void* storage = pthread_getspecific(Key_)) {
                // Clearing the key keeps pthread from running DestroyPerThreadStorage on this
                // storage a second time.
                pthread_setspecific(Key_, nullptr);
                DestroyPerThreadStorage(storage);
            }
            if (pthread_key_delete(Key_)) {
                FailAndAbort("util/system/tls", 132, "~TMasterTls", "!pthread_key_delete(Key_)",
                             " pthread_key_delete failed");
            }
        }

        TPerThreadStorage* MyStorageSlow() {
            auto* storage = static_cast<TPerThreadStorage*>(pthread_getspecific(Key_));
            if (!storage) {
                // The new storage is registered with the key so that pthread destroys it when the
                // thread exits.
                storage = new TPerThreadStorage();
                if (pthread_setspecific(Key_, storage)) {
                    FailAndAbort("util/system/tls", 146, "MyStorageSlow", "!pthread_setspecific(Key_, ret)",
                                 " pthread_setspecific failed");
                }
            }
            return storage;
        }

    private:
        pthread_key_t Key_;
    };

    TMasterTls* MasterTlsInstance() {
        return Singleton<TMasterTls, 1>();
    }

    TPerThreadStorage* MyStorage() {
        if (!CachedStorage) {
            CachedStorage = MasterTlsInstance()->MyStorageSlow();
        }
        return CachedStorage;
    }
}  // namespace

namespace NTls {
    // The counter only has to hand out distinct ids, so relaxed order is enough; ids are never
    // reused.
    TKey::TKey(TDtor dtor) : Id_(NextKeyId.fetch_add(1, std::memory_order_relaxed)), Dtor_(dtor) {}

    void* TKey::Get() const {
        if (!StorageAlive()) {
            return nullptr;
        }
        return MyStorage()->Value(Id_, Dtor_)->Value;
    }

    void TKey::Set(void* value) const {
        if (!StorageAlive()) {
            // With storage gone the value could not be kept, so it is destroyed here instead.
            if (Dtor_ && value) {
                Dtor_(value);
            }
            return;
        }
        MyStorage()->Value(Id_, Dtor_)->Value = value;
    }

    bool StorageAlive() noexcept {
        return !MasterDestroyed.load(std::memory_order_acquire);
    }
}  // namespace NTls
