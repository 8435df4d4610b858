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

int do_intvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, const int* lo,
              const int* hi)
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
        len += size_t(scnprintf(text + len, sizeof(text) - len, "%s%d", k ? "\t" : "", data[k]));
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
