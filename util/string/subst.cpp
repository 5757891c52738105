/*
 * Replaces every occurrence of a byte string in a TString and picks one of two ways by length. A
 * longer replacement builds a new string and moves it into s, but only after a first match is
 * found. A shorter or equal one detaches s and compacts it in place, with a write pointer that
 * trails the read pointer. Both ways find matches with FindNext, which locates the first byte with
 * memchr and confirms the rest with memcmp.
 */
#include "util/string/subst.h"

#include <cstring>

namespace {
    // The first occurrence of what in [pos, end), or end.
    const char* FindNext(const char* pos, const char* end, const char* what, size_t whatLen) noexcept {
        // The loop runs only while a whole match still fits. memchr scans just the positions where
        // one could start: with 10 bytes left and whatLen 3, that is 8 positions.
        while (static_cast<size_t>(end - pos) >= whatLen) {
            const void* first = std::memchr(pos, what[0], static_cast<size_t>(end - pos) - whatLen + 1);
            if (!first) {
                return end;
            }
            pos = static_cast<const char*>(first);
            if (std::memcmp(pos, what, whatLen) == 0) {
                return pos;
            }
            // After a false match the search restarts one byte later, so a candidate that overlaps
            // the rejected one is still tried.
            ++pos;
        }
        return end;
    }

    void ReplaceGrowing(TString& s, const char* what, size_t whatLen, const char* with, size_t withLen) {
        const char* begin = s.data();
        const char* end = begin + s.size();
        const char* found = FindNext(begin, end, what, whatLen);
        // With no match, s is returned untouched, so a shared s stays shared.
        if (found == end) {
            return;
        }
        TString result;
        // A third more than the input is only a first guess; append grows the string further when
        // needed.
        result.reserve(s.size() + s.size() / 3);
        const char* pos = begin;
        while (found != end) {
            result.append(pos, static_cast<size_t>(found - pos));
            result.append(with, withLen);
            pos = found + whatLen;
            found = FindNext(pos, end, what, whatLen);
        }
        result.append(pos, static_cast<size_t>(end - pos));
        s = std::move(result);
    }

    void ReplaceShrinking(TString& s, const char* what, size_t whatLen, const char* with, size_t withLen) {
        // Detach gives s a block of its own before any byte is written, so strings that shared it
        // keep the old text.
        char* begin = s.Detach();
        const char* end = begin + s.size();
        char* out = begin;
        const char* pos = begin;
        for (const char* found = FindNext(pos, end, what, whatLen); found != end;
             found = FindNext(pos, end, what, whatLen)) {
            // The kept stretch moves down over the room freed by earlier replacements.
            const size_t kept = static_cast<size_t>(found - pos);
            // out trails pos by whatLen - withLen for each match so far, so it never overtakes
            // bytes still to be read. Because the ranges may overlap, memmove is used. For "aaaa"
            // with "aa" → "b", the second match finds out at 1 and pos at 2.
            if (out != pos && kept) {
                std::memmove(out, pos, kept);
            }
            out += kept;
            if (withLen) {
                std::memcpy(out, with, withLen);
            }
            out += withLen;
            pos = found + whatLen;
        }
        const size_t tail = static_cast<size_t>(end - pos);
        if (out != pos && tail) {
            std::memmove(out, pos, tail);
        }
        out += tail;
        // The new length is what was written: "aaaa" with "aa" → "b" ends with out at begin + 2.
        s.resize(static_cast<size_t>(out - begin));
    }
}  // namespace

void ReplaceAll(TString& s, const char* what, size_t whatLen, const char* with, size_t withLen) {
    // An empty search text would match between every two bytes; it is taken to match nowhere.
    if (whatLen == 0) {
        return;
    }
    if (withLen > whatLen) {
        ReplaceGrowing(s, what, whatLen, with, withLen);
    } else {
        ReplaceShrinking(s, what, whatLen, with, withLen);
    }
}
