// The shared value handlers of /proc/sys: each converts between an entry's
// kernel variable and the text a reader sees or a writer hands in. The
// procfs layer supplies a kernel buffer, its length (in: bytes available or
// written; out: bytes produced or consumed) and the file position.
#include <orvek/bitmap.h>
#include <orvek/capability.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/find.h>
#include <orvek/gfp.h>
#include <orvek/jiffies.h>
#include <orvek/jump_label.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/sysrq.h>

#include <limits>

namespace orvek {

// Turns kernel variables into text for a reader of /proc/sys and parses written text back into
// them. Most handlers pick a conversion function and pass it with their table entry to a common
// loop, which takes numbers apart with get_long and prints them with put_long. Handlers whose
// value is too small for the loop, or is computed, run it on a local copy and apply the result
// once it succeeds. Writes of numbers and strings at a non-zero position follow one shared policy,
// sysctl_writes_strict, whereas a number read at such a position reports end of file.
const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, S32_MAX, 65535, -1};
const unsigned long sysctl_long_vals[] = {0, 1, S32_MAX};

// Read on each write at a non-zero position, so changing it takes effect at once for the handlers
// that consult it.
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

// A number is looked at through a copy of at most this many bytes; one that
// fills the copy may be the front of a longer number and is refused.
constexpr size_t TMPBUFLEN = 22;
// Writes are parsed from at most this many bytes.
constexpr size_t MAX_WRITE = 4096 - 1;

constexpr char wspace_sep[] = {' ', '\t', '\n'};

void warn_sysctl_write(const ctl_table* table)
{
    // One flag serves all entries: after the first warning, writes to other entries stay silent
    // too.
    static bool warned;
    if (warned)
        return;
    warned = true;
    pr_warn("%s wrote to %s when file position was not 0!\n"
            "This will not be supported in the future. To silence this\n"
            "warning, set kernel.sysctl_writes_strict = -1\n",
            current->comm, table->procname);
}

// A write at a non-zero position: true when the handler must ignore it.
bool first_pos_non_zero_ignore(const loff_t* ppos, const ctl_table* table)
{
    if (!*ppos)
        return false;
    // Strict mode drops the write, warn mode reports it and lets it through, and other values let
    // it through silently.
    switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
        return true;
    case SYSCTL_WRITES_WARN:
        warn_sysctl_write(table);
        return false;
    default:
        return false;
    }
}

size_t skip_blank(const char** buf, size_t* size)
{
    size_t n = 0;
    // The size is tested before the byte, so the scan stops at the end of the data without needing
    // a terminator. Pointer and size move together and keep describing the unread rest.
    while (n < *size && isspace((*buf)[n]))
        ++n;
    *buf += n;
    *size -= n;
    return n;
}

void skip_char(const char** buf, size_t* size, char c)
{
    while (*size && **buf == c) {
        ++*buf;
        --*size;
    }
}

// Parses one number at *buf: an optional '-', then an unsigned 32-bit value
// in base 16 ("0x"), 8 (leading '0') or 10. The character after it, if any,
// must be in perm_tr; it is stored in *tr when tr is given.
int get_long(const char** buf, size_t* size, unsigned long* val, bool* neg, const char* perm_tr,
             size_t perm_tr_len, char* tr)
{
    if (!*size)
        return -EINVAL;
    // The parsing helpers need a terminated string, which the caller's buffer need not be; hence
    // the bounded copy with one byte kept for the terminator.
    size_t len = min(*size, TMPBUFLEN - 1);
    char tmp[TMPBUFLEN];
    memcpy(tmp, *buf, len);
    tmp[len] = '\0';
    const char* p = tmp;
    *neg = false;
    // A lone '-' is not taken as a sign and then fails the digit test below. The sign is only
    // reported, so "-0" gives 0 with neg set.
    if (*p == '-' && *size > 1) {
        *neg = true;
        ++p;
    }
    if (!isdigit(*p))
        return -EINVAL;
    unsigned base = 0;
    // The prefix picks the base: "0x1f" is 31 and "010" is 8. "08" is read as octal 0, and the 8
    // after it then fails as a separator.
    p = _parse_integer_fixup_radix(p, &base);
    unsigned long long result;
    unsigned rv = _parse_integer(p, base, &result);
    if ((rv & KSTRTOX_OVERFLOW) || result > std::numeric_limits<unsigned long>::max())
        return -EINVAL;
    p += rv;
    len = size_t(p - tmp);
    // All 21 copied bytes were used up, so more digits may follow outside the copy.
    if (len == TMPBUFLEN - 1)
        return -EINVAL;
    // An empty perm_tr accepts any following character. Where the number ends the input there is
    // nothing to check.
    if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
        return -EINVAL;
    // At the end of the input *tr keeps its old value, so callers that use it set it beforehand.
    // The separator itself is not consumed: "12 34" leaves " 34" for the caller.
    if (tr && len < *size)
        *tr = *p;
    *val = static_cast<unsigned long>(result);
    *buf += len;
    *size -= len;
    return 0;
}

void put_long(char** buf, size_t* size, unsigned long long val, bool neg)
{
    // The longest text, a sign and the 20 digits of the largest 64-bit value, fills this exactly
    // with its terminator.
    char tmp[TMPBUFLEN];
    size_t len = size_t(scnprintf(tmp, sizeof(tmp), "%s%llu", neg ? "-" : "", val));
    // Output that does not fit is cut without an error: 1234 with two bytes left prints "12".
    len = min(len, *size);
    memcpy(*buf, tmp, len);
    *size -= len;
    *buf += len;
}

void put_char(char** buf, size_t* size, char c)
{
    // A full buffer drops the character, so callers need not check for room first.
    if (*size) {
        **buf = c;
        ++*buf;
        --*size;
    }
}

// Conversion of one int element: a write takes the sign and magnitude and
// stores, a read gives them back. Non-zero means the value is refused.
using int_conv_fn = int(bool* negp, unsigned long* lvalp, int* valp, int write, void* data);

int conv_plain(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        if (*negp) {
            // The negative side reaches one further than the positive: 2147483648 is accepted with
            // a sign and refused without. Negating as unsigned avoids signed overflow for that
            // lowest value.
            if (*lvalp > static_cast<unsigned long>(S32_MAX) + 1)
                return -EINVAL;
            *valp = static_cast<int>(0u - static_cast<unsigned>(*lvalp));
        } else {
            if (*lvalp > static_cast<unsigned long>(S32_MAX))
                return -EINVAL;
            *valp = static_cast<int>(*lvalp);
        }
        return 0;
    }
    // The magnitude is also formed in unsigned arithmetic, since negating the lowest int would
    // overflow.
    int val = *valp;
    *negp = val < 0;
    *lvalp = val < 0 ? 0ul - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    return 0;
}

int conv_jiffies(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        // Seconds are bounded before the multiplication so that it cannot overflow an int. With HZ
        // at 100 the limit is 21474836, and writing 5 stores 500.
        if (*lvalp > static_cast<unsigned long>(S32_MAX / HZ))
            return 1;
        int v = static_cast<int>(*lvalp) * int(HZ);
        *valp = *negp ? -v : v;
        return 0;
    }
    int val = *valp;
    *negp = val < 0;
    unsigned long lval = val < 0 ? 0ul - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lvalp = lval / HZ;
    return 0;
}

int conv_userhz_jiffies(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        // The bound matters only when a user tick spans more than one jiffy, as the conversion
        // then makes the number grow.
        if (USER_HZ < HZ && *lvalp > std::numeric_limits<unsigned>::max() / HZ)
            return 1;
        *valp = static_cast<int>(clock_t_to_jiffies(*negp ? 0ul - *lvalp : *lvalp));
        return 0;
    }
    int val = *valp;
    *negp = val < 0;
    unsigned long lval = val < 0 ? 0ul - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lvalp = static_cast<unsigned long>(jiffies_to_clock_t(lval));
    return 0;
}

int conv_ms_jiffies(bool* negp, unsigned long* lvalp, int* valp, int write, void*)
{
    if (write) {
        unsigned long jif = __msecs_to_jiffies(static_cast<unsigned>(*negp ? 0ul - *lvalp : *lvalp));
        // Here the check follows the conversion, because it is the jiffy count, not the
        // milliseconds, that must fit the int.
        if (jif > static_cast<unsigned long>(S32_MAX))
            return 1;
        *valp = static_cast<int>(jif);
        return 0;
    }
    int val = *valp;
    *negp = val < 0;
    unsigned long lval = val < 0 ? 0ul - static_cast<unsigned long>(val) : static_cast<unsigned long>(val);
    *lvalp = jiffies_to_msecs(lval);
    return 0;
}

// Bounds and inner conversion for conv_minmax. A null bound means no limit on that side, and both
// bounds are inclusive.
struct int_minmax {
    const int* min;
    const int* max;
    int_conv_fn* conv;
};

// Converts first, then checks the stored value against the bounds.
int conv_minmax(bool* negp, unsigned long* lvalp, int* valp, int write, void* data)
{
    auto* param = static_cast<int_minmax*>(data);
    if (!write)
        return param->conv(negp, lvalp, valp, 0, nullptr);
    // The inner conversion writes to a temporary, so a value outside the bounds leaves the kernel
    // variable as it was. The bounds are compared in the stored unit.
    int tmp;
    int ret = param->conv(negp, lvalp, &tmp, 1, nullptr);
    if (ret)
        return ret;
    if ((param->min && *param->min > tmp) || (param->max && tmp > *param->max))
        return -EINVAL;
    *valp = tmp;
    return 0;
}

int do_intvec(int* tbl_data, const ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
              int_conv_fn* conv, void* data)
{
    // A read at a non-zero position yields 0 bytes, which a reader takes as the end; the whole
    // vector must therefore fit into the first read.
    if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // maxlen counts bytes, so 8 means two ints, and reading 10 and -3 gives "10\t-3\n".
    size_t vleft = size_t(table->maxlen) / sizeof(int);
    size_t left = *lenp;
    int err = 0;
    bool first = true;
    int* i = tbl_data;
    const char* in = static_cast<const char*>(buffer);
    char* out = static_cast<char*>(buffer);

    if (write) {
        // An ignored write still moves the position and keeps its full length, so the writer sees
        // success.
        if (first_pos_non_zero_ignore(ppos, table)) {
            *ppos += loff_t(*lenp);
            return 0;
        }
        left = min(left, MAX_WRITE);
    }
    // Elements are stored as they are parsed: if the third is malformed, the first two keep their
    // new values. A break skips the loop's step, so first stays true until one element is
    // complete.
    for (; left && vleft--; ++i, first = false) {
        unsigned long lval;
        bool neg;
        if (write) {
            skip_blank(&in, &left);
            if (!left)
                break;
            err = get_long(&in, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
            if (err)
                break;
            if (conv(&neg, &lval, i, 1, data)) {
                // Conversions may return 1 or an error number; the writer gets -EINVAL either way.
                err = -EINVAL;
                break;
            }
        } else {
            if (conv(&neg, &lval, i, 0, data)) {
                err = -EINVAL;
                break;
            }
            if (!first)
                put_char(&out, &left, '\t');
            put_long(&out, &left, lval, neg);
        }
    }
    if (!write && !first && left && !err)
        put_char(&out, &left, '\n');
    // Trailing blanks count as consumed. Surplus numbers do not: "1 2 3" written to a two-int
    // entry reports 4 bytes taken.
    if (write && !err && left)
        skip_blank(&in, &left);
    // Without a single stored element, as for a write of blanks only, the call fails instead of
    // reporting progress.
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += loff_t(*lenp);
    return err;
}

int do_intvec_with(const ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
                   int_conv_fn* conv, void* data = nullptr)
{
    return do_intvec(static_cast<int*>(table->data), table, write, buffer, lenp, ppos, conv, data);
}

// Conversion of the one unsigned element: non-zero refuses the value.
int uint_plain(unsigned long* lvalp, unsigned* valp, int write, void*)
{
    if (write) {
        // Matters where unsigned long is wider than unsigned; the cast would otherwise drop the
        // upper bits.
        if (*lvalp > std::numeric_limits<unsigned>::max())
            return -EINVAL;
        *valp = static_cast<unsigned>(*lvalp);
    } else {
        *lvalp = *valp;
    }
    return 0;
}

// Inclusive bounds for uint_bounded; null leaves that side open.
struct uint_minmax {
    const unsigned* min;
    const unsigned* max;
};

int uint_bounded(unsigned long* lvalp, unsigned* valp, int write, void* data)
{
    auto* param = static_cast<uint_minmax*>(data);
    unsigned tmp;
    // A write goes to the temporary and reaches *valp only after the bounds check, while a read
    // needs no check and uses the variable directly.
    int ret = uint_plain(lvalp, write ? &tmp : valp, write, nullptr);
    if (ret || !write)
        return ret;
    if ((param->min && *param->min > tmp) || (param->max && tmp > *param->max))
        return -ERANGE;
    *valp = tmp;
    return 0;
}

int do_ulongvec(const ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
                unsigned long convmul, unsigned long convdiv)
{
    auto* i = static_cast<unsigned long*>(table->data);
    if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // One pair of bounds applies to every element, for the pointers do not advance with i.
    auto* min = static_cast<const unsigned long*>(table->extra1);
    auto* max = static_cast<const unsigned long*>(table->extra2);
    size_t vleft = size_t(table->maxlen) / sizeof(unsigned long);
    size_t left = *lenp;
    int err = 0;
    bool first = true;
    const char* in = static_cast<const char*>(buffer);
    char* out = static_cast<char*>(buffer);

    if (write) {
        if (first_pos_non_zero_ignore(ppos, table)) {
            *ppos += loff_t(*lenp);
            return 0;
        }
        // Qualified because the local pointer named min hides the function.
        left = orvek::min(left, MAX_WRITE);
    }
    for (; left && vleft--; ++i, first = false) {
        unsigned long val;
        if (write) {
            bool neg;
            skip_blank(&in, &left);
            if (!left)
                break;
            err = get_long(&in, &left, &val, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
            // The stored type is unsigned, so a sign is refused, even in "-0".
            if (err || neg) {
                err = -EINVAL;
                break;
            }
            // Scaled in 64 bits: the product passes 32 bits long before
            // the stored value does, which the scales in use never grow.
            val = static_cast<unsigned long>(u64(convmul) * val / convdiv);
            // The bounds are compared after scaling. With convmul 100 and convdiv 1000, writing
            // 255 is checked and stored as 25, and reads back as 250.
            if ((min && val < *min) || (max && val > *max)) {
                err = -EINVAL;
                break;
            }
            *i = val;
        } else {
            // Jiffies shown as milliseconds may pass 32 bits.
            u64 shown = u64(convdiv) * *i / convmul;
            if (!first)
                put_char(&out, &left, '\t');
            put_long(&out, &left, shown, false);
        }
    }
    if (!write && !first && left && !err)
        put_char(&out, &left, '\n');
    if (write && !err)
        skip_blank(&in, &left);
    if (write && first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += loff_t(*lenp);
    return err;
}

}  // namespace

// maxlen includes the terminator, so a string of at most maxlen - 1 characters can be stored. The
// text ends at the first newline or NUL of the write.
int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char* data = static_cast<char*>(table->data);
    if (!data || table->maxlen <= 0 || !*lenp) {
        *lenp = 0;
        return 0;
    }
    size_t maxlen = size_t(table->maxlen);
    if (write) {
        // Called just for its warning; the result is not used because strings do allow writes at a
        // later position in strict mode.
        first_pos_non_zero_ignore(ppos, table);
        size_t len = 0;
        if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
            // Strict mode continues at the file position if that lies within the present string or
            // at its end: "de" written at 3 onto "abc" gives "abcde". Past the end nothing is
            // stored, yet the write succeeds. In the other modes len stays 0 and each write starts
            // the string afresh.
            len = min(strlen(data), maxlen - 1);
            if (*ppos > loff_t(len))
                return 0;
            len = size_t(*ppos);
        }
        *ppos += loff_t(*lenp);
        const char* p = static_cast<const char*>(buffer);
        for (size_t n = 0; n < *lenp && len < maxlen - 1; ++n) {
            char c = p[n];
            if (c == '\0' || c == '\n')
                break;
            data[len++] = c;
        }
        // Whatever followed the new text in the old string is cut off here.
        data[len] = '\0';
        return 0;
    }
    size_t len = strnlen(data, maxlen);
    // Strictly greater, as the position equal to the length still owes the newline. With "abc" and
    // a 3-byte buffer the reads return "abc", then "\n", then nothing.
    if (*ppos > loff_t(len)) {
        *lenp = 0;
        return 0;
    }
    len -= size_t(*ppos);
    len = min(len, *lenp);
    char* out = static_cast<char*>(buffer);
    if (len)
        memcpy(out, data + *ppos, len);
    if (len < *lenp)
        out[len++] = '\n';
    *lenp = len;
    *ppos += loff_t(len);
    return 0;
}

int proc_dobool(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    auto* data = static_cast<bool*>(table->data);
    if (table->maxlen != sizeof(bool))
        return -EINVAL;
    // The int code would write past a one-byte bool, so it works on this copy through a changed
    // copy of the table entry.
    int val = data ? *data : 0;
    ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = data ? &val : nullptr;
    int res = proc_dointvec(&tmp, write, buffer, lenp, ppos);
    if (res)
        return res;
    if (write && data)
        *data = val != 0;
    return 0;
}

int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_plain);
}

int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // extra1 and extra2 of the entry must point to ints here, or be null for no bound.
    int_minmax param = {static_cast<const int*>(table->extra1), static_cast<const int*>(table->extra2),
                        conv_plain};
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_minmax, &param);
}

int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_jiffies);
}

int proc_dointvec_userhz_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_userhz_jiffies);
}

int proc_dointvec_ms_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_ms_jiffies);
}

int proc_dointvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The bounds are checked on the converted value, so extra1 and extra2 hold jiffies, not
    // milliseconds.
    int_minmax param = {static_cast<const int*>(table->extra1), static_cast<const int*>(table->extra2),
                        conv_ms_jiffies};
    return do_intvec_with(table, write, buffer, lenp, ppos, conv_minmax, &param);
}

int do_proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos,
                      uint_conv_fn* conv, void* data)
{
    auto* val = static_cast<unsigned*>(table->data);
    if (!val || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    // One value only: a vector of unsigned values has no use here.
    if (size_t(table->maxlen) / sizeof(unsigned) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    size_t left = *lenp;
    if (write) {
        if (first_pos_non_zero_ignore(ppos, table)) {
            *ppos += loff_t(*lenp);
            return 0;
        }
        left = min(left, MAX_WRITE);
        const char* in = static_cast<const char*>(buffer);
        skip_blank(&in, &left);
        if (!left)
            return -EINVAL;
        unsigned long lval;
        bool neg;
        int err = get_long(&in, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
        if (err || neg)
            return -EINVAL;
        // The conversion's own error, such as -ERANGE from uint_bounded, reaches the writer as
        // -EINVAL.
        if (conv(&lval, val, 1, data))
            return -EINVAL;
        // The length is left as it came in, so the whole write counts as taken and text after the
        // first number is not looked at.
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    unsigned long lval;
    int err = 0;
    if (conv(&lval, val, 0, data)) {
        err = -EINVAL;
    } else {
        put_long(&out, &left, lval, false);
        if (left)
            put_char(&out, &left, '\n');
    }
    *lenp -= left;
    *ppos += loff_t(*lenp);
    return err;
}

int proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, uint_plain, nullptr);
}

int proc_douintvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    uint_minmax param = {static_cast<const unsigned*>(table->extra1),
                         static_cast<const unsigned*>(table->extra2)};
    return do_proc_douintvec(table, write, buffer, lenp, ppos, uint_bounded, &param);
}

int proc_dou8vec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    auto* data = static_cast<u8*>(table->data);
    if (table->maxlen != sizeof(u8))
        return -EINVAL;
    // Without extra1 or extra2 the range is that of the byte. Limits above 255 make reads fail as
    // well as writes, since they are checked before the direction is known.
    unsigned min = 0, max = 255;
    if (table->extra1) {
        min = *static_cast<const unsigned*>(table->extra1);
        if (min > 255)
            return -EINVAL;
    }
    if (table->extra2) {
        max = *static_cast<const unsigned*>(table->extra2);
        if (max > 255)
            return -EINVAL;
    }
    uint_minmax param = {&min, &max};
    // The shared code stores a full unsigned, which would overwrite the bytes beside a u8; the
    // copy takes that store. The bounds guarantee that the cast back loses nothing.
    unsigned val = data ? *data : 0;
    ctl_table tmp = *table;
    tmp.maxlen = sizeof(val);
    tmp.data = data ? &val : nullptr;
    int res = do_proc_douintvec(&tmp, write, buffer, lenp, ppos, uint_bounded, &param);
    if (res)
        return res;
    if (write && data)
        *data = static_cast<u8>(val);
    return 0;
}

int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_ulongvec(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Stores jiffies and shows milliseconds; the entry's bounds are in jiffies.
    return do_ulongvec(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_do_large_bitmap(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    size_t left = *lenp;
    // For this handler maxlen counts bits, not bytes, and data points to a pointer to the bitmap.
    unsigned long bitmap_len = static_cast<unsigned long>(table->maxlen);
    unsigned long* bitmap = table->data ? *static_cast<unsigned long**>(table->data) : nullptr;
    if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    int err = 0;
    unsigned long* tmp_bitmap = nullptr;
    if (write) {
        constexpr char tr_a[] = {'-', ',', '\n'};
        // No '-' may follow the second number, so "1-2-3" is refused.
        constexpr char tr_b[] = {',', '\n', '\0'};
        const char* p = static_cast<const char*>(buffer);
        size_t skipped = 0;
        // Bytes beyond the limit are remembered, so that they are later reported as not consumed.
        if (left > MAX_WRITE) {
            left = MAX_WRITE;
            skipped = *lenp - left;
        }
        // The list is collected apart from the live bitmap, so an error anywhere in it changes no
        // bit.
        tmp_bitmap = bitmap_zalloc(unsigned(bitmap_len), GFP_KERNEL);
        if (!tmp_bitmap)
            return -ENOMEM;
        skip_char(&p, &left, '\n');
        while (!err && left) {
            unsigned long val_a, val_b;
            bool neg;
            char c = '\0';
            // An item cut off by the end of a long write is left for the
            // caller to hand in again.
            size_t saved_left = left;
            err = get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
            // In a clipped write, a number that ends at the cut or one byte before it may be
            // incomplete. left goes back to where the item began, and even a parse error is
            // dropped, because the item will be seen again whole.
            if (left <= 1 && skipped) {
                left = saved_left;
                err = 0;
                break;
            }
            if (err)
                break;
            if (val_a >= bitmap_len || neg) {
                err = -EINVAL;
                break;
            }
            // A single number is treated as a range of one bit.
            val_b = val_a;
            if (left) {
                ++p;
                --left;
            }
            if (c == '-') {
                c = '\0';
                err = get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
                if (!left && skipped) {
                    left = saved_left;
                    err = 0;
                    break;
                }
                if (err)
                    break;
                // Both ends lie inside the bitmap and in rising order, which keeps the length
                // passed to bitmap_set at 1 or more.
                if (val_b >= bitmap_len || neg || val_a > val_b) {
                    err = -EINVAL;
                    break;
                }
                if (left) {
                    ++p;
                    --left;
                }
            }
            bitmap_set(tmp_bitmap, unsigned(val_a), unsigned(val_b - val_a + 1));
            skip_char(&p, &left, '\n');
        }
        // For a write of 6000 bytes, 1905 are skipped. If 10 of the first 4095 also remain, left
        // becomes 1915 and 4085 bytes are reported as taken.
        left += skipped;
    } else {
        char* out = static_cast<char*>(buffer);
        unsigned long bit_b = 0;
        bool first = true;
        while (left) {
            unsigned long bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
            if (bit_a >= bitmap_len)
                break;
            // The last bit of the run is the one before the next zero. If the run reaches the end
            // of the bitmap, the search returns bitmap_len and the last bit results. Bits 1, 3, 4
            // and 5 print as "1,3-5".
            bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
            if (!first)
                put_char(&out, &left, ',');
            put_long(&out, &left, bit_a, false);
            if (bit_a != bit_b) {
                put_char(&out, &left, '-');
                put_long(&out, &left, bit_b, false);
            }
            first = false;
            ++bit_b;
        }
        // An empty bitmap reads as a bare newline.
        put_char(&out, &left, '\n');
    }

    if (!err) {
        if (write) {
            // A write at position 0 replaces the bitmap, and a bare newline there clears it. Later
            // positions add to it, so a long list can arrive in several writes.
            if (*ppos)
                bitmap_or(bitmap, bitmap, tmp_bitmap, unsigned(bitmap_len));
            else
                bitmap_copy(bitmap, tmp_bitmap, unsigned(bitmap_len));
        }
        *lenp -= left;
        *ppos += loff_t(*lenp);
    }
    bitmap_free(tmp_bitmap);
    return err;
}

int proc_taint(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The mask is read into a local, so the parser never stores into the real taint state.
    unsigned long tmptaint = get_taint();
    ctl_table t = *table;
    t.data = &tmptaint;
    t.maxlen = sizeof(tmptaint);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write) {
        // A setting that panics only on taints the kernel made must not be
        // triggered from user space.
        if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
            return -EINVAL;
        // Taints can only be added: each set bit goes through add_taint, and writing 0 succeeds
        // without clearing any. Bits at TAINT_FLAGS_COUNT and above are ignored.
        for (unsigned i = 0; i < TAINT_FLAGS_COUNT; ++i)
            if ((1ul << i) & tmptaint)
                add_taint(i, LOCKDEP_STILL_OK);
    }
    return err;
}

int proc_do_cad_pid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The number is shown and parsed through this local int. table->maxlen must therefore cover
    // one int only, as do_intvec takes its element count from there.
    pid_t tmp = pid_vnr(cad_pid);
    int r = do_intvec(&tmp, table, write, buffer, lenp, ppos, conv_plain, nullptr);
    if (r || !write)
        return r;
    // The lookup takes a reference that cad_pid then owns. The old record is released after the
    // new one is in place, and an unknown number leaves cad_pid unchanged.
    struct pid* new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    struct pid* old = cad_pid;
    cad_pid = new_pid;
    put_pid(old);
    return 0;
}

int sysrq_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The parser works on a copy, so that a new mask takes effect through sysrq_toggle_support and
    // not by a plain store.
    int tmp = sysrq_mask();
    ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    sysrq_toggle_support(tmp);
    return 0;
}

namespace {

// Serialises the reads and writes of every static-key entry.
DEFINE_MUTEX(static_key_mutex);

}  // namespace

int proc_do_static_key(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    auto* key = static_cast<static_key*>(table->data);
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Held from reading the key's state to changing it, so two writers cannot act on the same old
    // state.
    mutex_guard guard(&static_key_mutex);
    int val = static_key_enabled(key) ? 1 : 0;
    // A fresh entry is built because table->data is a key, not an int. Its own bounds accept just
    // 0 and 1, whatever extra1 and extra2 the caller's entry has.
    ctl_table tmp = {.procname = table->procname, .data = &val, .maxlen = sizeof(val), .mode = table->mode,
                     .extra1 = const_cast<int*>(SYSCTL_ZERO), .extra2 = const_cast<int*>(SYSCTL_ONE)};
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // A refused value leaves the key alone. An ignored write does succeed, but val then still
    // holds the current state.
    if (write && !ret) {
        if (val)
            static_key_enable(key);
        else
            static_key_disable(key);
    }
    return ret;
}

// Makes the general handlers and the constant tables available to loadable modules; those for
// taint, cad_pid and sysrq are not on this list.
EXPORT_SYMBOL(do_proc_douintvec);
EXPORT_SYMBOL(proc_do_large_bitmap);
EXPORT_SYMBOL(proc_do_static_key);
EXPORT_SYMBOL(proc_dobool);
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies_minmax);
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);
EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_dou8vec_minmax);
EXPORT_SYMBOL(proc_douintvec);
EXPORT_SYMBOL(proc_douintvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);
EXPORT_SYMBOL(sysctl_long_vals);
EXPORT_SYMBOL(sysctl_vals);

}  // namespace orvek
