// TODO(interim): the per-process views whose bodies belong elsewhere
// ("net", "environ", "auxv", "cmdline", "maps", "mem", "mounts",
// "mountinfo", "mountstats") are rows that open and read as empty files,
// and an empty "net" directory, until their owners fill them.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/sched/task.h>

#include "internal.h"

namespace orvek {

namespace {

ssize_t proc_view_interim_read(file*, char __user*, size_t, loff_t*) { return 0; }

dentry* proc_net_dir_interim_lookup(inode*, dentry*, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }

int proc_net_dir_interim_readdir(file* f, dir_context* ctx)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ENOENT;
    proc_dir_emit_dots(f, ctx);
    put_task_struct(task);
    return 0;
}

}  // namespace

const file_operations proc_view_interim_operations = {
    .llseek = generic_file_llseek,
    .read = proc_view_interim_read,
};

const inode_operations proc_net_dir_interim_inode_operations = {
    .lookup = proc_net_dir_interim_lookup,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_net_dir_interim_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_net_dir_interim_readdir,
};

}  // namespace orvek
