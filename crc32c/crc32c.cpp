/*
 * Holds the process CRC-32C engine, picked once from cpuid and freed with Delete at exit.
 */
#include "crc32c/crc32c.h"

#include <cpuid.h>

#include "crc32c/implementations.h"
#include "util/generic/singleton.h"

bool HasSse42() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when leaf 1 is unsupported, which counts as no SSE4.2.
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2);
}

TCrc32cHolder::TCrc32cHolder() : Engine_(HasSse42() ? NewCrc32cSse4() : NewCrc32cTable()) {}

TCrc32cHolder::~TCrc32cHolder() {
    Engine_->Delete();
}

TCrc32cHolder* Crc32cInstance() {
    return Singleton<TCrc32cHolder>();
}
