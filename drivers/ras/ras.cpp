// The RAS consumer count: a user-space error collector keeps the debugfs
// file ras/daemon_active open, and the count of such openers tells the
// kernel whether one is attached. The boot option "ras" is accepted and
// ignored.
#include <orvek/atomic.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/ras.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

atomic_t trace_count = {0};

int trace_show(seq_file*, void*) { return 0; }

// Counted only once open: a failed open has no release to take it back.
int trace_open(inode*, file* f)
{
    int ret = single_open(f, trace_show, nullptr);
    if (!ret)
        atomic_inc(&trace_count);
    return ret;
}

int trace_release(inode* ino, file* f)
{
    atomic_dec(&trace_count);
    return single_release(ino, f);
}

const file_operations trace_fops = {
    .open = trace_open, .release = trace_release, .llseek = seq_lseek, .read = seq_read};

int ras_init()
{
    dentry* ras_debugfs_dir = debugfs_create_dir("ras", nullptr);
    if (IS_ERR_OR_NULL(ras_debugfs_dir))
        return -ENOENT;
    dentry* fentry = debugfs_create_file("daemon_active", 0400, ras_debugfs_dir, nullptr, &trace_fops);
    if (IS_ERR_OR_NULL(fentry))
        return -ENODEV;
    return 0;
}
subsys_initcall(ras_init);

int parse_ras_param(char*) { return 1; }
__setup("ras", parse_ras_param);

}  // namespace

int ras_userspace_consumers() { return atomic_read(&trace_count); }
EXPORT_SYMBOL(ras_userspace_consumers);

void dm_kobject_release(kobject* kobj) { complete(&container_of(kobj, dm_kobject_holder, kobj)->completion); }
EXPORT_SYMBOL(dm_kobject_release);

}  // namespace orvek
