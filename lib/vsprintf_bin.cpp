// Packed-argument printing (vbin_printf, bstr_printf) and allocating printing
// (kasprintf and its relatives).
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Items of the packed buffer are aligned naturally, but never beyond 4 bytes.
template <typename T>
constexpr size_t packed_align = sizeof(T) < 4 ? sizeof(T) : 4;

// Offsets in the packed buffer are aligned as addresses are: the buffer
// starts on a word.
vsp_pos align_up(vsp_pos p, size_t a)
{
    return vsp_advance(p, (a - p.count % a) % a);
}

// Whether n more bytes fit at the position.
bool fits(vsp_pos p, size_t n) { return p.count <= p.size && p.size - p.count >= n; }

// Stores value as a T at the aligned position when it fits; always advances.
template <typename T>
vsp_pos save_value(vsp_pos str, unsigned long long value)
{
    str = align_up(str, packed_align<T>);
    if (fits(str, sizeof(T))) {
        char* at = str.start + str.count;
        if constexpr (sizeof(T) == 8) {
            // Most significant word first, on every processor.
            const u32 words[2] = {u32(value >> 32), u32(value)};
            memcpy(at, words, sizeof words);
        } else {
            const T v = T(value);
            memcpy(at, &v, sizeof v);
        }
    }
    return vsp_advance(str, sizeof(T));
}

}  // namespace

// An item is stored only when all of it fits, so the record is complete
// exactly when the size returned is at most the size given; a record that
// left anything out reports the larger size it needs.
int vbin_printf(u32* bin_buf, size_t size, const char* fmt, va_list args)
{
    format_spec fspec = {};
    char* const start = reinterpret_cast<char*>(bin_buf);
    vsp_pos str = vsp_start(start, size > ~size_t(0) / sizeof(u32) ? ~size_t(0) : size * sizeof(u32));

    while (*fmt) {
        int read = format_decode(fmt, &fspec);
        fmt += read;

        switch (fspec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
            break;
        case FORMAT_TYPE_INVALID:
            goto out;
        case FORMAT_TYPE_WIDTH:
        case FORMAT_TYPE_PRECISION: {
            int width = va_arg(args, int);
            str = save_value<int>(str, unsigned(width));
            // A pointer rendered now must see its width.
            if (*fmt == 'p')
                set_field_width(&fspec, width);
            break;
        }
        case FORMAT_TYPE_CHAR:
            str = save_value<char>(str, unsigned(va_arg(args, int)));
            break;
        case FORMAT_TYPE_STR: {
            const char* s = va_arg(args, const char*);
            if (const char* err = check_pointer_msg(s))
                s = err;
            size_t len = strlen(s) + 1;
            if (fits(str, len))
                memcpy(str.start + str.count, s, len);
            str = vsp_advance(str, len);
            break;
        }
        case FORMAT_TYPE_PTR:
            if (packed_pointer_value_only(*fmt)) {
                str = save_value<unsigned long>(str, reinterpret_cast<unsigned long>(va_arg(args, void*)));
                break;
            }
            str = pointer(fmt, str, va_arg(args, void*), fspec);
            // The text's NUL is always counted, so that a buffer of the
            // returned size holds the whole text.
            terminate(str);
            str = vsp_advance(str, 1);
            while (vsp_isalnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_LONG_LONG:
            str = save_value<long long>(str, va_arg(args, unsigned long long));
            break;
        case FORMAT_TYPE_ULONG:
        case FORMAT_TYPE_LONG:
            str = save_value<unsigned long>(str, va_arg(args, unsigned long));
            break;
        case FORMAT_TYPE_SIZE_T:
            str = save_value<size_t>(str, va_arg(args, size_t));
            break;
        case FORMAT_TYPE_UBYTE:
        case FORMAT_TYPE_BYTE:
            str = save_value<char>(str, unsigned(va_arg(args, int)));
            break;
        case FORMAT_TYPE_USHORT:
        case FORMAT_TYPE_SHORT:
            str = save_value<short>(str, unsigned(va_arg(args, int)));
            break;
        default:
            str = save_value<int>(str, unsigned(va_arg(args, int)));
            break;
        }
    }
out:
    return int(align_up(str, sizeof(u32)).count / sizeof(u32));
}

int bprintf(u32* bin_buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = vbin_printf(bin_buf, size, fmt, args);
    va_end(args);
    return ret;
}

char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    unsigned first = unsigned(vsnprintf(nullptr, 0, fmt, aq));
    va_end(aq);

    auto* p = static_cast<char*>(kmalloc(first + 1, gfp));
    if (!p)
        return nullptr;

    unsigned second = unsigned(vsnprintf(p, first + 1, fmt, ap));
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second, fmt);
    return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char*), gfp);
    return kvasprintf(gfp, fmt, ap);
}

}  // namespace orvek
