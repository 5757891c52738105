/*
 * Builds TLoadEOF errors with a location prefix, and reads a length-prefixed string in steps of at
 * most 64 KiB, growing the string only as bytes arrive and treating any short read as the end of
 * the data.
 */
#include "util/ksaveload.h"

#include "util/system/types.h"

void ThrowLoadEOF(size_t expected, size_t obtained, TStringBuf what) {
    throw TThrowLocation("util/ksaveload", 17) + TLoadEOF()
        << "can not load " << what << "(" << ui64(expected) << ", " << ui64(obtained) << " bytes)";
}

void LoadTString(IInputStream* in, TString& out) {
    ui32 shortLen = 0;
    LoadPod(in, shortLen);
    ui64 len = shortLen;
    if (shortLen == 0xFFFFFFFFu) {
        LoadPod(in, len);
    }
    // At most this much room is added ahead of the bytes that really came.
    constexpr size_t Step = 64 * 1024;
    out.resize(0);
    size_t loaded = 0;
    while (loaded < len) {
        const size_t want = len - loaded < Step ? static_cast<size_t>(len - loaded) : Step;
        // For a length of 131072 the string is resized to 65536, then to 131072; with only 70000
        // bytes, the second step gets 4464 and the string is cut to 70000 before the throw.
        out.resize(loaded + want);
        const size_t got = in->Load(out.Detach() + loaded, want);
        loaded += got;
        if (got != want) {
            out.resize(loaded);
            ThrowLoadEOF(len, loaded, "pod array");
        }
    }
}
