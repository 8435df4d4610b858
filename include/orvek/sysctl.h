// Tunables under /proc/sys: tables of named entries, each with its value, its
// mode and the handler that reads or writes it as text.
//
// TODO(interim): the least of the sysctl core that tables need to register
// and handlers need to run; the /proc/sys tree itself comes with procfs.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct ctl_table;

// Reads (write 0) the entry's value as text into buffer, at most *lenp bytes,
// or parses and stores (write 1) *lenp bytes of text. On return *lenp is the
// number of bytes produced or consumed and *ppos has advanced by it.
using proc_handler_fn = int(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

struct ctl_table {
    const char* procname;
    void* data;
    int maxlen;
    umode_t mode;
    proc_handler_fn* proc_handler;
    void* extra1;  // minimum for the min/max handlers
    void* extra2;  // maximum
};

struct ctl_table_root;
struct ctl_table_set;

struct ctl_table_header {
    const char* path;
    ctl_table* table;
    size_t table_size;
    // TODO(interim): the set a per-namespace table belongs to (null for the
    // global tables) and the next table of that set.
    ctl_table_set* set = nullptr;
    ctl_table_header* next_in_set = nullptr;
};

// TODO(interim): per-namespace table sets, until /proc/sys looks them up:
// a root names the set the current task sees and the mode it gets for an
// entry; a set holds its tables and whether the current task sees it.
struct ctl_table_root {
    ctl_table_set* (*lookup)(ctl_table_root* root);
    int (*permissions)(ctl_table_header* head, const ctl_table* table);
};
struct ctl_table_set {
    int (*is_seen)(ctl_table_set* set);
    ctl_table_root* root;
    ctl_table_header* headers;
};

ORVEK_C_BEGIN
// Integers of `data` (maxlen bytes of int), separated by tabs when read.
int proc_dointvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// As proc_dointvec; a written value below *extra1 or above *extra2 (either may
// be null) gives -EINVAL and nothing is stored.
int proc_dointvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Unsigned longs (maxlen bytes of them); a sign is -EINVAL, and a value
// below *extra1 or above *extra2 (either may be null) as well.
int proc_doulongvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Integers holding jiffies, shown and written in seconds.
int proc_dointvec_jiffies(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// Exactly one unsigned int (maxlen 4); a sign is -EINVAL. A write leaves
// *lenp and *ppos as they were: the whole text counts as consumed.
int proc_douintvec(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// A string of at most maxlen - 1 bytes; a write stops at a NUL or newline.
int proc_dostring(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The same for unsigned integers; a negative value gives -EINVAL.
int proc_douintvec_minmax(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
ctl_table_header* __register_sysctl_init(const char* path, ctl_table* table, const char* table_name,
                                         size_t table_size);
// Registers the base tables under "kernel" (and "vm"); called once by the
// /proc/sys set-up before any initcall.
int sysctl_init_bases();
// The registered entry `name` under `path` ("vm"), or null.
ctl_table* find_sysctl_entry(const char* path, const char* name);
ORVEK_C_END

template <size_t N>
inline ctl_table_header* register_sysctl_init(const char* path, ctl_table (&table)[N], const char* table_name)
{
    return __register_sysctl_init(path, table, table_name, N);
}

ORVEK_C_BEGIN
// TODO(interim): the per-namespace table sets, until /proc/sys has them.
void setup_sysctl_set(ctl_table_set* set, ctl_table_root* root, int (*is_seen)(ctl_table_set* set));
void retire_sysctl_set(ctl_table_set* set);
// Registers table_size entries of table under path in set: the header, or
// null when out of memory.
ctl_table_header* __register_sysctl_table(ctl_table_set* set, const char* path, ctl_table* table,
                                          size_t table_size);
void unregister_sysctl_table(ctl_table_header* header);
// The entry path/name of the set root's lookup gives the current task, when
// that task sees the set; *mode gets the entry's mode for the task.
ctl_table* sysctl_set_find_entry(ctl_table_root* root, const char* path, const char* name, umode_t* mode);
// Applies the "sysctl." options of the command line.
void do_sysctl_args();
ORVEK_C_END

}  // namespace orvek
