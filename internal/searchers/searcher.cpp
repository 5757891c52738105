#include "internal/searchers/searcher.h"

namespace NSearchers {
    RE2::Options SearcherRe2Options() {
        RE2::Options options;
        options.set_max_mem(8 << 20);
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_case_sensitive(true);
        options.set_never_capture(false);
        options.set_log_errors(false);
        options.set_posix_syntax(false);
        options.set_longest_match(false);
        options.set_literal(false);
        options.set_never_nl(false);
        options.set_dot_nl(false);
        options.set_perl_classes(false);
        options.set_word_boundary(false);
        options.set_one_line(false);
        return options;
    }
}  // namespace NSearchers
