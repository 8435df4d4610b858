// TODO(interim): a small formatting engine for the standard conversions
// (%d %i %u %x %X %o %c %s %p %% with flags, width, precision and the length
// modifiers hh h l ll z t), enough for the start-up messages. The full engine
// with its pointer extensions replaces this file.
#include <orvek/kernel.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct out_buf {
    char* pos;
    char* end;
    size_t count;

    void put(char c)
    {
        if (pos < end)
            *pos++ = c;
        ++count;
    }
};

enum : unsigned { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

void put_padded(out_buf& o, const char* s, int len, int width, unsigned flags)
{
    int pad = width > len ? width - len : 0;
    if (!(flags & F_LEFT))
        while (pad-- > 0)
            o.put(' ');
    for (int i = 0; i < len; ++i)
        o.put(s[i]);
    if (flags & F_LEFT)
        while (pad-- > 0)
            o.put(' ');
}

void put_number(out_buf& o, unsigned long long v, bool negative, unsigned base, bool upper, int width,
                int precision, unsigned flags)
{
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (v == 0 && precision != 0)
        digits[n++] = '0';
    while (v) {
        digits[n++] = set[v % base];
        v /= base;
    }
    char prefix[3];
    int np = 0;
    if (negative)
        prefix[np++] = '-';
    else if (flags & F_PLUS)
        prefix[np++] = '+';
    else if (flags & F_SPACE)
        prefix[np++] = ' ';
    if ((flags & F_ALT) && base == 16 && n && !(n == 1 && digits[0] == '0')) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    if ((flags & F_ALT) && base == 8 && (n == 0 || digits[n - 1] != '0') && precision <= n)
        precision = n + 1;
    int zeros = precision > n ? precision - n : 0;
    int len = np + zeros + n;
    if ((flags & F_ZERO) && !(flags & F_LEFT) && precision < 0 && width > len) {
        zeros += width - len;
        len = width;
    }
    int pad = width > len ? width - len : 0;
    if (!(flags & F_LEFT))
        while (pad-- > 0)
            o.put(' ');
    for (int i = 0; i < np; ++i)
        o.put(prefix[i]);
    while (zeros-- > 0)
        o.put('0');
    while (n-- > 0)
        o.put(digits[n]);
    if (flags & F_LEFT)
        while (pad-- > 0)
            o.put(' ');
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    out_buf o{buf, buf + (size ? size - 1 : 0), 0};
    if (!size)
        o.end = o.pos = nullptr;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            o.put(*p);
            continue;
        }
        unsigned flags = 0;
        for (;; ++p) {
            char c = p[1];
            if (c == '-') flags |= F_LEFT;
            else if (c == '+') flags |= F_PLUS;
            else if (c == ' ') flags |= F_SPACE;
            else if (c == '#') flags |= F_ALT;
            else if (c == '0') flags |= F_ZERO;
            else break;
        }
        ++p;
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                flags |= F_LEFT;
                width = -width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            for (width = 0; *p >= '0' && *p <= '9'; ++p)
                width = width * 10 + (*p - '0');
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                for (precision = 0; *p >= '0' && *p <= '9'; ++p)
                    precision = precision * 10 + (*p - '0');
            }
        }
        int length = 0;  // 'H' hh, 'h', 'l', 'L' ll
        if (*p == 'h') {
            length = p[1] == 'h' ? (++p, 'H') : 'h';
            ++p;
        } else if (*p == 'l') {
            length = p[1] == 'l' ? (++p, 'L') : 'l';
            ++p;
        } else if (*p == 'z' || *p == 't') {
            length = 'l';
            ++p;
        }
        char conv = *p;
        if (!conv)
            break;
        switch (conv) {
        case 'c': {
            char c = char(va_arg(args, int));
            put_padded(o, &c, 1, width, flags);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "(null)";
            int len = int(strnlen(s, precision < 0 ? ~0u : unsigned(precision)));
            put_padded(o, s, len, width, flags);
            break;
        }
        case 'p': {
            unsigned long v = reinterpret_cast<unsigned long>(va_arg(args, void*));
            // Skip any extension letters: this engine prints the raw address.
            while ((p[1] >= 'a' && p[1] <= 'z') || (p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= '0' && p[1] <= '9'))
                ++p;
            put_number(o, v, false, 16, false, width < 0 ? 8 : width, -1, flags | F_ZERO);
            break;
        }
        case '%':
            o.put('%');
            break;
        case 'd':
        case 'i': {
            long long v = length == 'L' ? va_arg(args, long long)
                        : length == 'l' ? va_arg(args, long)
                                        : va_arg(args, int);
            if (length == 'h') v = short(v);
            if (length == 'H') v = static_cast<signed char>(v);
            unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
            put_number(o, mag, v < 0, 10, false, width, precision, flags);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = length == 'L' ? va_arg(args, unsigned long long)
                                 : length == 'l' ? va_arg(args, unsigned long)
                                                 : va_arg(args, unsigned int);
            if (length == 'h') v = static_cast<unsigned short>(v);
            if (length == 'H') v = static_cast<unsigned char>(v);
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            put_number(o, v, false, base, conv == 'X', width, precision, flags & ~(F_PLUS | F_SPACE));
            break;
        }
        default:
            // An unknown conversion ends the output at this point.
            goto done;
        }
    }
done:
    if (size)
        *(o.pos ? o.pos : buf) = '\0';
    return int(o.count);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (size == 0)
        return 0;
    return n < int(size) ? n : int(size) - 1;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

}  // namespace orvek
