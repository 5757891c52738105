/*
 * Opens and closes POSIX descriptors from an open-mode word, and wraps them in shared files with
 * reads, seeks and error texts. TFileHandle turns the mode into open flags, a creation permission
 * and posix_fadvise hints. TFile keeps one TFileHandle and the path in a reference-counted TImpl,
 * and it throws TFileError when the open failed. That error shows the mode through OpenModeToText,
 * which names bits from the ModeNames table. Close on any TFile copy closes the one descriptor
 * they all share.
 */
#include "util/system/file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/generic/singleton.h"
#include "util/stream/str.h"
#include "util/string/cast.h"
#include "util/system/fatal.h"

namespace {
    struct TModeName {
        const char* Name;
        ui32 Bits;
    };

    // In the order the text tries them; the unnamed disposition 0 is left out.
    constexpr TModeName ModeNames[] = {
        {"RdWr", RdWr},
        {"RdOnly", RdOnly},
        {"WrOnly", WrOnly},
        {"CreateAlways", CreateAlways},
        {"CreateNew", CreateNew},
        {"OpenAlways", OpenAlways},
        {"TruncExisting", TruncExisting},
        {"ForAppend", ForAppend},
        {"Transient", Transient},
        {"CloseOnExec", CloseOnExec},
        {"Temp", Temp},
        {"Sync", Sync},
        {"Direct", Direct},
        {"DirectAligned", DirectAligned},
        {"Seq", Seq},
        {"NoReuse", NoReuse},
        {"NoReadAhead", NoReadAhead},
        {"AX", AX},
        // Before its parts, so that the usual 0664 reads as one name.
        {"ARW", ARW},
        {"AR", AR},
        {"AW", AW},
        {"AXOther", AXOther},
        {"AWOther", AWOther},
        {"AROther", AROther},
        {"AXGroup", AXGroup},
        {"AWGroup", AWGroup},
        {"ARGroup", ARGroup},
        {"AXUser", AXUser},
        {"AWUser", AWUser},
        {"ARUser", ARUser},
    };

    // Catches ForAppend combined with a disposition that truncates or must create. CreateNew (3)
    // contains the TruncExisting bit, so the second test catches it as well. OpenAlways |
    // ForAppend and OpenExisting | ForAppend both pass.
    bool IsStupidFlagCombination(EOpenMode mode) noexcept {
        return (mode & (CreateAlways | ForAppend)) == (CreateAlways | ForAppend) ||
               (mode & (TruncExisting | ForAppend)) == (TruncExisting | ForAppend) ||
               (mode & (CreateNew | ForAppend)) == (CreateNew | ForAppend);
    }

    // Moves each three-bit group down to its Unix place. ARW has user 6, group 6 and other 4,
    // which gives 0664.
    mode_t Permissions(EOpenMode mode) noexcept {
        const mode_t user = (mode >> 24) & 7;
        const mode_t group = (mode >> 20) & 7;
        const mode_t other = (mode >> 16) & 7;
        return (user << 6) | (group << 3) | other;
    }

    TString ModeInHex(EOpenMode mode) {
        TString text;
        TStringOutput out(text);
        WriteHex32(out, THex32{mode, HF_ADDX | HF_ZEROES});
        return text;
    }
}  // namespace

TString OpenModeToText(EOpenMode mode) {
    TString text;
    ui32 left = mode;
    // Each row whose bits are all still left is printed, and its bits are removed. So a union row
    // listed first hides its parts: 0x18 prints RdWr, not RdOnly|WrOnly. Likewise, disposition 3
    // matches CreateNew before OpenAlways or TruncExisting can take its bits.
    for (const TModeName& row : ModeNames) {
        if ((left & row.Bits) == row.Bits) {
            if (!text.empty()) {
                text.push_back('|');
            }
            text.append(TStringBuf(row.Name));
            left &= ~row.Bits;
        }
    }
    // Bits that no row names, such as 0x40000000, are printed last in hex.
    if (left) {
        if (!text.empty()) {
            text.push_back('|');
        }
        TStringOutput out(text);
        WriteHex32(out, THex32{left, HF_ADDX | HF_ZEROES});
    }
    return text.empty() ? TString("0") : text;
}

TFileHandle::TFileHandle(const TString& path, EOpenMode mode) {
    if (IsStupidFlagCombination(mode)) {
        FailAndAbort("util/system/file", 175, "TFileHandle", "!IsStupidFlagCombination(oMode)",
                     " oMode %d makes no sense", static_cast<int>(mode));
    }
    // Defaults: with no access bits the file is opened read-write, and with no permission bits a
    // created file gets ARW (0664).
    if (!(mode & MaskRW)) {
        mode |= RdWr;
    }
    if (!(mode & AMask)) {
        mode |= ARW;
    }

    int flags = 0;
    // Only the low three bits choose the disposition. The values 5, 6 and 7 name no disposition
    // and abort.
    switch (mode & MaskCreation) {
        case OpenExisting:
            break;
        case TruncExisting:
            flags = O_TRUNC;
            break;
        case OpenAlways:
            flags = O_CREAT;
            break;
        case CreateNew:
            flags = O_CREAT | O_EXCL;
            break;
        case CreateAlways:
            flags = O_CREAT | O_TRUNC;
            break;
        default:
            abort();
    }
    // Both access bits give O_RDWR, and RdOnly alone gives O_RDONLY. Otherwise WrOnly is the only
    // bit left, since the default above ensures at least one is set.
    if ((mode & RdWr) == RdWr) {
        flags |= O_RDWR;
    } else if (mode & RdOnly) {
        flags |= O_RDONLY;
    } else {
        flags |= O_WRONLY;
    }
    if (mode & ForAppend) {
        flags |= O_APPEND;
    }
    if (mode & DirectAligned) {
        flags |= O_DIRECT;
    }
    if (mode & CloseOnExec) {
        flags |= O_CLOEXEC;
    }
    if (mode & Sync) {
        flags |= O_SYNC;
    }

    // open is retried while a signal interrupts it. Any other failure leaves Fd_ at -1, with
    // open's errno left for the caller.
    do {
        Fd_ = ::open(path.c_str(), flags, Permissions(mode));
    } while (Fd_ == -1 && errno == EINTR);
    if (Fd_ == -1) {
        return;
    }

    // The access hints are only advice, and their results are not checked.
    if (mode & NoReuse) {
        ::posix_fadvise(Fd_, 0, 0, POSIX_FADV_NOREUSE);
    }
    if (mode & Seq) {
        ::posix_fadvise(Fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (mode & NoReadAhead) {
        ::posix_fadvise(Fd_, 0, 0, POSIX_FADV_RANDOM);
    }

    // A path that is already gone (ENOENT) counts as removed. errno is saved first because Close
    // may change it.
    if ((mode & Transient) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        // The handle is not built yet, so its destructor will not close it.
        Close();
        throw std::filesystem::filesystem_error("remove", std::filesystem::path(path.c_str()),
                                                std::error_code(error, std::system_category()));
    }
}

void TFileHandle::Close() noexcept {
    if (Fd_ == -1) {
        return;
    }
    // Any close error other than EBADF is ignored, and the handle is still marked closed, so a
    // second Close does nothing.
    if (::close(Fd_) != 0) {
        const int fd = Fd_;
        if (errno == EBADF) {
            FailAndAbort("util/system/file", 340, "Close", "errno != EBADF",
                         " must not quietly close bad descriptor: fd=%d", fd);
        }
    }
    Fd_ = -1;
}

// The third argument becomes the line of the error location, so each public constructor reports
// its own.
TFile::TFile(const char* path, EOpenMode mode) : TFile(TString(path), mode, 921) {}

TFile::TFile(const TString& path, EOpenMode mode) : TFile(path, mode, 930) {}

TFile::TFile(const TString& path, EOpenMode mode, int line) : Impl_(MakeIntrusive<TImpl>(path, mode)) {
    // TFileHandle does not throw when open fails, so the check is made here. The text gives the
    // mode both by name and in hex.
    if (!Impl_->Handle.IsOpen()) {
        throw TThrowLocation("util/system/file", line) + TFileError()
            << "can't open " << QuoteEscaped(path) << " with mode " << OpenModeToText(mode) << " ("
            << ModeInHex(mode) << ")";
    }
    FileInitInstance();
}

size_t TFile::Read(void* buf, size_t len) {
    // A request over 1 GiB reads at most 1 GiB, so callers must loop for larger lengths. A closed
    // file takes the same error path as a failed read, with errno set to EBADF.
    constexpr size_t MaxPortion = size_t(1) << 30;
    const size_t want = len < MaxPortion ? len : MaxPortion;
    ssize_t got;
    if (!IsOpen()) {
        errno = EBADF;
        got = -1;
    } else {
        do {
            got = ::read(Fd(), buf, want);
        } while (got == -1 && errno == EINTR);
    }
    if (got == -1) {
        throw TThrowLocation("util/system/file", 1031) + TFileError()
            << "can not read data from " << QuoteEscaped(Name());
    }
    return static_cast<size_t>(got);
}

i64 TFile::Length() const noexcept {
    struct stat st;
    // When fstat fails, its errno is left for the caller.
    if (::fstat(Fd(), &st) != 0) {
        return -1;
    }
    if (!(st.st_mode & 0xE000)) {
        errno = EINVAL;
        return -1;
    }
    return st.st_size;
}

i64 TFile::Position() const noexcept {
    return ::lseek(Fd(), 0, SEEK_CUR);
}

i64 TFile::SeekTo(i64 pos) {
    const off_t result = ::lseek(Fd(), pos, SEEK_SET);
    // SEEK_SET makes the returned position equal pos on success.
    if (result == -1) {
        throw TThrowLocation("util/system/file", 966) + TFileError()
            << "can't seek " << pos << " bytes in " << QuoteEscaped(Name());
    }
    return result;
}

TFileInit* FileInitInstance() {
    return Singleton<TFileInit>();
}
