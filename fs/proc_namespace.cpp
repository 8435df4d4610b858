// The mount-table files of /proc/<pid>: "mounts", "mountinfo" and
// "mountstats". Each open file reads the mount namespace of the process it
// was opened for, with paths printed relative to that process's root at
// open time; mount points outside that root are left out.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/kdev_t.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mnt_namespace.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/pid.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/splice.h>

#include "mount.h"
#include "pnode.h"
#include "proc/internal.h"

namespace orvek {

namespace {

// Bytes escaped in device and type names, and in paths.
constexpr const char* NAME_ESCAPES = " \t\n\\#";
// Spaces separate the fields and newlines the records, so neither may appear raw. The backslash is
// in the set because it starts an escape.
constexpr const char* PATH_ESCAPES = " \t\n\\";

void show_sb_opts(seq_file* m, superblock* sb)
{
    static const struct {
        unsigned long flag;
        const char* str;
    } fs_opts[] = {
        {SB_SYNCHRONOUS, ",sync"},
        {SB_DIRSYNC, ",dirsync"},
        {SB_MANDLOCK, ",mand"},
        {SB_LAZYTIME, ",lazytime"},
    };
    for (const auto& o : fs_opts)
        if (sb->s_flags & o.flag)
            seq_puts(m, o.str);
}

void show_mnt_opts(seq_file* m, vfsmount* mnt)
{
    static const struct {
        int flag;
        const char* str;
    } mnt_opts[] = {
        {MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},       {MNT_NOEXEC, ",noexec"},
        {MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
        {MNT_NOSYMFOLLOW, ",nosymfollow"},
    };
    for (const auto& o : mnt_opts)
        if (mnt->mnt_flags & o.flag)
            seq_puts(m, o.str);
    // Any map other than the shared no-op one counts as an id-mapped mount.
    if (mnt_idmap_of(mnt) != &nop_mnt_idmap)
        seq_puts(m, ",idmapped");
}

void show_type(seq_file* m, superblock* sb)
{
    seq_escape(m, sb->s_type->name, NAME_ESCAPES);
    // The subtype is joined with a dot: type "fuse" with subtype "demo" prints as "fuse.demo". A
    // null or empty subtype adds nothing.
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, NAME_ESCAPES);
    }
}

// The source field: the file system's own text, the mount's device name, or
// "none".
int show_source(seq_file* m, vfsmount* mnt)
{
    superblock* sb = mnt->mnt_sb;
    // The file system's own text goes out as it writes it; only the stored device name and "none"
    // pass through the escaping below.
    if (sb->s_op->show_devname)
        return sb->s_op->show_devname(m, mnt->mnt_root);
    const char* name = real_mount(mnt)->mnt_devname;
    seq_escape(m, name ? name : "none", NAME_ESCAPES);
    return 0;
}

// Writes one line of "mounts". The source is already in the buffer when the path is checked, so a
// non-zero return for an unreachable mount point relies on seq_file to discard the partial line.
int show_vfsmnt(seq_file* m, vfsmount* mnt)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    superblock* sb = mnt->mnt_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    int err = show_source(m, mnt);
    if (err)
        return err;
    seq_putc(m, ' ');
    // A mount point the reader's root cannot reach is left out.
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    // One word stands for the mount and its superblock together, unlike mountinfo, which reports
    // the two separately.
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    // Two constant fields that close the line. They are written even if show_options failed, and
    // its error is still returned.
    seq_puts(m, " 0 0\n");
    return err;
}

// Writes one line of "mountinfo": ids, device, root within the file system, mount point, per-mount
// options and propagation tags, then after " - " the type, source and superblock options.
int show_mountinfo(seq_file* m, vfsmount* mnt)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    mount* r = real_mount(mnt);
    superblock* sb = mnt->mnt_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    int err;
    // A file system may print its own idea of the mount's root; otherwise the path of the root
    // dentry within that file system is used.
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, PATH_ESCAPES);
    }
    seq_putc(m, ' ');
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    // Looks at the mount's own flag only. A writable mount of a read-only superblock shows "rw"
    // here and "ro" after the separator.
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    // The tags are independent, so a mount that is both shared and a slave gets both, such as "
    // shared:5 master:2".
    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        // Shown only when it adds something: with master 2, a dominating id of 0 or 2 prints
        // nothing more, while 7 adds " propagate_from:7".
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");

    // The number of tags before this point varies, so the separator is what tells a reader where
    // the fixed fields resume.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_source(m, mnt);
    if (err)
        return err;
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    show_sb_opts(m, sb);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

int show_vfsstat(seq_file* m, vfsmount* mnt)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    mount* r = real_mount(mnt);
    superblock* sb = mnt->mnt_sb;
    path mnt_path = {mnt, mnt->mnt_root};
    int err = 0;
    // Three cases: the file system's own name, the stored device name, or "no device". Only the
    // first can fail, and it then ends the record.
    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape(m, r->mnt_devname, NAME_ESCAPES);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    // Statistics are optional; without the callback the line ends after the type.
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

// Shared by the three open methods, which differ only in the show function stored in the private
// record. That function is what later prints each mount.
int mounts_open_common(inode* ino, file* f, int (*show)(seq_file*, vfsmount*))
{
    task_struct* task = get_pid_task(proc_pid(ino), PIDTYPE_PID);
    if (!task)
        return -EINVAL;
    nsproxy* nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        put_task_struct(task);
        return -EINVAL;
    }
    mnt_ns* ns = nsp->mnt_ns;
    // The open file goes on using the namespace after the task reference is dropped, so it holds a
    // count of its own. Error paths below give it back, and otherwise mounts_release does.
    refcount_inc(&ns->ns.count);
    if (!task->fs) {
        put_task_struct(task);
        put_mnt_ns(ns);
        return -ENOENT;
    }
    path root;
    get_fs_root(task->fs, &root);
    put_task_struct(task);

    int ret = seq_open_private(f, &mounts_op, sizeof(proc_mounts));
    // Nothing has been stored in a private record yet, so the root and the namespace are released
    // from the local variables.
    if (ret) {
        path_put(&root);
        put_mnt_ns(ns);
        return ret;
    }
    auto* m = static_cast<seq_file*>(f->private_data);
    // Remembers the namespace's state at open time, so mounts_poll reports only changes made after
    // it.
    m->poll_event = ns->event;
    auto* p = static_cast<proc_mounts*>(m->private_);
    p->ns = ns;
    p->root = root;
    p->show = show;
    // Linking the cursor to itself lets mounts_release remove it even if nothing was ever read.
    INIT_LIST_HEAD(&p->cursor.mnt_list);
    // Marks this record as a reader's place in the list, so that it can be told from a real mount.
    p->cursor.mnt.mnt_flags = MNT_CURSOR;
    return 0;
}

int mounts_release(inode* ino, file* f)
{
    auto* m = static_cast<seq_file*>(f->private_data);
    auto* p = static_cast<proc_mounts*>(m->private_);
    path_put(&p->root);
    // The cursor may still be linked into the namespace, so it is removed before the namespace
    // reference goes. The record that contains both is freed last.
    mnt_cursor_del(p->ns, &p->cursor);
    put_mnt_ns(p->ns);
    return seq_release_private(ino, f);
}

__poll_t mounts_poll(file* f, poll_table* wait)
{
    auto* m = static_cast<seq_file*>(f->private_data);
    auto* p = static_cast<proc_mounts*>(m->private_);
    mnt_ns* ns = p->ns;
    __poll_t res = EPOLLIN | EPOLLRDNORM;
    // Registered before the event counter is read, so a change that arrives in between still wakes
    // the poller.
    poll_wait(f, &ns->poll, wait);
    u64 event = ns->event;
    // Each change is reported once per open file. Opened at event 7, a poll after the counter
    // reaches 8 adds EPOLLERR and EPOLLPRI and stores 8; the next poll reports only readable.
    if (m->poll_event != event) {
        m->poll_event = event;
        res |= EPOLLERR | EPOLLPRI;
    }
    return res;
}

int mounts_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_vfsmnt); }
int mountinfo_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_mountinfo); }
int mountstats_open(inode* ino, file* f) { return mounts_open_common(ino, f, show_vfsstat); }

}  // namespace

const file_operations proc_mounts_operations = {
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .splice_read = copy_splice_read,
};

const file_operations proc_mountinfo_operations = {
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .splice_read = copy_splice_read,
};

// Has no poll method, unlike the other two tables, so mount changes are not signalled through this
// file.
const file_operations proc_mountstats_operations = {
    .open = mountstats_open,
    .release = mounts_release,
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .splice_read = copy_splice_read,
};

}  // namespace orvek
