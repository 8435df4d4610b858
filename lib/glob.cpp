// Shell-style wildcard matching. Only the most recent "*" is backtracked
// to, which is enough because a later star can absorb anything an earlier
// one could: the match runs in linear space and quadratic time at worst.
#include <orvek/glob.h>

namespace orvek {

namespace {

bool glob_match_limited(const char* pat, const char* str, size_t len)
{
    const char* back_pat = nullptr;
    size_t back_str = 0;
    size_t si = 0;
    // A character at or beyond the limit is the end of the text.
    auto text_at = [&](size_t i) -> unsigned char { return i < len ? static_cast<unsigned char>(str[i]) : 0; };

    for (;;) {
        unsigned char c = text_at(si++);
        unsigned char d = static_cast<unsigned char>(*pat++);

        switch (d) {
        case '?':
            if (c == '\0')
                return false;
            break;
        case '*':
            if (*pat == '\0')
                return true;
            back_pat = pat;
            back_str = --si;
            break;
        case '[': {
            // No class matches the end of the text, not even an inverted
            // one: the walk must never step past the terminator.
            if (c == '\0')
                return false;
            bool match = false;
            bool inverted = *pat == '!';
            const char* cls = pat + inverted;
            unsigned char a = static_cast<unsigned char>(*cls++);
            // The first member may be "]"; "a-b" is a range unless "-" is last.
            do {
                unsigned char b = a;
                if (a == '\0')
                    goto literal;  // unterminated: "[" stands for itself
                if (cls[0] == '-' && cls[1] != ']') {
                    b = static_cast<unsigned char>(cls[1]);
                    if (b == '\0')
                        goto literal;
                    cls += 2;
                }
                match |= a <= c && c <= b;
            } while ((a = static_cast<unsigned char>(*cls++)) != ']');
            if (match == inverted)
                goto backtrack;
            pat = cls;
            break;
        }
        case '\\':
            d = static_cast<unsigned char>(*pat++);
            [[fallthrough]];
        default:
        literal:
            if (c == d) {
                if (d == '\0')
                    return true;
                break;
            }
        backtrack:
            if (c == '\0' || !back_pat)
                return false;
            pat = back_pat;
            si = ++back_str;
            break;
        }
    }
}

}  // namespace

bool glob_match(const char* pat, const char* str) { return glob_match_limited(pat, str, ~size_t(0)); }

bool glob_match_len(const char* pat, const char* str, size_t len) { return glob_match_limited(pat, str, len); }

}  // namespace orvek
