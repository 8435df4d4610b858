// TODO(interim): per-namespace sysctl table sets, until /proc/sys looks
// them up itself: registration into a set, and the lookup and permission
// rules a /proc/sys read or write of the current task would apply.
#include <orvek/bug.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

namespace orvek {

void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set* set))
{
    set->is_seen = is_seen;
    set->root = root;
    set->headers = nullptr;
}

// A retired set must have no tables left.
void retire_sysctl_set(ctl_table_set* set) { WARN_ON_ONCE(set->headers); }

ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table,
                                          size_t table_size)
{
    auto* h = static_cast<ctl_table_header*>(kzalloc(sizeof(ctl_table_header), GFP_KERNEL));
    if (!h)
        return nullptr;
    h->path = path;
    h->table = table;
    h->table_size = table_size;
    h->set = set;
    h->next_in_set = set->headers;
    set->headers = h;
    return h;
}

void unregister_sysctl_table(ctl_table_header* header)
{
    if (!header)
        return;
    for (ctl_table_header** pp = &header->set->headers; *pp; pp = &(*pp)->next_in_set) {
        if (*pp == header) {
            *pp = header->next_in_set;
            break;
        }
    }
    kfree(header);
}

ctl_table* sysctl_set_find_entry(ctl_table_root* root, const char* path, const char* name, umode_t* mode)
{
    ctl_table_set* set = root->lookup(root);
    if (!set || (set->is_seen && !set->is_seen(set)))
        return nullptr;
    for (ctl_table_header* h = set->headers; h; h = h->next_in_set) {
        if (strcmp(h->path, path))
            continue;
        for (size_t i = 0; i < h->table_size; i++) {
            ctl_table* t = &h->table[i];
            if (t->procname && !strcmp(t->procname, name)) {
                *mode = root->permissions ? umode_t(root->permissions(h, t)) : t->mode;
                return t;
            }
        }
    }
    return nullptr;
}

}  // namespace orvek
