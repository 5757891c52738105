/*
 * Trims ASCII white space from both ends by moving one pointer forward and another back, then
 * assigns only the range between them. When nothing is trimmed, it assigns the whole string, so
 * the block is shared.
 */
#include "util/string/strip.h"

#include "util/string/ascii.h"

void StripAsciiSpace(const TString& in, TString& out) {
    const char* begin = in.data();
    const char* end = begin + in.size();
    const char* first = begin;
    while (first != end && IsAsciiSpace(*first)) {
        ++first;
    }
    const char* last = end;
    // last stops at first, so an input that is all white space gives an empty range and the
    // pointers never cross.
    while (last != first && IsAsciiSpace(last[-1])) {
        --last;
    }
    if (first == begin && last == end) {
        out = in;
    } else {
        out.Assign(first, static_cast<size_t>(last - first));
    }
}
