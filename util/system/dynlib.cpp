/*
 * Wraps dlopen, dlsym and dlclose. OpenDynamicLibrary loads under a process-wide singleton mutex
 * and, on failure, throws with the dlerror text read under that same lock. The returned object
 * closes its handle on destruction when it owns one.
 */
#include "util/system/dynlib.h"

#include <dlfcn.h>

#include "util/generic/exception.h"
#include "util/generic/singleton.h"

TDynamicLibrary::~TDynamicLibrary() {
    if (Handle_ && Close_) {
        dlclose(Handle_);
    }
}

void* TDynamicLibrary::FindSymbol(const char* name) const noexcept {
    return dlsym(Handle_, name);
}

TMutex& DynamicLibraryLockInstance() {
    return *Singleton<TMutex>();
}

TString DlErrorText() {
    const char* text = dlerror();
    return text ? TString(text) : TString();
}

TDynamicLibrary OpenDynamicLibrary(const TString& path) {
    TMutexGuard guard(DynamicLibraryLockInstance());
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        throw TThrowLocation{"util/system/dynlib", 56} + kexception() << DlErrorText();
    }
    return TDynamicLibrary(handle, true);
}
