#pragma once

// Small text helpers of the HTTP readers.
//
//   ForEachListItem("gzip, br", [](TStringBuf item) { ... });   // "gzip", then "br"

#include "util/generic/strbuf.h"
#include "util/string/ascii.h"

// text without leading and trailing ASCII white space.
inline TStringBuf StripHttpSpace(TStringBuf text) noexcept {
    while (!text.empty() && IsAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// text equals lower, a lower-case word, ignoring ASCII case.
inline bool EqualsNoCase(TStringBuf text, TStringBuf lower) noexcept {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (AsciiToLower(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

// Calls func with each item of a comma-separated list, white space stripped.
template <typename TFunc>
void ForEachListItem(TStringBuf list, TFunc&& func) {
    while (true) {
        const size_t comma = list.find(',');
        func(StripHttpSpace(list.substr(0, comma)));
        if (comma == TStringBuf::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}
