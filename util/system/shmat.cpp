#include "util/system/shmat.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "util/random/random.h"
#include "util/system/fatal.h"
#include "util/system/sanitizers.h"

#if defined(VESKLER_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace {
    key_t KeyOf(const TGUID& id) noexcept {
        return static_cast<key_t>(id.Words[1] + id.Words[3]);
    }

    // ThreadSanitizer sees mmap and munmap but not shmat and shmdt: what a
    // thread did at an address through a detached segment stays on its
    // record, and a segment attached later at that address by another thread
    // (the kernel reuses it) is taken for the same memory, so its first use
    // looks like a race. The kernel orders a detach before any attach that
    // reuses its pages; each page tells the sanitizer so.
    void OrderByPage([[maybe_unused]] void* data, [[maybe_unused]] int size, [[maybe_unused]] bool detaching) noexcept {
#if defined(VESKLER_THREAD_SANITIZER)
        const long page = sysconf(_SC_PAGESIZE);
        for (long at = 0; at < size; at += page) {
            char* p = static_cast<char*>(data) + at;
            detaching ? __tsan_release(p) : __tsan_acquire(p);
        }
#endif
    }
}  // namespace

TSharedMemory::~TSharedMemory() {
    Close();
}

void TSharedMemory::Close() noexcept {
    if (Data_) {
        OrderByPage(Data_, Size_, true);
        shmdt(Data_);
        Data_ = nullptr;
    }
    if (Handle_ >= 0) {
        shmctl(Handle_, IPC_RMID, nullptr);
        Handle_ = -1;
    }
}

bool TSharedMemory::Attach(int flags) noexcept {
    Handle_ = shmget(KeyOf(Id_), static_cast<size_t>(Size_), flags | Permissions);
    if (Handle_ < 0) {
        return false;
    }
    void* data = shmat(Handle_, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
        // Remove only a segment made here, never one a peer still uses.
        if (flags & IPC_CREAT) {
            shmctl(Handle_, IPC_RMID, nullptr);
        }
        Handle_ = -1;
        return false;
    }
    Data_ = data;
    OrderByPage(Data_, Size_, false);
    if (flags & IPC_CREAT) {
        // Makes every page of the new segment in one call instead of one fault
        // per page; where the kernel lacks it, the pages come by faults as before.
        madvise(Data_, static_cast<size_t>(Size_), MADV_POPULATE_WRITE);
    }
    return true;
}

bool TSharedMemory::Create(int size) {
    Close();
    Size_ = size;
    // An id whose key is IPC_PRIVATE would name a segment no peer can open.
    do {
        Id_ = CreateGuid();
    } while (KeyOf(Id_) == IPC_PRIVATE);
    return Attach(IPC_CREAT | IPC_EXCL);
}

bool TSharedMemory::Open(const TGUID& id, int size) {
    K_VERIFY(!id.IsEmpty(), "invalid shared memory guid: %s", GuidToString(id).c_str());
    Close();
    Size_ = size;
    Id_ = id;
    // shmget makes a new segment of any size for IPC_PRIVATE: that key names none to open.
    if (KeyOf(id) == IPC_PRIVATE) {
        return false;
    }
    return Attach(0);
}
