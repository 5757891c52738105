#pragma once

// TSharedMemory: a System V shared-memory segment named by a random TGUID,
// for handing data to another process on the same host.
//
//   TIntrusivePtr<TSharedMemory> shm = MakeIntrusive<TSharedMemory>();
//   if (shm->Create(size)) { send shm->GetId() and size to the peer; }
//   peer: if (shm->Open(id, size)) { read shm->GetPtr(); }
//
// Segments are made for the owner's user only (mode 0600).

#include "util/generic/refcount.h"
#include "util/string/guid.h"
#include "util/system/types.h"

class TSharedMemory: public TThrRefBase {
public:
    TSharedMemory() noexcept = default;
    TSharedMemory(const TSharedMemory&) = delete;
    TSharedMemory& operator=(const TSharedMemory&) = delete;
    // Detaches the segment and marks it for removal.
    ~TSharedMemory() override;

    // Makes and attaches a new segment of `size` bytes under a new random id.
    // Returns false on any failure, leaving no segment behind. A segment held
    // before is let go first, here and in Open.
    bool Create(int size);
    // Attaches the existing segment of `id`. Returns false when there is none
    // or it cannot be attached; never makes one. An all-zero id is a fatal
    // failure.
    bool Open(const TGUID& id, int size);

    const TGUID& GetId() const noexcept { return Id_; }
    void* GetPtr() const noexcept { return Data_; }
    int GetSize() const noexcept { return Size_; }
    // The system's id of the attached segment, -1 when none.
    int GetHandle() const noexcept { return Handle_; }

private:
    // shmget with `flags` and the permissions, then shmat; on failure nothing
    // stays attached, and a segment this call created is removed.
    bool Attach(int flags) noexcept;
    // Detaches and marks the held segment for removal.
    void Close() noexcept;

    // Shared with the peer through the id; only the owner's user may use it.
    static constexpr int Permissions = 0600;

    TGUID Id_;
    int Handle_ = -1;
    void* Data_ = nullptr;
    int Size_ = 0;
};
