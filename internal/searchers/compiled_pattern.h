#pragma once

// One entry of a searcher's compiled list: a compiled expression and the index
// of the source pattern it was made from.
//
//   compiled.push_back({tokenIndex, std::make_unique<re2::RE2>(text, options)});
//   if (!compiled.back().Regexp->ok()) return false;

#include <re2/re2.h>

#include <cstddef>
#include <memory>

namespace NSearchers {
    struct TCompiledPattern {
        // For a whole-token searcher the token pattern index; for a key=value
        // searcher the value pattern index.
        size_t PatternId = 0;
        // Owned; deleted with the entry. Entries move but never copy.
        std::unique_ptr<re2::RE2> Regexp;
    };
}  // namespace NSearchers
