// TODO(interim): integer, unsigned, seconds-as-jiffies and string handlers
// and boot-time registration of sysctl tables, the least the tables of the
// core subsystems need until the sysctl core and /proc/sys exist. Registered
// tables are only kept in a small list.
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include <limits>
#include <type_traits>

namespace orvek {

namespace {

constexpr size_t MAX_TABLES = 16;
constinit ctl_table_header headers[MAX_TABLES] = {};
size_t nr_headers;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Parses one decimal number at s[*i..len), skipping leading blanks. Returns
// 1 with *sign ('-', '+' or 0) and *mag set, 0 at the end of the text, or
// -EINVAL for a malformed number or a magnitude above limit.
int parse_number(const char* s, size_t len, size_t* i, char* sign, unsigned long long* mag,
                 unsigned long long limit)
{
    while (*i < len && is_space(s[*i]))
        ++*i;
    if (*i >= len || !s[*i])
        return 0;
    *sign = 0;
    if (s[*i] == '-' || s[*i] == '+')
        *sign = s[(*i)++];
    unsigned long long v = 0;
    size_t digits = 0;
    while (*i < len && s[*i] >= '0' && s[*i] <= '9') {
        v = v * 10 + unsigned(s[(*i)++] - '0');
        if (v > limit)
            return -EINVAL;
        ++digits;
    }
    if (!digits || (*i < len && s[*i] && !is_space(s[*i])))
        return -EINVAL;
    *mag = v;
    return 1;
}

constexpr long long INT_LIMIT = std::numeric_limits<int>::max();
constexpr unsigned long ULONG_LIMIT = std::numeric_limits<unsigned long>::max();

// One element of an int vector whose text is `mul` times smaller than the
// stored value (1 for plain ints, HZ for jiffies shown in seconds).
struct int_conv {
    int mul;
    int from_text(char sign, unsigned long long mag, int* out) const
    {
        long long v = sign == '-' ? -static_cast<long long>(mag) : static_cast<long long>(mag);
        if (v > INT_LIMIT || v < -INT_LIMIT - 1)
            return -EINVAL;
        if (mul != 1 && (v > INT_LIMIT / mul || v < -(INT_LIMIT / mul)))
            return -EINVAL;
        *out = int(v * mul);
        return 0;
    }
    int print(char* buf, size_t size, int v) const { return scnprintf(buf, size, "%d", v / mul); }
};

struct ulong_conv {
    int from_text(char sign, unsigned long long mag, unsigned long* out) const
    {
        if (sign == '-' || mag > ULONG_LIMIT)
            return -EINVAL;
        *out = static_cast<unsigned long>(mag);
        return 0;
    }
    int print(char* buf, size_t size, unsigned long v) const { return scnprintf(buf, size, "%lu", v); }
};

struct uint_conv {
    int from_text(char sign, unsigned long long mag, unsigned* out) const
    {
        if (sign == '-' || mag > std::numeric_limits<unsigned>::max())
            return -EINVAL;
        *out = unsigned(mag);
        return 0;
    }
    int print(char* buf, size_t size, unsigned v) const { return scnprintf(buf, size, "%u", v); }
};

// A vector of maxlen / sizeof(T) values, tab-separated when read; a write
// stores the values given (each within *lo and *hi where set) and leaves the
// others, or stores nothing and fails with -EINVAL.
template <typename T, typename Conv>
int do_vec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, const T* lo, const T* hi,
           Conv conv)
{
    T* data = static_cast<T*>(table->data);
    size_t n = size_t(table->maxlen) / sizeof(T);
    if (!data || !n || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        const char* s = static_cast<const char*>(buffer);
        T vals[8];
        size_t got = 0, i = 0;
        while (got < n && got < ARRAY_SIZE(vals)) {
            char sign;
            unsigned long long mag;
            int r = parse_number(s, *lenp, &i, &sign, &mag, ULONG_LIMIT);
            if (r < 0)
                return r;
            if (!r)
                break;
            if (int err = conv.from_text(sign, mag, &vals[got]))
                return err;
            if ((lo && vals[got] < *lo) || (hi && vals[got] > *hi))
                return -EINVAL;
            ++got;
        }
        if (!got)
            return -EINVAL;
        for (size_t k = 0; k < got; ++k)
            data[k] = vals[k];
        *ppos += loff_t(*lenp);
        return 0;
    }
    char text[128];
    size_t len = 0;
    for (size_t k = 0; k < n && len < sizeof(text); ++k) {
        if (k)
            len += size_t(scnprintf(text + len, sizeof(text) - len, "\t"));
        len += size_t(conv.print(text + len, sizeof(text) - len, data[k]));
    }
    len += size_t(scnprintf(text + len, sizeof(text) - len, "\n"));
    len = min(len, *lenp);
    memcpy(buffer, text, len);
    *lenp = len;
    *ppos += loff_t(len);
    return 0;
}

}  // namespace

int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec<int>(table, write, buffer, lenp, ppos, nullptr, nullptr, int_conv{1});
}

int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec(table, write, buffer, lenp, ppos, static_cast<const int*>(table->extra1),
                  static_cast<const int*>(table->extra2), int_conv{1});
}

int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec<int>(table, write, buffer, lenp, ppos, nullptr, nullptr, int_conv{int(HZ)});
}

int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec(table, write, buffer, lenp, ppos, static_cast<const unsigned long*>(table->extra1),
                  static_cast<const unsigned long*>(table->extra2), ulong_conv{});
}

int proc_douintvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec(table, write, buffer, lenp, ppos, static_cast<const unsigned*>(table->extra1),
                  static_cast<const unsigned*>(table->extra2), uint_conv{});
}

int proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    auto* data = static_cast<unsigned*>(table->data);
    if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (size_t(table->maxlen) / sizeof(unsigned) != 1) {
        *lenp = 0;
        return -EINVAL;
    }
    if (write) {
        size_t i = 0;
        char sign;
        unsigned long long mag;
        int r = parse_number(static_cast<const char*>(buffer), *lenp, &i, &sign, &mag,
                             std::numeric_limits<unsigned>::max());
        if (r <= 0 || sign)
            return -EINVAL;
        *data = unsigned(mag);
        return 0;
    }
    char text[16];
    size_t len = min(size_t(scnprintf(text, sizeof(text), "%u\n", *data)), *lenp);
    memcpy(buffer, text, len);
    *lenp = len;
    *ppos += loff_t(len);
    return 0;
}

int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char* data = static_cast<char*>(table->data);
    size_t maxlen = size_t(table->maxlen);
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        const char* s = static_cast<const char*>(buffer);
        size_t n = 0;
        while (n < *lenp && n < maxlen - 1 && s[n] && s[n] != '\n')
            ++n;
        memcpy(data, s, n);
        data[n] = '\0';
        *ppos += loff_t(*lenp);
        return 0;
    }
    size_t len = strnlen(data, maxlen);
    if (size_t(*ppos) >= len) {
        *lenp = 0;
        return 0;
    }
    size_t n = min(len - size_t(*ppos), *lenp);
    memcpy(buffer, data + *ppos, n);
    if (n < *lenp)
        static_cast<char*>(buffer)[n++] = '\n';
    *lenp = n;
    *ppos += loff_t(n);
    return 0;
}

ctl_table_header* __register_sysctl_init(const char* path, ctl_table* table, const char* table_name,
                                         size_t table_size)
{
    if (nr_headers == MAX_TABLES) {
        pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
        return nullptr;
    }
    ctl_table_header* h = &headers[nr_headers++];
    *h = {.path = path, .table = table, .table_size = table_size};
    return h;
}

ctl_table* find_sysctl_entry(const char* path, const char* name)
{
    for (size_t i = 0; i < nr_headers; ++i) {
        if (strcmp(headers[i].path, path))
            continue;
        for (size_t k = 0; k < headers[i].table_size; ++k)
            if (headers[i].table[k].procname && !strcmp(headers[i].table[k].procname, name))
                return &headers[i].table[k];
    }
    return nullptr;
}

namespace {

constinit int zero = 0;
constinit int one = 1;

// TODO(interim): of the base "kernel" table only the panic settings, in the
// table's order; the other entries come with their handlers.
constinit ctl_table kern_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
};

}  // namespace

int sysctl_init_bases()
{
    register_sysctl_init("kernel", kern_table, "kern_table");
    return 0;
}

}  // namespace orvek
