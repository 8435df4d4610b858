// The sysctl tree's internals shared by the tree itself (proc_sysctl.cpp),
// the /proc/sys files (proc_sysctl_files.cpp) and their tests.
#pragma once

#include <orvek/spinlock.h>
#include <orvek/sysctl.h>

namespace orvek {

ORVEK_C_BEGIN
// Guards every find, insert and erase in the tree and every change of used,
// count, nreg and unregistering. Nothing may sleep while it is held.
extern spinlock_t sysctl_lock;
// The default root: its default set serves every caller.
extern ctl_table_root sysctl_table_root;
extern ctl_table sysctl_mount_point[1];

// Orders names by their common bytes (unsigned), then the shorter first.
int sysctl_namecmp(const char* name1, size_t len1, const char* name2, size_t len2);

// ---- With sysctl_lock held -------------------------------------------------------
// The entry called name in dir and its header in *phead, or null.
ctl_table* sysctl_find_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, size_t namelen);
// The directory of set with the same path as dir (from the set's root down),
// or an error pointer.
ctl_dir* sysctl_xlate_dir(ctl_table_set* set, ctl_dir* dir);
// The set of root the calling task sees.
ctl_table_set* sysctl_lookup_header_set(ctl_table_root* root);
// A use reference: false once the header is unregistering.
bool sysctl_use_table(ctl_table_header* p);
void sysctl_unuse_table(ctl_table_header* p);
ORVEK_C_END

inline bool sysctl_is_perm_empty_ctl_header(const ctl_table_header* head)
{
    return head->ctl_table_size > 0 && head->ctl_table[0].type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}
inline ctl_table* sysctl_node_entry(ctl_node* n) { return &n->header->ctl_table[n - n->header->node]; }
inline ctl_dir* sysctl_dir_of(ctl_table_header* head) { return container_of(head, ctl_dir, header); }

ORVEK_C_BEGIN
// ---- Without the lock -----------------------------------------------------------
// The entry called name in dir with a use reference on its header (*phead),
// or null.
ctl_table* sysctl_lookup_entry(ctl_table_header** phead, ctl_dir* dir, const char* name, size_t namelen);
// The first (next) entry of a directory in name order whose header is
// usable, with a use reference that the next step gives back; null header at
// the end.
void sysctl_first_entry(ctl_dir* dir, ctl_table_header** phead, ctl_table** pentry);
void sysctl_next_entry(ctl_table_header** phead, ctl_table** pentry);
// Replaces a link entry and its used header by the entry of the same name in
// the set the calling task sees: 0 or a negative error (-ENOENT).
int sysctl_follow_link(ctl_table_header** phead, ctl_table** pentry);

// The permission test of an entry for the calling task: 0 or -EACCES.
int sysctl_perm(ctl_table_header* head, ctl_table* table, int op);
ORVEK_C_END

}  // namespace orvek
