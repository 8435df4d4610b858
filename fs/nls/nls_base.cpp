// The character-set registry with its built-in default table, and the
// UTF-8, UTF-32 and UTF-16 conversions.
//
// Locking: nls_lock guards the registry list; a table found stays usable
// because its owner module is referenced until unload_nls.
#include <orvek/errno.h>
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/nls.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// ---- UTF-8 ----------------------------------------------------------------------

struct utf8_table {
    int cmask;
    int cval;
    int shift;
    // Serves both directions: decoding masks off the lead byte's marker bits with it, encoding
    // takes it as the largest value the row can hold.
    long lmask;
    long lval;
};

// Rows by sequence length: lead-byte mask and value, bits carried in
// continuation bytes, the largest value of the row and the smallest (the
// previous row's largest plus one).
constexpr utf8_table utf8_tab[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

// The five- and six-byte rows start above this limit, so a sequence matching them is still
// refused.
constexpr unicode_t UNICODE_MAX = 0x0010ffff;
constexpr unicode_t PLANE_SIZE = 0x00010000;
// Clears the low eleven bits, so that 0xD800 to 0xDFFF all compare equal to SURROGATE_PAIR; the
// SURROGATE_LOW bit then tells the two halves apart.
constexpr unicode_t SURROGATE_MASK = 0xfffff800;
constexpr unicode_t SURROGATE_PAIR = 0x0000d800;
constexpr unicode_t SURROGATE_LOW = 0x00000400;
constexpr unicode_t SURROGATE_BITS = 0x000003ff;

// UTF-16 units are stored in the CPU's order, swapped for the other one.
// Which order swaps depends on the CPU: on the big-endian board a
// little-endian string swaps, on a little-endian host a big-endian one.
inline bool utf16_swaps(utf16_endian endian)
{
    return cpu_is_big_endian ? endian == UTF16_LITTLE_ENDIAN : endian == UTF16_BIG_ENDIAN;
}

void put_utf16(u16* s, unsigned c, utf16_endian endian)
{
    *s = utf16_swaps(endian) ? swab16(u16(c)) : u16(c);
}

unsigned get_utf16(unsigned c, utf16_endian endian) { return utf16_swaps(endian) ? swab16(u16(c)) : c; }

// ---- The default table (ISO 8859-1) ----------------------------------------------

int uni2char(u16 uni, unsigned char* out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    // Only page 0 exists, and code point 0 maps to no character.
    if (uni >> 8)
        return -EINVAL;
    if ((uni & 0xff) == 0)
        return -EINVAL;
    out[0] = u8(uni & 0xff);
    return 1;
}

int char2uni(const unsigned char* rawstring, int boundlen, u16* uni)
{
    *uni = rawstring[0];
    if (*uni == 0)
        return -EINVAL;
    return 1;
}

// Only the ASCII letters change: with lower set, 'A' (65) becomes 97, while 0xC4 and every other
// byte map to themselves.
constexpr auto make_case_table(bool lower)
{
    struct table {
        unsigned char c[256];
    } t{};
    for (int i = 0; i < 256; i++) {
        int c = i;
        if (lower && i >= 'A' && i <= 'Z')
            c = i - 'A' + 'a';
        if (!lower && i >= 'a' && i <= 'z')
            c = i - 'a' + 'A';
        t.c[i] = static_cast<unsigned char>(c);
    }
    return t;
}

constexpr auto charset2lower = make_case_table(true);
constexpr auto charset2upper = make_case_table(false);

constinit nls_table default_table = {
    .charset = "default",
    .uni2char = uni2char,
    .char2uni = char2uni,
    .charset2lower = charset2lower.c,
    .charset2upper = charset2upper.c,
};

// ---- The registry ----------------------------------------------------------------

constinit nls_table* tables = &default_table;
constinit spinlock_t nls_lock{};

// The module reference is taken under nls_lock, so unregister_nls cannot unlink the table between
// the match and the reference. Null means either no match by name or alias, or an owner that could
// not be referenced.
nls_table* find_nls(const char* charset)
{
    spin_guard g(&nls_lock);
    nls_table* nls;
    for (nls = tables; nls; nls = nls->next) {
        if (!strcmp(nls->charset, charset))
            break;
        if (nls->alias && !strcmp(nls->alias, charset))
            break;
    }
    if (nls && !try_module_get(nls->owner))
        nls = nullptr;
    return nls;
}

}  // namespace

// Returns the number of bytes used. Each failed row folds one more continuation byte into l, and
// the matching row then strips the marker. E2 82 AC gives l = 0xE2, 0x3882, 0xE20AC; the third row
// masks that to 0x20AC and returns 3.
int utf8_to_utf32(const u8* s, int inlen, unicode_t* pu)
{
    unsigned long l;
    int c0, c, nc;
    nc = 0;
    c0 = *s;
    l = unsigned(c0);
    for (const utf8_table* t = utf8_tab; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= static_cast<unsigned long>(t->lmask);
            // The lower bound refuses overlong forms: C0 80 masks down to 0, below the 0x80 of its
            // row.
            if (long(l) < t->lval || l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
                return -EILSEQ;
            *pu = unicode_t(l);
            return nc;
        }
        // Tested before the next byte is read, so a sequence cut short by inlen gives -EOVERFLOW
        // rather than -EILSEQ.
        if (inlen <= nc)
            return -EOVERFLOW;
        s++;
        // The flip turns a continuation byte 10xxxxxx into 00xxxxxx, so either top bit left set
        // marks a wrong byte.
        c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -EILSEQ;
        l = (l << 6) | unsigned(c);
    }
    return -EILSEQ;
}

int utf32_to_utf8(unicode_t u, u8* s, int maxout)
{
    if (!s)
        return 0;
    unsigned long l = u;
    if (l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
        return -EILSEQ;
    int nc = 0;
    // maxout drops along with the rows, so row n is reached only if n bytes fit, and nothing is
    // written otherwise. 0x20AC needs maxout of at least 3 and comes out as E2 82 AC.
    for (const utf8_table* t = utf8_tab; t->cmask && maxout; t++, maxout--) {
        nc++;
        if (long(l) <= t->lmask) {
            int c = t->shift;
            *s = u8(t->cval | (l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = u8(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -EOVERFLOW;
}

// Returns the count of units written and adds no terminator. Input ends at inlen or a zero byte; a
// malformed or truncated sequence fails the whole call with -EINVAL, though earlier units are
// already stored.
int utf8s_to_utf16s(const u8* s, int inlen, utf16_endian endian, u16* pwcs, int maxout)
{
    u16* op = pwcs;
    if (inlen <= 0 || maxout <= 0)
        return 0;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            unicode_t u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                // A pair is never split: with one unit left the conversion ends before it.
                if (maxout < 2)
                    break;
                // 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten bits
                // 0x200 give 0xDE00.
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return int(op - pwcs);
}

int utf16s_to_utf8s(const u16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout)
{
    u8* op = s;
    if (inlen <= 0 || maxout <= 0)
        return 0;
    while (inlen > 0 && maxout > 0) {
        unsigned long u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW) {
                    // A low surrogate on its own is dropped.
                    continue;
                }
                if (inlen <= 0)
                    break;
                // Only peeked at: if it is no low half, it stays in the input and the next round
                // converts it by itself.
                unsigned long v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
                    // A high surrogate without its low half is dropped.
                    continue;
                }
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(unicode_t(u), op, maxout);
            if (size == -EILSEQ)
                continue;
            // The character does not fit, so the output ends after the last whole one.
            if (size < 0)
                break;
            op += size;
            maxout -= size;
        } else {
            *op++ = u8(u);
            maxout--;
        }
    }
    return int(op - s);
}

int __register_nls(nls_table* nls, module* owner)
{
    // A set next means the table is already linked. The last table of the list has a null next
    // too, so the walk below is needed to catch that one.
    if (nls->next)
        return -EBUSY;
    nls->owner = owner;
    spin_guard g(&nls_lock);
    for (nls_table* t = tables; t; t = t->next)
        if (t == nls)
            return -EBUSY;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_table* nls)
{
    spin_guard g(&nls_lock);
    for (nls_table** tmp = &tables; *tmp; tmp = &(*tmp)->next) {
        if (nls == *tmp) {
            *tmp = nls->next;
            return 0;
        }
    }
    return -EINVAL;
}

nls_table* load_nls(const char* charset)
{
    nls_table* nls = find_nls(charset);
    if (nls)
        return nls;
    // Called without nls_lock, which registering a table needs. Its result is not looked at; the
    // second lookup decides.
    request_module("nls_%s", charset);
    return find_nls(charset);
}

void unload_nls(nls_table* nls)
{
    if (nls)
        module_put(nls->owner);
}

// Does not return null: the built-in table stands in when the lookup fails.
nls_table* load_nls_default()
{
    nls_table* def = load_nls("iso8859-1");
    return def ? def : &default_table;
}

EXPORT_SYMBOL(__register_nls);
EXPORT_SYMBOL(unregister_nls);
EXPORT_SYMBOL(load_nls);
EXPORT_SYMBOL(unload_nls);
EXPORT_SYMBOL(load_nls_default);
EXPORT_SYMBOL(utf8_to_utf32);
EXPORT_SYMBOL(utf32_to_utf8);
EXPORT_SYMBOL(utf8s_to_utf16s);
EXPORT_SYMBOL(utf16s_to_utf8s);

}  // namespace orvek
