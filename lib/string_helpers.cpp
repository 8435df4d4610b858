// Trimming, matching, escaping, size texts and arrays of numbered names.
#include <orvek/bug.h>
#include <orvek/cmdline.h>
#include <orvek/ctype.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

// Gathers string helpers that mostly work in place or fill a caller's buffer, plus some that
// return allocated copies. Escaping and unescaping try small per-form handlers in a fixed order,
// and a handler that does not apply leaves the output alone so the next can try. The quoting
// functions build on the escaper, running it once to measure and once to write. The arrays of
// numbered names can be freed by hand or tied to a device.
int hex_value(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<unsigned char>(tolower(c));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isodigit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

char dump_stack_arch_desc_str[DUMP_STACK_ARCH_DESC_LEN];

int strcasecmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const int ca = tolower(static_cast<unsigned char>(*a)), cb = tolower(static_cast<unsigned char>(*b));
        // When the characters are equal and ca is 0, both strings have ended, so one test covers
        // both.
        if (ca != cb || !ca)
            return ca - cb;
    }
}

// Returns the length copied without the NUL, or -E2BIG if the text was cut. A count of 4 turns
// "abcd" into "abc" and returns -E2BIG. With count 0 nothing is written, not even a NUL.
ssize_t strscpy(char* dst, const char* src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[i];
        if (!src[i])
            return ssize_t(i);
    }
    dst[count - 1] = '\0';
    return -E2BIG;
}

char* skip_spaces(const char* s)
{
    while (isspace(*s))
        ++s;
    return const_cast<char*>(s);
}

// Trailing space is cut by writing a NUL into s, leading space by returning a later pointer. A
// caller that allocated s must therefore free s, not the result.
char* strim(char* s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    while (size > 0 && isspace(s[size - 1]))
        --size;
    s[size] = '\0';
    return skip_spaces(s);
}

char* strreplace(char* s, char old, char newc)
{
    for (char* p = s; *p; ++p)
        if (*p == old)
            *p = newc;
    return s;
}

char* kstrdup_and_replace(const char* src, char old, char newc, gfp_t gfp)
{
    char* s = kstrdup(src, gfp);
    return s ? strreplace(s, old, newc) : nullptr;
}

// Equal apart from at most one final newline on either side, so a written "on\n" matches "on".
bool sysfs_streq(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return true;
    if (*a == '\n' && a[1] == '\0' && *b == '\0')
        return true;
    return *b == '\n' && b[1] == '\0' && *a == '\0';
}

// The search ends at n or at the first null entry, so a null-terminated array may be passed with a
// larger n. The first match wins.
int __sysfs_match_string(const char* const* array, size_t n, const char* s)
{
    for (size_t i = 0; i < n; ++i) {
        if (!array[i])
            break;
        if (sysfs_streq(array[i], s))
            return int(i);
    }
    return -EINVAL;
}

int match_string(const char* const* array, size_t n, const char* s)
{
    for (size_t i = 0; i < n; ++i) {
        if (!array[i])
            break;
        if (!strcmp(array[i], s))
            return int(i);
    }
    return -EINVAL;
}

void memcpy_and_pad(void* dst, size_t dst_len, const void* src, size_t count, int pad)
{
    if (dst_len > count) {
        memcpy(dst, src, count);
        memset(static_cast<char*>(dst) + count, pad, dst_len - count);
    } else {
        memcpy(dst, src, dst_len);
    }
}

ssize_t strscpy_pad(char* dst, const char* src, size_t count)
{
    ssize_t written = strscpy(dst, src, count);
    // A cut text or one that fills the buffer leaves no tail to clear. The sign is tested first,
    // which also keeps count 0 away from count - 1.
    if (written < 0 || size_t(written) == count - 1)
        return written;
    // For "abc" in 8 bytes, the NUL is at index 3 and the 4 bytes after it are cleared.
    memset(dst + written + 1, 0, count - size_t(written) - 1);
    return written;
}

// Prints size blocks of blk_size bytes with about three significant digits. Three blocks of 512 in
// binary units are 1536 bytes: 1 with remainder 512, scaled to 500 thousandths, rounded to 505 and
// cut to "1.50 KiB".
void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len)
{
    static const char* const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    static const unsigned rounding[] = {500, 50, 5};
    const char* const* names = units == STRING_UNITS_2 ? units_2 : units_10;
    const u32 divisor = units == STRING_UNITS_2 ? 1024 : 1000;
    unsigned i = 0;
    u32 remainder = 0;
    char tmp[8] = "";

    if (blk_size == 0)
        size = 0;
    if (size != 0) {
        // Both factors are brought below 32 bits so that their product fits in 64. Each division
        // moves one unit up.
        while (blk_size >> 32) {
            blk_size /= divisor;
            ++i;
        }
        while (size >> 32) {
            size /= divisor;
            ++i;
        }
        size *= blk_size;
        while (size >= divisor) {
            remainder = u32(size % divisor);
            size /= divisor;
            ++i;
        }
        // j is the number of decimals: none from 100 up, one from 10 up, otherwise two. It also
        // picks the half-unit of the last digit to add for rounding.
        unsigned j = size * 10 >= 1000 ? 0 : size * 100 >= 1000 ? 1 : 2;
        if (units == STRING_UNITS_2)
            remainder = (remainder * 1000) >> 10;
        remainder += rounding[j];
        // Rounding can carry into the whole part: 1999 bytes in decimal units give 1 and 999, then
        // 1004, and print as "2.00 kB".
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            snprintf(tmp, sizeof tmp, ".%03u", remainder);
            // Keeps the point and j digits of the three that were printed.
            tmp[j + 1] = '\0';
        }
    }
    const char* unit = i < ARRAY_SIZE(units_10) ? names[i] : "UNK";
    snprintf(buf, size_t(len), "%u%s %s", u32(size), tmp, unit);
}

namespace {

// Like the other handlers, this is called with the source just behind the backslash; on false
// neither pointer has moved.
bool unescape_space(char** src, char** dst)
{
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    *(*dst)++ = c;
    *src += 1;
    return true;
}

bool unescape_octal(char** src, char** dst)
{
    char* p = *src;
    if (!isodigit(*p))
        return false;
    unsigned num = unsigned(*p++ - '0');
    // Another digit is taken only while num is below 32, so the value stays within a byte: 31 * 8
    // + 7 is 255. In \777 the second digit already gives 63, and the last 7 is left as plain text.
    while (num < 32 && isodigit(*p) && p - *src < 3)
        num = (num << 3) + unsigned(*p++ - '0');
    *(*dst)++ = char(num & 0xff);
    *src = p;
    return true;
}

bool unescape_hex(char** src, char** dst)
{
    char* p = *src;
    if (*p++ != 'x')
        return false;
    int num = hex_value(*p++);
    if (num < 0)
        return false;
    // The second digit is optional, so \x9 followed by a non-digit is the byte 9.
    int digit = hex_value(*p);
    if (digit >= 0) {
        ++p;
        num = (num << 4) | digit;
    }
    *(*dst)++ = char(num);
    *src = p;
    return true;
}

bool unescape_special(char** src, char** dst)
{
    char c;
    switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\x1b'; break;
    default: return false;
    }
    *(*dst)++ = c;
    *src += 1;
    return true;
}

}  // namespace

// Unescapes into dst, which may be src itself, because the output never gets ahead of the input. A
// size of 0 means no limit. Returns the length without the NUL.
int string_unescape(char* src, char* dst, size_t size, unsigned flags)
{
    char* out = dst;
    if (!size)
        size = ~size_t(0);
    // Decrementing before the test keeps one byte for the NUL.
    while (*src && --size) {
        // Room for two more bytes is required because an unknown escape is copied whole, backslash
        // and character. A backslash at the very end is copied as plain text.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            ++src;
            --size;
            if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return int(out - dst);
}

namespace {

// Escaped output: bytes are stored only while room is left, but every byte
// is counted; no address past the destination is formed, so one that ends
// at the top of the address space cannot wrap round to address 0.
struct escape_out {
    char* dst;
    size_t size;
    size_t count;
    void put(char c)
    {
        if (count < size)
            dst[count] = c;
        ++count;
    }
    void put2(char a, char b)
    {
        put(a);
        put(b);
    }
};

bool escape_space(unsigned char c, escape_out& o)
{
    if (c < '\t' || c > '\r')
        return false;
    // The codes from tab to carriage return are consecutive and the letters stand in that order; a
    // newline has index 1 and gives n.
    o.put2('\\', "tnvfr"[c - '\t']);
    return true;
}

bool escape_special(unsigned char c, escape_out& o)
{
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case 0x1b: to = 'e'; break;
    case '"': to = '"'; break;
    default: return false;
    }
    o.put2('\\', to);
    return true;
}

bool escape_null(unsigned char c, escape_out& o)
{
    if (c)
        return false;
    o.put2('\\', '0');
    return true;
}

void escape_octal(unsigned char c, escape_out& o)
{
    o.put2('\\', char('0' + ((c >> 6) & 07)));
    o.put2(char('0' + ((c >> 3) & 07)), char('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out& o)
{
    static const char digits[] = "0123456789abcdef";
    o.put2('\\', 'x');
    o.put2(digits[c >> 4], digits[c & 0xf]);
}

}  // namespace

int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned flags, const char* only)
{
    escape_out o{dst, osz, 0};
    const bool is_dict = only && *only;
    const bool is_append = flags & ESCAPE_APPEND;

    while (isz--) {
        unsigned char c = static_cast<unsigned char>(*src++);
        // strchr also finds the terminator, so a NUL byte counts as being in any non-empty set.
        bool in_dict = is_dict && strchr(only, c);
        bool may_pass = !(is_append && in_dict);
        // The set has two meanings. Without ESCAPE_APPEND, only bytes in it may be escaped; with
        // it, those bytes are escaped even where a flag would let them pass.
        if ((is_dict && !in_dict && !is_append) || (may_pass && isascii(c) && isprint(c) && (flags & ESCAPE_NAP)) ||
            (may_pass && isprint(c) && (flags & ESCAPE_NP)) || (may_pass && isascii(c) && (flags & ESCAPE_NA))) {
            o.put(char(c));
            continue;
        }
        // The short forms come before octal and hex, which accept every byte and would hide them.
        if ((flags & ESCAPE_SPACE) && escape_space(c, o))
            continue;
        if ((flags & ESCAPE_SPECIAL) && escape_special(c, o))
            continue;
        if ((flags & ESCAPE_NULL) && escape_null(c, o))
            continue;
        if (flags & ESCAPE_OCTAL) {
            escape_octal(c, o);
            continue;
        }
        if (flags & ESCAPE_HEX) {
            escape_hex(c, o);
            continue;
        }
        o.put(char(c));
    }
    // The count covers bytes that did not fit, so a call with size 0 measures the output. No NUL
    // is added.
    return int(o.count);
}

char* kstrdup_quotable(const char* src, gfp_t gfp)
{
    static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
    if (!src)
        return nullptr;
    size_t slen = strlen(src);
    // The first pass only measures, and the second writes exactly that many bytes. For a"b the
    // quote becomes \x22, so 6 characters are counted and 7 bytes allocated.
    int quoted = string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, esc);
    char* dst = static_cast<char*>(__kmalloc(size_t(quoted) + 1, gfp));
    if (!dst)
        return nullptr;
    WARN_ON(string_escape_mem(src, slen, dst, size_t(quoted), ESCAPE_HEX, esc) != quoted);
    dst[quoted] = '\0';
    return dst;
}

char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp)
{
    constexpr int buf_size = 4096;
    char* buffer = static_cast<char*>(__kmalloc(buf_size, gfp));
    if (!buffer)
        return nullptr;
    // One byte is held back for the NUL stored next.
    int res = get_cmdline(task, buffer, buf_size - 1);
    buffer[res] = '\0';
    // Trailing NULs end the area; the others separate the arguments.
    while (--res >= 0 && buffer[res] == '\0')
        ;
    // Arguments "ls" and "-l", each ended by a NUL, become "ls -l".
    for (int i = 0; i <= res; i++)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    char* quoted = kstrdup_quotable(buffer, gfp);
    kfree(buffer);
    return quoted;
}

// Even the placeholder texts are allocated copies, so the caller frees the result the same way in
// each case. It can still be null if that allocation fails.
char* kstrdup_quotable_file(file* f, gfp_t gfp)
{
    if (!f)
        return kstrdup("<unknown>", gfp);
    // A path of the maximal length, its NUL and room for " (deleted)".
    constexpr int buf_size = 4096 + 11;
    char* temp = static_cast<char*>(__kmalloc(buf_size, gfp));
    if (!temp)
        return kstrdup("<no_memory>", gfp);
    char* pathname = d_path(&f->f_path, temp, buf_size);
    // The path lies inside temp, so it must be copied before temp is freed.
    char* quoted = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
    kfree(temp);
    return quoted;
}

char** kasprintf_strarray(gfp_t gfp, const char* prefix, size_t n)
{
    size_t bytes;
    // One extra slot stays null and ends the array. The second test catches the largest n, where n
    // + 1 wraps to 0 and the multiplication reports no overflow.
    if (__builtin_mul_overflow(n + 1, sizeof(char*), &bytes) || n + 1 == 0)
        return nullptr;
    char** names = static_cast<char**>(kzalloc(bytes, gfp));
    if (!names)
        return nullptr;
    for (size_t i = 0; i < n; ++i) {
        // The first call only measures, so each name gets exactly the space it needs. The prefix
        // "led" with n of 2 gives "led-0" and "led-1".
        int len = snprintf(nullptr, 0, "%s-%zu", prefix, i);
        names[i] = static_cast<char*>(kmalloc(size_t(len) + 1, gfp));
        if (!names[i]) {
            // Only the i names already made are freed, together with the array.
            kfree_strarray(names, i);
            return nullptr;
        }
        snprintf(names[i], size_t(len) + 1, "%s-%zu", prefix, i);
    }
    return names;
}

void kfree_strarray(char** array, size_t n)
{
    if (!array)
        return;
    for (size_t i = 0; i < n; ++i)
        kfree(array[i]);
    kfree(array);
}

namespace {

// Stored as the device's resource record; it keeps the count, which the release function needs to
// free the names.
struct strarray {
    char** array;
    size_t n;
};

void devm_kfree_strarray(device*, void* res)
{
    auto* array = static_cast<strarray*>(res);
    kfree_strarray(array->array, array->n);
}

}  // namespace

// Failure is an error pointer, not null as in the plain form. On success the device owns the
// array, so callers must not free it themselves.
char** devm_kasprintf_strarray(device* dev, const char* prefix, size_t n)
{
    auto* ptr = static_cast<strarray*>(
        __devres_alloc_node(devm_kfree_strarray, sizeof(strarray), GFP_KERNEL, -1, "devm_kfree_strarray"));
    if (!ptr)
        return ERR_PTR<char*>(-ENOMEM);
    ptr->array = kasprintf_strarray(GFP_KERNEL, prefix, n);
    if (!ptr->array) {
        // The record has not been added to the device yet, so it is freed directly.
        devres_free(ptr);
        return ERR_PTR<char*>(-ENOMEM);
    }
    // The record is filled in completely before it is added, since release reads both fields.
    ptr->n = n;
    devres_add(dev, ptr);
    return ptr->array;
}

void fortify_panic(const char* name)
{
    pr_emerg("detected buffer overflow in %s\n", name);
    BUG();
}

void __read_overflow2_field(size_t, size_t) {}
void __write_overflow_field(size_t, size_t) {}

void dump_stack_set_arch_desc(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // A new text replaces the old one and is cut to the array's size.
    vsnprintf(dump_stack_arch_desc_str, sizeof dump_stack_arch_desc_str, fmt, ap);
    va_end(ap);
}

// On success the caller owns the new array, whose element 0 is the count: "3,5,7" gives 3, 3, 5,
// 7. On failure *array is left untouched.
int parse_int_array_user(const char __user* from, size_t count, int** array)
{
    char* buf = memdup_user_nul(from, count);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int ret = 0;
    int nints;
    // A first parse with no room for values only counts them, so the array can be sized.
    get_options(buf, 0, &nints);
    if (!nints) {
        ret = -ENOENT;
    } else if (int* ints = static_cast<int*>(kcalloc(size_t(nints) + 1, sizeof(int), GFP_KERNEL))) {
        get_options(buf, nints + 1, ints);
        *array = ints;
    } else {
        ret = -ENOMEM;
    }
    kfree(buf);
    return ret;
}

EXPORT_SYMBOL(__read_overflow2_field);
EXPORT_SYMBOL(__write_overflow_field);

}  // namespace orvek
