// The sysctl options of the kernel command line ("sysctl.kernel.panic=7",
// "sysctl/kernel/panic=7" and a few historical aliases), applied once late
// in boot by writing the matching /proc/sys files through a private mount.
// Every failure is logged and the next option is processed.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/moduleparam.h>
#include <orvek/mount.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysctl.h>

namespace orvek {

namespace {

struct sysctl_alias {
    const char* kernel_param;
    const char* sysctl_param;
};

// Boot parameters that predate the "sysctl." form.
constexpr sysctl_alias sysctl_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

const char* sysctl_find_alias(const char* param)
{
    for (const sysctl_alias& alias : sysctl_aliases)
        if (!strcmp(alias.kernel_param, param))
            return alias.sysctl_param;
    return nullptr;
}

// Mounts procfs privately on first use; false (logged) when that fails, so
// the next option tries again.
bool ensure_proc_mount(vfsmount** proc_mnt)
{
    if (*proc_mnt)
        return true;
    fs_type* proc_fs_type = get_fs_type("proc");
    if (!proc_fs_type) {
        pr_err("Failed to find procfs to set sysctl from command line\n");
        return false;
    }
    vfsmount* mnt = kern_mount(proc_fs_type);
    put_filesystem(proc_fs_type);
    if (IS_ERR(mnt)) {
        pr_err("Failed to mount procfs to set sysctl from command line\n");
        return false;
    }
    *proc_mnt = mnt;
    return true;
}

// Opens path below the mount and writes the value at position 0.
void write_sysctl_file(vfsmount* mnt, const char* path, const char* param, const char* val, size_t len)
{
    orvek::path root = {mnt, mnt->mnt_root};
    file* f = file_open_root(&root, path, O_WRONLY, 0);
    if (IS_ERR(f)) {
        long err = PTR_ERR(f);
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", f, param, val);
        return;
    }
    loff_t pos = 0;
    ssize_t wret = kernel_write(f, val, len, &pos);
    if (wret < 0) {
        if (wret == -EINVAL)
            pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
        else
            pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(wret), param,
                   val);
    } else if (size_t(wret) != len) {
        pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
               int(len), path, param, val);
    }
    int err = filp_close(f, nullptr);
    if (err)
        pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), param, val);
}

int process_sysctl_arg(char* param, char* val, const char*, void* arg)
{
    auto** proc_mnt = static_cast<vfsmount**>(arg);
    if (!strncmp(param, "sysctl", sizeof("sysctl") - 1)) {
        char sep = param[sizeof("sysctl") - 1];
        if (sep != '.' && sep != '/')
            return 0;
        param += sizeof("sysctl");
    } else {
        param = const_cast<char*>(sysctl_find_alias(param));
        if (!param)
            return 0;
    }
    if (!val)
        return -EINVAL;
    size_t len = strlen(val);
    if (len == 0)
        return -EINVAL;
    if (!ensure_proc_mount(proc_mnt))
        return 0;

    // Every "." becomes "/", so no ".." survives and the path stays below
    // sys/ of the private mount.
    char* path = kasprintf(GFP_KERNEL, "sys/%s", param);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", param);
    strreplace(path, '.', '/');

    write_sysctl_file(*proc_mnt, path, param, val, len);
    kfree(path);
    return 0;
}

}  // namespace

bool sysctl_is_alias(const char* param) { return sysctl_find_alias(param) != nullptr; }

void do_sysctl_args()
{
    vfsmount* proc_mnt = nullptr;
    char* command_line = kstrdup(kept_command_line ? kept_command_line : "", GFP_KERNEL);
    if (!command_line)
        panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
    parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);
    if (proc_mnt)
        kern_unmount(proc_mnt);
    kfree(command_line);
}

}  // namespace orvek
