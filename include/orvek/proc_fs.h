// Entries of /proc made by subsystems.
//
// TODO(interim): entries are kept in a small table until procfs exists; a
// generator is reached through proc_find_entry.
#pragma once

#include <orvek/compiler.h>
#include <orvek/seq_file.h>
#include <orvek/types.h>

namespace orvek {

struct proc_dir_entry {
    const char* name;
    umode_t mode;
    proc_dir_entry* parent;
    const seq_operations* seq_ops;
    unsigned int state_size;
    void* data;
};

ORVEK_C_BEGIN
proc_dir_entry* proc_create_seq_private(const char* name, umode_t mode, proc_dir_entry* parent,
                                        const seq_operations* ops, unsigned int state_size, void* data);
// The entry `name` made under the /proc root, or null.
proc_dir_entry* proc_find_entry(const char* name);
ORVEK_C_END

ORVEK_C_BEGIN
// The root of /proc, and a directory or a symbolic link in it (null when
// not made).
void proc_root_init();
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
ORVEK_C_END

ORVEK_C_BEGIN
// TODO(interim): the inode numbers of namespace files, until procfs hands
// them out with its inodes: 0 with a free number at *inum, or -ENOSPC /
// -ENOMEM; and its release.
int proc_alloc_inum(unsigned int* inum);
void proc_free_inum(unsigned int inum);
ORVEK_C_END

}  // namespace orvek
