// TODO(interim): /proc entries are recorded in a small table until procfs
// exists, so that their generators can be found and run.
#include <orvek/proc_fs.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr unsigned MAX_ENTRIES = 32;
constinit proc_dir_entry entries[MAX_ENTRIES] = {};
unsigned nr_entries;

}  // namespace

proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
                                        const seq_operations* ops, unsigned int state_size, void* data)
{
    if (!name || !ops || nr_entries == MAX_ENTRIES || proc_find_entry(name))
        return nullptr;
    proc_dir_entry* e = &entries[nr_entries++];
    *e = {.name = name, .mode = mode, .parent = parent, .seq_ops = ops, .state_size = state_size, .data = data};
    return e;
}

proc_dir_entry* proc_find_entry(const char* name)
{
    for (unsigned i = 0; i < nr_entries; ++i)
        if (!strcmp(entries[i].name, name))
            return &entries[i];
    return nullptr;
}

}  // namespace orvek
