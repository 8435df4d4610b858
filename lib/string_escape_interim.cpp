// TODO(interim): escaping of byte strings for "%pE", until the string
// helpers that own it are merged; drop this file then.
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Rewrites a byte string with backslash escapes chosen by flags. For each byte the main loop
// decides whether it passes unchanged; otherwise the escape forms are tried in a fixed order, and
// a byte none of them takes is copied as it is. Output goes through a writer that stores only up
// to the end but keeps advancing, so the result is the full length needed.
struct escape_out {
    char* p;
    char* end;

    void put(char c)
    {
        if (p < end)
            *p = c;
        ++p;
    }
};

bool escape_one(escape_out& out, unsigned char c, unsigned flags)
{
    if ((flags & ESCAPE_SPACE) && c >= 0x09 && c <= 0x0d) {
        out.put('\\');
        // The letters follow the codes 0x09 to 0x0d in order: 0x0a has index 1 and gives n.
        out.put("tnvfr"[c - 0x09]);
        return true;
    }
    if (flags & ESCAPE_SPECIAL) {
        char e = 0;
        switch (c) {
        case '\\': e = '\\'; break;
        case 0x07: e = 'a'; break;
        case 0x1b: e = 'e'; break;
        case '"': e = '"'; break;
        }
        if (e) {
            out.put('\\');
            out.put(e);
            return true;
        }
    }
    // This has to precede the octal form, which would write a NUL as three digits.
    if ((flags & ESCAPE_NULL) && c == 0) {
        out.put('\\');
        out.put('0');
        return true;
    }
    // Octal takes any byte that gets here, so hex has an effect only without it.
    if (flags & ESCAPE_OCTAL) {
        out.put('\\');
        out.put(char('0' + ((c >> 6) & 07)));
        out.put(char('0' + ((c >> 3) & 07)));
        out.put(char('0' + (c & 07)));
        return true;
    }
    if (flags & ESCAPE_HEX) {
        out.put('\\');
        out.put('x');
        out.put(hex_asc_hi(c));
        out.put(hex_asc_lo(c));
        return true;
    }
    return false;
}

}  // namespace

int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags, const char* only)
{
    escape_out out{dst, dst + osz};
    const bool is_dict = only && *only;
    const bool is_append = flags & ESCAPE_APPEND;

    while (isz--) {
        const unsigned char c = static_cast<unsigned char>(*src++);
        // The search for a character in the set also finds its terminator.
        const bool in_dict = is_dict && (c == 0 || strchr(only, c));
        // Under ESCAPE_APPEND, a byte in the set loses the exemptions below and is escaped even if
        // printable.
        const bool keep_listed = !(is_append && in_dict);

        if ((is_dict && !in_dict && !is_append) ||
            (vsp_isprint(c) && c < 0x80 && (flags & ESCAPE_NAP) && keep_listed) ||
            (vsp_isprint(c) && (flags & ESCAPE_NP) && keep_listed) ||
            (c < 0x80 && (flags & ESCAPE_NA) && keep_listed)) {
            out.put(char(c));
            continue;
        }
        if (!escape_one(out, c, flags))
            out.put(char(c));
    }
    // A result above osz means the output was cut; no NUL is added.
    return int(out.p - dst);
}

}  // namespace orvek
