/*
 * Serves blocks of exactly the asked length from malloc, turns a null result into std::bad_alloc,
 * and offers one process-wide instance.
 */
#include "util/memory/alloc.h"

#include <cstdlib>
#include <new>

#include "util/generic/singleton.h"

IAllocator::TBlock TDefaultAllocator::Allocate(size_t len) {
    void* data = std::malloc(len);
    if (!data) {
        throw std::bad_alloc();
    }
    return {data, len};
}

void TDefaultAllocator::Release(const TBlock& block) noexcept {
    std::free(block.Data);
}

IAllocator* DefaultAllocatorInstance() {
    return Singleton<TDefaultAllocator, 0>();
}
