#include "util/system/shmat.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include "util/random/random.h"
#include "util/system/fatal.h"

namespace {
    key_t KeyOf(const TGUID& id) noexcept {
        return static_cast<key_t>(id.Words[1] + id.Words[3]);
    }
}  // namespace

TSharedMemory::~TSharedMemory() {
    Close();
}

void TSharedMemory::Close() noexcept {
    if (Data_) {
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
