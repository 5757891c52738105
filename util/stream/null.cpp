/*
 * Implements the null stream: every read, skip and lend returns 0, every write is dropped, and one
 * instance comes from a singleton.
 */
#include "util/stream/null.h"

#include "util/generic/singleton.h"

size_t TNullInput::DoRead(void*, size_t) {
    return 0;
}

size_t TNullInput::DoSkip(size_t) {
    return 0;
}

size_t TNullInput::DoNext(const void**, size_t) {
    return 0;
}

void TNullOutput::DoWrite(const void*, size_t) {}

TNullIO* NullIOInstance() {
    return Singleton<TNullIO, 4>();
}
