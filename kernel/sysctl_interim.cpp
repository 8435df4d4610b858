// TODO(interim): integer, unsigned, seconds-as-jiffies and string handlers
// and boot-time registration of sysctl tables, the least the tables of the
// core subsystems need until the sysctl core and /proc/sys exist. Registered tables are only kept in a small list.
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include <limits>

namespace orvek {

namespace {

constexpr size_t MAX_TABLES = 16;
constinit ctl_table_header headers[MAX_TABLES] = {};
size_t nr_headers;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Parses one decimal integer at s[*i..len), skipping leading blanks. Returns
// 1 with *val set, 0 at the end of the text, or -EINVAL.
int parse_int(const char* s, size_t len, size_t* i, int* val)
{
    while (*i < len && is_space(s[*i]))
        ++*i;
    if (*i >= len || !s[*i])
        return 0;
    bool neg = false;
    if (s[*i] == '-' || s[*i] == '+')
        neg = s[(*i)++] == '-';
    long long v = 0;
    size_t digits = 0;
    while (*i < len && s[*i] >= '0' && s[*i] <= '9') {
        v = v * 10 + (s[(*i)++] - '0');
        if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1)
            return -EINVAL;
        ++digits;
    }
    if (!digits || (*i < len && s[*i] && !is_space(s[*i])))
        return -EINVAL;
    v = neg ? -v : v;
    if (v > std::numeric_limits<int>::max())
        return -EINVAL;
    *val = int(v);
    return 1;
}

// Text of the value `mul` times larger than the stored one: 1 for plain
// integers, HZ for jiffies shown in seconds.
int do_intvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, const int* lo,
              const int* hi, int mul = 1)
{
    int* data = static_cast<int*>(table->data);
    size_t n = size_t(table->maxlen) / sizeof(int);
    if (!data || !n || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    if (write) {
        const char* s = static_cast<const char*>(buffer);
        int vals[8];
        size_t got = 0, i = 0;
        while (got < n && got < ARRAY_SIZE(vals)) {
            int r = parse_int(s, *lenp, &i, &vals[got]);
            if (r < 0)
                return r;
            if (!r)
                break;
            if (mul != 1) {
                if (vals[got] > std::numeric_limits<int>::max() / mul ||
                    vals[got] < -(std::numeric_limits<int>::max() / mul))
                    return -EINVAL;
                vals[got] *= mul;
            }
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
        len += size_t(scnprintf(text + len, sizeof(text) - len, "%s%d", k ? "\t" : "", data[k] / mul));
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
    return do_intvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, static_cast<const int*>(table->extra1),
                     static_cast<const int*>(table->extra2));
}

int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return do_intvec(table, write, buffer, lenp, ppos, nullptr, nullptr, int(HZ));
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
        const char* s = static_cast<const char*>(buffer);
        size_t i = 0;
        while (i < *lenp && is_space(s[i]))
            ++i;
        if (i >= *lenp || !s[i] || s[i] == '-' || s[i] == '+')
            return -EINVAL;
        unsigned long long v = 0;
        size_t digits = 0;
        for (; i < *lenp && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
            v = v * 10 + unsigned(s[i] - '0');
            if (v > std::numeric_limits<unsigned>::max())
                return -EINVAL;
        }
        if (!digits || (i < *lenp && s[i] && !is_space(s[i])))
            return -EINVAL;
        *data = unsigned(v);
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

}  // namespace orvek
