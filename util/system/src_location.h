#pragma once

// Source locations as they appear in messages: the path relative to the source
// root without its extension ("util/memory/tempbuf") and the line.

#include <cstddef>

#include "util/generic/strbuf.h"

// Length of a path without the extension of its last component.
constexpr size_t SourceStemLength(const char* path) noexcept {
    size_t len = 0;
    size_t stem = 0;
    bool dotSeen = false;
    for (; path[len]; ++len) {
        if (path[len] == '/') {
            dotSeen = false;
        } else if (path[len] == '.') {
            stem = len;
            dotSeen = true;
        }
    }
    return dotSeen ? stem : len;
}

// Length of the "../" steps before a path: a compiler cache with a base
// folder hands the compiler paths relative to the build folder.
constexpr size_t SourceUpStepsLength(const char* path) noexcept {
    size_t len = 0;
    while (path[len] == '.' && path[len + 1] == '.' && path[len + 2] == '/') {
        len += 3;
    }
    return len;
}

// A path without its extension and without the steps up before it.
constexpr TStringBuf SourceFile(const char* path) noexcept {
    const size_t up = SourceUpStepsLength(path);
    return TStringBuf(path + up, SourceStemLength(path) - up);
}

// The build maps the source root away from an absolute __FILE__ and the steps
// up are skipped from a relative one, so this is "util/system/tls".
#define K_SOURCE_FILE (SourceFile(__FILE__))
