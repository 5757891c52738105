#pragma once

// Loading shared libraries at run time.
//
//   TDynamicLibrary verbs = OpenDynamicLibrary("libibverbs.so.1");
//   auto* open = reinterpret_cast<TOpenDevice>(verbs.FindSymbol("ibv_open_device"));
//
// dlopen and dlerror share one error state per process, so every load goes
// through DynamicLibraryLockInstance.

#include <utility>

#include "util/generic/string.h"
#include "util/system/mutex.h"

// A loaded library; closes it on destruction when it owns it.
class TDynamicLibrary {
public:
    TDynamicLibrary(void* handle, bool closeOnDestruction) noexcept : Handle_(handle), Close_(closeOnDestruction) {}
    TDynamicLibrary(TDynamicLibrary&& other) noexcept
        : Handle_(std::exchange(other.Handle_, nullptr)), Close_(other.Close_) {}
    TDynamicLibrary& operator=(TDynamicLibrary&& other) noexcept {
        TDynamicLibrary moved(std::move(other));
        std::swap(Handle_, moved.Handle_);
        std::swap(Close_, moved.Close_);
        return *this;
    }
    ~TDynamicLibrary();

    void* Handle() const noexcept { return Handle_; }
    // dlsym of the name; null when the library has no such symbol.
    void* FindSymbol(const char* name) const noexcept;

private:
    void* Handle_;
    bool Close_;
};

// dlopen with RTLD_NOW | RTLD_GLOBAL under the dynamic-library lock. Throws
// kexception with the loader's error text when the library does not load.
TDynamicLibrary OpenDynamicLibrary(const TString& path);

// The process-wide lock held around dlopen and the reading of dlerror.
TMutex& DynamicLibraryLockInstance();

// The text of dlerror(); empty when there is none. Call it under the lock.
TString DlErrorText();
