#pragma once

// Files: open modes, descriptors, shared open files and their errors.
//
//   TFile file("/etc/hostname", RdOnly | Seq);   // throws TFileError when it cannot open
//   char buf[256];
//   size_t got = file.Read(buf, sizeof(buf));
//
// An open mode is one 32-bit word: the low three bits choose what happens to
// an existing or missing file (the disposition), the other bits are flags
// and the permissions of a file that gets created.

#include <cstddef>

#include "util/generic/exception.h"
#include "util/generic/refcount.h"
#include "util/generic/string.h"
#include "util/system/types.h"

enum EOpenModeFlag : ui32 {
    OpenExisting = 0,   // open an existing file
    TruncExisting = 1,  // open and truncate an existing file
    OpenAlways = 2,     // open, create when missing
    CreateNew = 3,      // create, fail when it exists
    CreateAlways = 4,   // create or truncate
    MaskCreation = 7,

    RdOnly = 0x8,
    WrOnly = 0x10,
    RdWr = RdOnly | WrOnly,
    MaskRW = RdWr,

    Seq = 0x20,             // advise sequential access
    Direct = 0x40,          // named only
    Temp = 0x80,            // named only
    ForAppend = 0x100,      // append on every write
    Transient = 0x200,      // remove the path right after opening
    NoReuse = 0x400,        // advise no reuse
    CloseOnExec = 0x800,    // close on exec
    DirectAligned = 0x1000, // O_DIRECT
    Sync = 0x2000,          // synchronous writes
    NoReadAhead = 0x4000,   // advise random access

    AXOther = 1u << 16,
    AWOther = 1u << 17,
    AROther = 1u << 18,
    AXGroup = 1u << 20,
    AWGroup = 1u << 21,
    ARGroup = 1u << 22,
    AXUser = 1u << 24,
    AWUser = 1u << 25,
    ARUser = 1u << 26,
    AX = AXUser | AXGroup | AXOther,
    AW = AWUser | AWGroup,
    AR = ARUser | ARGroup | AROther,
    ARW = AR | AW,
    AMask = 0x0FFF0000,
};

using EOpenMode = ui32;

// The mode as text, e.g. "RdWr|CreateAlways|ARW"; bits no name covers come
// last as "0x" and eight hexadecimal digits; "0" for the mode 0.
TString OpenModeToText(EOpenMode mode);

// A failed system call on a file or stream: errno at construction, then the
// thrower's text.
class TIoSystemError: public TSystemError {};
class TFileError: public TIoSystemError {};

// One POSIX descriptor; -1 when closed. Closes itself when destroyed.
class TFileHandle {
public:
    TFileHandle() noexcept = default;
    // Opens the path; the handle is -1 when that failed (errno tells why).
    // A mode that makes no sense (ForAppend with a truncating or creating
    // disposition) is fatal. With Transient the path is removed at once; a
    // removal failure closes the descriptor and throws std::filesystem::filesystem_error.
    TFileHandle(const TString& path, EOpenMode mode);
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    ~TFileHandle() { Close(); }

    bool IsOpen() const noexcept { return Fd_ != -1; }
    int Fd() const noexcept { return Fd_; }
    // Closes when open; closing a descriptor the system says is bad is fatal.
    // Closing a closed handle does nothing.
    void Close() noexcept;

private:
    int Fd_ = -1;
};

// An open file shared by its copies, with its name.
class TFile {
public:
    // Opens the path; throws TFileError "can't open ..." when that fails.
    TFile(const char* path, EOpenMode mode);
    TFile(const TString& path, EOpenMode mode);

    bool IsOpen() const noexcept { return Impl_->Handle.IsOpen(); }
    int Fd() const noexcept { return Impl_->Handle.Fd(); }
    const TString& Name() const noexcept { return Impl_->Name; }

    // Up to len bytes (at most 1 GiB per call), 0 at the end; throws TFileError.
    size_t Read(void* buf, size_t len);
    // The file's length; -1 when it has none (a pipe, a socket) or fstat fails.
    i64 Length() const noexcept;
    // The current position; -1 when the file cannot seek.
    i64 Position() const noexcept;
    // Moves to an absolute position; throws TFileError "can't seek ...".
    i64 SeekTo(i64 pos);
    // Closes every copy's descriptor.
    void Close() noexcept { Impl_->Handle.Close(); }

private:
    struct TImpl: public TThrRefBase {
        TImpl(const TString& path, EOpenMode mode) : Handle(path, mode), Name(path) {}

        TFileHandle Handle;
        TString Name;
    };

    TFile(const TString& path, EOpenMode mode, int line);

    TIntrusivePtr<TImpl> Impl_;
};

// Touched by file users before opening; holds nothing.
struct TFileInit {};
TFileInit* FileInitInstance();
