// TODO(interim): integer handlers and boot-time registration of sysctl tables,
// the least the tables of the core subsystems need until the sysctl core and
// /proc/sys exist. Registered tables are only kept in a small list.
#include <orvek/errno.h>
#include <orvek/kernel.h>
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

// Parses one decimal integer at s[*i..len), skipping leading blanks, within
// [min, max]. Returns 1 with *val set, 0 at the end of the text, or -EINVAL.
int parse_num(const char* s, size_t len, size_t* i, long long min, long long max, long long* val)
{
    while (*i < len && is_space(s[*i]))
        ++*i;
    if (*i >= len || !s[*i])
        return 0;
    bool neg = false;
    if (s[*i] == '-' || s[*i] == '+')
        neg = s[(*i)++] == '-';
    // The magnitude is kept at most one past the limit, so it never overflows.
    const long long limit = neg ? -min : max;
    long long v = 0;
    size_t digits = 0;
    while (*i < len && s[*i] >= '0' && s[*i] <= '9') {
        v = v * 10 + (s[(*i)++] - '0');
        if (v > limit)
            return -EINVAL;
        ++digits;
    }
    if (!digits || (*i < len && s[*i] && !is_space(s[*i])))
        return -EINVAL;
    v = neg ? -v : v;
    *val = v;
    return 1;
}

// The integer vector handlers: T is int or unsigned int; lo and hi (either
// may be null) bound every written value.
template <typename T>
int do_vec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, const T* lo, const T* hi)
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
            long long v;
            int r = parse_num(s, *lenp, &i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v);
            if (r < 0)
                return r;
            if (!r)
                break;
            vals[got] = T(v);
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
    for (size_t k = 0; k < n && len < sizeof(text); ++k)
        len += size_t(scnprintf(text + len, sizeof(text) - len, std::is_signed_v<T> ? "%s%d" : "%s%u",
                                k ? "\t" : "", data[k]));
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
    return do_vec<int>(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec(table, write, buffer, lenp, ppos, static_cast<const int*>(table->extra1),
                  static_cast<const int*>(table->extra2));
}

int proc_douintvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_vec(table, write, buffer, lenp, ppos, static_cast<const unsigned int*>(table->extra1),
                  static_cast<const unsigned int*>(table->extra2));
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

}  // namespace orvek
