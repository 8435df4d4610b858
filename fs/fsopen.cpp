// Building a mount step by step: fsopen makes a context for a file-system
// type and hands it out as a context file, fspick makes one that
// reconfigures a mounted superblock, and fsconfig sets parameters on it and
// creates the tree or applies the reconfiguration. Reading the context file
// returns the messages logged for the context, one per read.
#include <orvek/anon_inodes.h>
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/mount_api.h>
#include <orvek/namei.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "mount.h"

namespace orvek {

namespace {

// A context moves through phases: parameters are taken in the two parameter phases, and an error
// in a started create or reconfigure leaves it failed. sys_fsopen and sys_fspick set the first
// phase, attach a message log and pass the context to a new descriptor, whose release drops it.
// sys_fsconfig checks its arguments, copies the value from user space and only then takes
// uapi_mutex, under which the phase is tested and the command carried out. fscontext_read takes
// the same mutex to draw a message from the log.
constexpr long FSCONFIG_KEY_MAX = 256;
constexpr long FSCONFIG_STRING_MAX = 256;
constexpr int FSCONFIG_BINARY_MAX = 1024 * 1024;

ssize_t fscontext_read(file* f, char __user* buf, size_t len, loff_t*)
{
    auto* fc = static_cast<fs_context*>(f->private_data);
    fc_log* log = fc->log.log;
    constexpr unsigned logsize = sizeof(log->buffer) / sizeof(log->buffer[0]);

    int ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret < 0)
        return ret;
    char* p = nullptr;
    size_t n = 0;
    bool need_free = false;
    if (log->head == log->tail) {
        ret = -ENODATA;
    } else {
        // tail runs on without being cut to the ring's size, so it is masked for each access. This
        // needs a power of two: with 8 slots, a tail of 10 reads slot 2.
        unsigned index = log->tail & (logsize - 1);
        p = log->buffer[index];
        // The length leaves out the terminating NUL, which the reader does not get: a message of
        // five characters fits a buffer of five.
        n = strlen(p);
        // A buffer too small for the next message leaves it for a larger one.
        if (n > len) {
            ret = -EMSGSIZE;
        } else {
            // The flag has to be read before its bit is cleared below. Once the slot is emptied
            // under the mutex, this reader alone holds the message and can copy and free it after
            // unlocking.
            need_free = log->need_free & (1u << index);
            log->buffer[index] = nullptr;
            log->need_free &= static_cast<u8>(~(1u << index));
            log->tail++;
        }
    }
    mutex_unlock(&fc->uapi_mutex);
    if (ret < 0)
        return ret;

    // The message has left the log by now, so it is used up even when the copy fails.
    ssize_t result = copy_to_user(buf, p, n) ? -EFAULT : ssize_t(n);
    if (need_free)
        kfree(p);
    return result;
}

int fscontext_release(inode*, file* f)
{
    auto* fc = static_cast<fs_context*>(f->private_data);
    if (fc) {
        f->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

// The context file of a new context, which it owns from here on, or an
// error with the context released.
int fscontext_create_fd(fs_context* fc, unsigned o_flags)
{
    int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | o_flags);
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

int fscontext_alloc_log(fs_context* fc)
{
    auto* log = static_cast<fc_log*>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    if (!log)
        return -ENOMEM;
    refcount_set(&log->usage, 1);
    log->owner = fc->fs_type->owner;
    fc->log.log = log;
    return 0;
}

// The legacy adapter serves a type without a context operation of its own.
bool fc_is_legacy(const fs_context* fc) { return !fc->fs_type->init_fs_context; }

// The command's work on a context whose user-interface mutex is held.
int vfs_fsconfig_locked(fs_context* fc, unsigned cmd, fs_parameter* param)
{
    mutex_assert_held(&fc->uapi_mutex);
    // Pairs with vfs_clean_context below: a context emptied by an earlier reconfiguration is made
    // ready for parameters again before the command looks at its phase.
    int ret = finish_clean_context(fc);
    if (ret)
        return ret;
    switch (cmd) {
    case FSCONFIG_CMD_CREATE:
    case FSCONFIG_CMD_CREATE_EXCL: {
        // The tests before the phase changes return directly, so a refused command leaves the
        // context as it was. Later errors break out of the switch and fail it.
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
            return -EBUSY;
        if (!mount_capable(fc))
            return -EPERM;
        if (cmd == FSCONFIG_CMD_CREATE_EXCL && fc_is_legacy(fc))
            return -EOPNOTSUPP;
        // Leaving the parameter phase before the attempt gives each context a single try: a second
        // create finds another phase and gets -EBUSY.
        fc->phase = FS_CONTEXT_CREATING;
        fc->exclusive = cmd == FSCONFIG_CMD_CREATE_EXCL;
        ret = vfs_get_tree(fc);
        if (ret)
            break;
        // vfs_get_tree returns with s_umount held for writing. The mount itself is made by a later
        // call, so the lock cannot stay held until then.
        up_write(&fc->root->d_sb->s_umount);
        fc->phase = FS_CONTEXT_AWAITING_MOUNT;
        return 0;
    }
    case FSCONFIG_CMD_RECONFIGURE: {
        if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        // The phase changes before the privilege check here, so a caller without CAP_SYS_ADMIN
        // over the superblock's namespace fails the context, unlike in the create case.
        fc->phase = FS_CONTEXT_RECONFIGURING;
        superblock* sb = fc->root->d_sb;
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            ret = -EPERM;
            break;
        }
        {
            // The inner block ends the guard, so s_umount is free again before the context is
            // cleaned.
            rwsem_write_guard lock(&sb->s_umount);
            ret = reconfigure_super(fc);
        }
        if (ret)
            break;
        vfs_clean_context(fc);
        return 0;
    }
    default:
        // fsconfig_check_args has turned unknown commands away, so what arrives here is one of the
        // commands that set a parameter.
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        return vfs_parse_fs_param(fc, param);
    }
    // Reached by the breaks above. From here on the phase tests of all commands answer -EBUSY, and
    // what remains is to read the log and close the file.
    fc->phase = FS_CONTEXT_FAILED;
    return ret;
}

// The argument rules of each command: -EINVAL, -EOPNOTSUPP for an unknown
// command, or 0.
int fsconfig_check_args(unsigned cmd, const void __user* key, const void __user* value, int aux)
{
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        return (!key || value || aux) ? -EINVAL : 0;
    case FSCONFIG_SET_STRING:
        return (!key || !value || aux) ? -EINVAL : 0;
    case FSCONFIG_SET_BINARY:
        // aux is the byte count: 1048576 passes, while 0 and 1048577 are refused.
        return (!key || !value || aux <= 0 || aux > FSCONFIG_BINARY_MAX) ? -EINVAL : 0;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        // aux is the directory descriptor. AT_FDCWD is itself negative, so it needs its exception
        // from the sign test.
        return (!key || !value || (aux != AT_FDCWD && aux < 0)) ? -EINVAL : 0;
    case FSCONFIG_SET_FD:
        return (!key || value || aux < 0) ? -EINVAL : 0;
    case FSCONFIG_CMD_CREATE:
    case FSCONFIG_CMD_CREATE_EXCL:
    case FSCONFIG_CMD_RECONFIGURE:
        return (key || value || aux) ? -EINVAL : 0;
    default:
        return -EOPNOTSUPP;
    }
}

// Fills the parameter's value from user space: 0 or an error, with what
// was taken left in param for the release.
int fsconfig_fill_param(unsigned cmd, fs_parameter* param, const void __user* value, int aux)
{
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        param->type = fs_value_is_flag;
        return 0;
    case FSCONFIG_SET_STRING:
        param->type = fs_value_is_string;
        param->string = strndup_user(static_cast<const char __user*>(value), FSCONFIG_STRING_MAX);
        // An error pointer must not stay in param, because the release runs after a failed fill
        // too and would pass it to kfree.
        if (IS_ERR(param->string)) {
            int err = int(PTR_ERR(param->string));
            param->string = nullptr;
            return err;
        }
        param->size = u32(strlen(param->string));
        return 0;
    case FSCONFIG_SET_BINARY:
        param->type = fs_value_is_blob;
        param->size = u32(aux);
        // The copy gets a NUL after the data, which size does not count.
        param->string = memdup_user_nul(value, size_t(aux));
        if (IS_ERR(param->string)) {
            int err = int(PTR_ERR(param->string));
            param->string = nullptr;
            return err;
        }
        return 0;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY: {
        int lookup_flags = cmd == FSCONFIG_SET_PATH_EMPTY ? int(LOOKUP_EMPTY) : 0;
        param->type = fs_value_is_filename;
        // Without LOOKUP_EMPTY an empty path is already refused while the name is copied in.
        param->name = getname_flags(static_cast<const char __user*>(value), lookup_flags, nullptr);
        if (IS_ERR(param->name)) {
            int err = int(PTR_ERR(param->name));
            param->name = nullptr;
            return err;
        }
        param->dirfd = aux;
        param->size = u32(strlen(param->name->name));
        return 0;
    }
    case FSCONFIG_SET_FD:
        param->type = fs_value_is_file;
        // The reference keeps the file open for the parse even if another thread closes the
        // descriptor meanwhile.
        param->file = fget(unsigned(aux));
        if (!param->file)
            return -EBADF;
        param->dirfd = aux;
        return 0;
    default:
        return 0;
    }
}

// What the parse did not take over of a parameter.
void fsconfig_release_param(unsigned cmd, fs_parameter* param)
{
    // A parser that keeps the string, name or file must set the field to null, or it would be
    // released here while still in use. The tests by command matter because the type of param may
    // not have been reached or may not tell who owns the value.
    switch (cmd) {
    case FSCONFIG_SET_STRING:
    case FSCONFIG_SET_BINARY:
        kfree(param->string);
        break;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        if (param->name)
            putname(param->name);
        break;
    case FSCONFIG_SET_FD:
        if (param->file)
            fput(param->file);
        break;
    default:
        break;
    }
}

}  // namespace

const file_operations fscontext_fops = {
    .release = fscontext_release,
    .read = fscontext_read,
};

// The operations table is what identifies such a file. Only after this test may private_data be
// taken for an fs_context.
bool is_fscontext_file(const file* f) { return f->f_op == &fscontext_fops; }

long sys_fsopen(pt_regs* regs)
{
    auto* uname = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    unsigned flags = unsigned(syscall_arg(regs, 1));

    if (!may_mount())
        return -EPERM;
    if (flags & ~FSOPEN_CLOEXEC)
        return -EINVAL;
    char* name = strndup_user(uname, PATH_MAX);
    if (IS_ERR(name))
        return PTR_ERR(name);
    fs_type* type = get_fs_type(name);
    kfree(name);
    if (!type)
        return -ENODEV;
    fs_context* fc = fs_context_for_mount(type, 0);
    // The reference from the lookup is dropped whether or not the context could be made.
    put_filesystem(type);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    int ret = fscontext_alloc_log(fc);
    if (ret) {
        // No file owns the context yet, so it is dropped by hand. Past this point
        // fscontext_create_fd sees to that on failure.
        put_fs_context(fc);
        return ret;
    }
    return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

long sys_fspick(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* upath = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    unsigned flags = unsigned(syscall_arg(regs, 2));

    if (!may_mount())
        return -EPERM;
    // Unknown bits are refused rather than ignored, so that a caller learns that a flag had no
    // effect.
    if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & FSPICK_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (flags & FSPICK_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    path target;
    int ret = user_path_at_empty(dfd, upath, lookup_flags, &target, nullptr);
    if (ret < 0)
        return ret;
    ret = -EINVAL;
    // The path has to name the root of a mount. A directory further down is refused with -EINVAL.
    if (target.mnt->mnt_root != target.dentry) {
        path_put(&target);
        return ret;
    }
    fs_context* fc = fs_context_for_reconfigure(target.dentry, 0, 0);
    path_put(&target);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_RECONF_PARAMS;
    ret = fscontext_alloc_log(fc);
    if (ret) {
        put_fs_context(fc);
        return ret;
    }
    return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

long sys_fsconfig(pt_regs* regs)
{
    int fd = int(syscall_arg(regs, 0));
    unsigned cmd = unsigned(syscall_arg(regs, 1));
    auto* ukey = reinterpret_cast<const char __user*>(syscall_arg(regs, 2));
    auto* value = reinterpret_cast<const void __user*>(syscall_arg(regs, 3));
    int aux = int(syscall_arg(regs, 4));

    if (fd < 0)
        return -EINVAL;
    // Arguments are checked before the descriptor is looked up, so an unknown command gives
    // -EOPNOTSUPP even on a descriptor that is not open.
    int ret = fsconfig_check_args(cmd, ukey, value, aux);
    if (ret)
        return ret;

    // Held until the end of the call: it keeps the file, and with it the context, alive if another
    // thread closes the descriptor.
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    if (!is_fscontext_file(fd_file(f))) {
        fdput(f);
        return -EINVAL;
    }
    auto* fc = static_cast<fs_context*>(fd_file(f)->private_data);
    // A legacy type takes flags and strings only. The other kinds are refused before anything is
    // copied for them.
    if (fc_is_legacy(fc) && (cmd == FSCONFIG_SET_BINARY || cmd == FSCONFIG_SET_PATH ||
                             cmd == FSCONFIG_SET_PATH_EMPTY || cmd == FSCONFIG_SET_FD)) {
        fdput(f);
        return -EOPNOTSUPP;
    }

    // Zeroed, so that a command without a key passes null to the kfree below.
    fs_parameter param{};
    if (ukey) {
        char* key = strndup_user(ukey, FSCONFIG_KEY_MAX);
        if (IS_ERR(key)) {
            fdput(f);
            return PTR_ERR(key);
        }
        param.key = key;
    }
    // User memory is copied before the mutex is taken, so a slow page fault does not hold up other
    // users of the context.
    ret = fsconfig_fill_param(cmd, &param, value, aux);
    if (!ret) {
        ret = mutex_lock_interruptible(&fc->uapi_mutex);
        if (!ret) {
            ret = vfs_fsconfig_locked(fc, cmd, &param);
            mutex_unlock(&fc->uapi_mutex);
        }
    }
    // Runs after a failed fill and an interrupted lock as well, and frees whatever is still in
    // param.
    fsconfig_release_param(cmd, &param);
    kfree(const_cast<char*>(param.key));
    fdput(f);
    return ret;
}

}  // namespace orvek
