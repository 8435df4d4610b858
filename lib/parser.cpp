// Matching option text against token patterns, and reading the values.
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/parser.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Recognises options by trying one text against a table of patterns in order, and turns the value
// parts into numbers or strings. A successful match records where each value begins and ends
// inside the caller's own text, without copying, so that text must outlive the spans. The number
// readers then copy a span out and terminate it, because the text goes on after the value, while
// the wildcard matcher stands apart and works on two plain strings.
constexpr size_t number_buf_len = 24;

bool match_one(char* s, const char* p, match_span args[])
{
    int argc = 0;
    if (!p)
        return true;
    for (;;) {
        // A length of -1 means that the pattern gave none after the percent sign.
        long len = -1;
        const char* meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        if (strncmp(p, s, size_t(meta - p)))
            return false;
        s += meta - p;
        p = meta + 1;

        if (isdigit(*p)) {
            // The parse also moves p past the digits. The length is applied to strings alone; the
            // number cases ignore it.
            len = long(simple_strtoul(p, const_cast<char**>(&p), 10));
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }
        if (argc >= MAX_OPT_ARGS)
            return false;

        args[argc].from = s;
        unsigned base;
        switch (*p++) {
        case 's': {
            size_t str_len = strlen(s);
            if (str_len == 0)
                return false;
            // A given length is an upper limit: "%3s" on "abcdef" yields "abc" and matching goes
            // on at "def", while on "ab" it yields "ab".
            if (len == -1 || size_t(len) > str_len)
                len = long(str_len);
            args[argc].to = s + len;
            break;
        }
        case 'd':
            simple_strtol(s, &args[argc].to, 0);
            goto num;
        case 'u':
            base = 0;
            goto unsigned_num;
        case 'o':
            base = 8;
            goto unsigned_num;
        case 'x':
            base = 16;
        unsigned_num:
            simple_strtoul(s, &args[argc].to, base);
        num:
            // The parser stopped where it began, so there were no digits and the pattern does not
            // fit.
            if (args[argc].to == args[argc].from)
                return false;
            break;
        default:
            return false;
        }
        s = args[argc].to;
        argc++;
    }
}

// The span as a NUL-terminated text in buf; -ERANGE when it is too long
// for a number.
int copy_number(const match_span* s, char (&buf)[number_buf_len])
{
    size_t len = size_t(s->to - s->from);
    // One byte is kept for the terminator, so 23 characters fit and 24 do not.
    if (len >= number_buf_len)
        return -ERANGE;
    memcpy(buf, s->from, len);
    buf[len] = '\0';
    return 0;
}

int match_number(match_span* s, int* result, unsigned base)
{
    char buf[number_buf_len];
    if (copy_number(s, buf))
        return -ERANGE;
    char* endp;
    long val = simple_strtol(buf, &endp, base);
    // Text after the digits is accepted here, unlike in match_uint, where kstrtouint refuses it.
    if (endp == buf)
        return -EINVAL;
    *result = int(val);
    return 0;
}

}  // namespace

int match_token(char* s, const token_pattern* table, match_span args[MAX_OPT_ARGS])
{
    const token_pattern* p = table;
    // There is no end check: the table has to close with an entry whose pattern is null, which
    // match_one accepts for any text.
    while (!match_one(s, p->pattern, args))
        p++;
    return p->token;
}

int match_int(match_span* s, int* result) { return match_number(s, result, 0); }
int match_octal(match_span* s, int* result) { return match_number(s, result, 8); }
int match_hex(match_span* s, int* result) { return match_number(s, result, 16); }

int match_uint(match_span* s, unsigned int* result)
{
    char buf[number_buf_len];
    if (copy_number(s, buf))
        return -ERANGE;
    return kstrtouint(buf, 10, result);
}

int match_u64(match_span* s, u64* result)
{
    char* buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    unsigned long long val;
    int ret = kstrtoull(buf, 0, &val);
    // On failure the caller's value is left untouched.
    if (!ret)
        *result = val;
    kfree(buf);
    return ret;
}

size_t match_strlcpy(char* dest, const match_span* src, size_t size)
{
    // The full length is returned even when the copy was cut, so a result of size or more tells
    // the caller of truncation.
    size_t ret = size_t(src->to - src->from);
    if (size) {
        size_t len = min(ret, size - 1);
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char* match_strdup(const match_span* s)
{
    return kmemdup_nul(s->from, size_t(s->to - s->from), GFP_KERNEL);
}

bool match_wildcard(const char* pattern, const char* str)
{
    const char* s = str;
    const char* p = pattern;
    bool star = false;
    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            star = true;
            // Remember where the latest star began to match; a later mismatch lets it swallow one
            // more character and tries the rest of the pattern again from there.
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    // The text is used up, and a star left over may stand for nothing.
    if (*p == '*')
        ++p;
    return !*p;
}

}  // namespace orvek
