// TODO(interim): boot-time registration of sysctl tables, the least the
// tables of the core subsystems need until the sysctl core and /proc/sys
// exist. Registered tables are only kept in a small list.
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

constexpr size_t MAX_TABLES = 64;
constinit ctl_table_header headers[MAX_TABLES] = {};
size_t nr_headers;

}  // namespace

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
