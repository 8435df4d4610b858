// Directory reading: iterate_dir runs the directory's iterate_shared with a
// context whose actor formats each entry into the caller's buffer, and the
// three listing calls differ only in their actor and record layout.
#include <orvek/bug.h>
#include <orvek/dirent.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fsnotify.h>
#include <orvek/kernel.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Names that no file system may hand out.
constexpr int DIRENT_NAME_MAX = 4096;

// The record lengths: header, name and its NUL (getdents: and the type
// byte), padded to the record's alignment.
constexpr int dirent64_reclen(int namlen) { return ALIGN(int(offsetof(orvek_dirent64, d_name)) + namlen + 1, 8); }
// The type byte sits in the record's last byte, at reclen - 1, after any padding, and not right
// behind the NUL.
constexpr int dirent_reclen(int namlen) { return ALIGN(int(offsetof(orvek_dirent, d_name)) + namlen + 2, 4); }
static_assert(dirent64_reclen(3) == 24 && dirent_reclen(3) == 16);
// The 64-bit header takes 19 bytes: a 4-byte name and its NUL fill 24 exactly, and a fifth byte
// moves the record to 32.
static_assert(dirent64_reclen(1) == 24 && dirent64_reclen(4) == 24 && dirent64_reclen(5) == 32);

// State of one getdents64 call, reached by the actor from its embedded ctx. current_dir is where
// the next record goes and count the room left there. prev_reclen is the length of the last record
// stored, and 0 means that none has been.
struct getdents_callback64 {
    dir_context ctx;
    orvek_dirent64 __user* current_dir;
    int prev_reclen;
    int count;
    int error;
};

// Same bookkeeping as getdents_callback64, for the older record layout.
struct getdents_callback {
    dir_context ctx;
    orvek_dirent __user* current_dir;
    int prev_reclen;
    int count;
    int error;
};

struct readdir_callback {
    dir_context ctx;
    old_orvek_dirent __user* dirent;
    // 0 until an entry arrives, then 1 for an entry delivered or a negative error.
    int result;
};

// The records go wherever the caller's buffer is, aligned or not: their
// fields are reached by byte offset from the record's address (never
// through a pointer to the record type) and stored by copies.
template <typename T>
bool put_dirent_field(const void __user* rec, size_t off, T v)
{
    return copy_to_user(reinterpret_cast<void __user*>(reinterpret_cast<uintptr_t>(rec) + off), &v, sizeof v) == 0;
}

// Copies the name and its terminating NUL to the record's name field at
// off: false on a fault.
bool copy_dirent_name(const void __user* rec, size_t off, const char* name, int namlen)
{
    auto __user* dst = reinterpret_cast<char __user*>(reinterpret_cast<uintptr_t>(rec) + off);
    if (copy_to_user(dst, name, unsigned(namlen)))
        return false;
    return put_dirent_field(dst, size_t(namlen), char(0));
}

// Appends one record and returns true to go on, false to stop the iteration. The state moves
// forward only after all fields are stored, so a record that faults halfway is not counted.
bool filldir64(dir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto* buf = owner_of<&getdents_callback64::ctx>(ctx);
    const int reclen = dirent64_reclen(namlen);
    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    // Kept only when nothing fits: the call's answer for a buffer too small.
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    const int prev_reclen = buf->prev_reclen;
    // A signal can stop the listing only after a first record, so a call that has room for an
    // entry makes progress. The -EINVAL left in error does no harm, as the byte count replaces it.
    if (prev_reclen && signal_pending(current))
        return false;
    orvek_dirent64 __user* dirent = buf->current_dir;
    // For the first record prev_reclen is 0 and prev is dirent itself; afterwards prev is the
    // record just before it.
    auto __user* prev = reinterpret_cast<orvek_dirent64 __user*>(reinterpret_cast<char __user*>(dirent) - prev_reclen);
    if (!access_ok(prev, unsigned(reclen + prev_reclen)))
        goto efault;
    // This entry's position closes the previous record; the first record
    // of the call holds it until the next entry or the end overwrites it.
    if (!put_dirent_field(prev, offsetof(orvek_dirent64, d_off), s64(offset)) ||
        !put_dirent_field(dirent, offsetof(orvek_dirent64, d_ino), ino) ||
        !put_dirent_field(dirent, offsetof(orvek_dirent64, d_reclen), u16(reclen)) ||
        !put_dirent_field(dirent, offsetof(orvek_dirent64, d_type), u8(d_type)) ||
        !copy_dirent_name(dirent, offsetof(orvek_dirent64, d_name), name, namlen))
        goto efault;
    buf->prev_reclen = reclen;
    buf->current_dir = reinterpret_cast<orvek_dirent64 __user*>(reinterpret_cast<char __user*>(dirent) + reclen);
    buf->count -= reclen;
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

// Works as filldir64 does, with narrower fields and the type in the last byte.
bool filldir(dir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto* buf = owner_of<&getdents_callback::ctx>(ctx);
    const int reclen = dirent_reclen(namlen);
    buf->error = verify_dirent_name(name, namlen);
    if (unlikely(buf->error))
        return false;
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return false;
    // An inode number that does not fit 32 bits is refused, not cut. If records were stored before
    // it, the call still returns their length, and the error shows only when such an entry comes
    // first.
    if (ino > 0xffffffffull) {
        buf->error = -EOVERFLOW;
        return false;
    }
    const int prev_reclen = buf->prev_reclen;
    if (prev_reclen && signal_pending(current))
        return false;
    orvek_dirent __user* dirent = buf->current_dir;
    auto __user* prev = reinterpret_cast<orvek_dirent __user*>(reinterpret_cast<char __user*>(dirent) - prev_reclen);
    if (!access_ok(prev, unsigned(reclen + prev_reclen)))
        goto efault;
    // The name and its NUL end before reclen - 1, so storing the type byte first does not let the
    // name overwrite it.
    if (!put_dirent_field(prev, offsetof(orvek_dirent, d_off), u32(offset)) ||
        !put_dirent_field(dirent, offsetof(orvek_dirent, d_ino), u32(ino)) ||
        !put_dirent_field(dirent, offsetof(orvek_dirent, d_reclen), u16(reclen)) ||
        !put_dirent_field(dirent, size_t(reclen - 1), u8(d_type)) ||
        !copy_dirent_name(dirent, offsetof(orvek_dirent, d_name), name, namlen))
        goto efault;
    buf->prev_reclen = reclen;
    buf->current_dir = reinterpret_cast<orvek_dirent __user*>(reinterpret_cast<char __user*>(dirent) + reclen);
    buf->count -= reclen;
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

// Takes a single entry. The result set by the first one makes the next call return false, which
// ends the iteration.
bool fillonedir(dir_context* ctx, const char* name, int namlen, loff_t offset, u64 ino, unsigned int)
{
    auto* buf = owner_of<&readdir_callback::ctx>(ctx);
    if (buf->result)
        return false;
    buf->result = verify_dirent_name(name, namlen);
    if (buf->result < 0)
        return false;
    if (ino > 0xffffffffull) {
        buf->result = -EOVERFLOW;
        return false;
    }
    // Set before the copies, and replaced by -EFAULT if one of them fails.
    buf->result = 1;
    old_orvek_dirent __user* dirent = buf->dirent;
    if (!put_dirent_field(dirent, offsetof(old_orvek_dirent, d_ino), u32(ino)) ||
        !put_dirent_field(dirent, offsetof(old_orvek_dirent, d_offset), u32(offset)) ||
        !put_dirent_field(dirent, offsetof(old_orvek_dirent, d_namlen), u16(namlen)) ||
        !copy_dirent_name(dirent, offsetof(old_orvek_dirent, d_name), name, namlen)) {
        buf->result = -EFAULT;
        return false;
    }
    return true;
}

}  // namespace

// An empty or overlong name, or one with a slash that would read as a path, is reported as -EIO:
// the fault is in the directory's data, not in the caller's arguments.
int verify_dirent_name(const char* name, int len)
{
    if (len <= 0 || len >= DIRENT_NAME_MAX)
        return -EIO;
    if (memchr(name, '/', size_t(len)))
        return -EIO;
    return 0;
}

// The position travels from the file into ctx, is moved by the iterator and is stored back, even
// when the iterator fails. Callers hold the file's position through fdget_pos for that reason.
int iterate_dir(file* f, dir_context* ctx)
{
    if (!f->f_op || !f->f_op->iterate_shared)
        return -ENOTDIR;
    inode* ino = file_inode(f);
    // Waiting for the lock can be broken off by a fatal signal, and the error is returned with
    // nothing locked.
    int res = down_read_killable(&ino->i_rwsem);
    if (res)
        return res;
    res = -ENOENT;
    // Tested under the lock, so the directory cannot be removed between the test and the listing.
    if (!IS_DEADDIR(ino)) {
        ctx->pos = f->f_pos;
        res = f->f_op->iterate_shared(f, ctx);
        f->f_pos = ctx->pos;
        // A listing is an access of the directory (FS_ISDIR is added on
        // the way), whatever the iterator answered.
        fsnotify_file(f, FS_ACCESS);
        if (!(f->f_flags & O_NOATIME))
            touch_atime(&f->f_path);
    }
    inode_unlock_shared(ino);
    return res;
}

// Lets an iterator that needs the directory exclusively serve as iterate_shared. It must be
// entered with the lock held shared and returns with it held shared again.
int wrap_directory_iterator(file* f, dir_context* ctx, int (*iter)(file*, dir_context*))
{
    inode* ino = file_inode(f);
    // The caller holds the lock shared; the iterator needs it alone.
    inode_unlock_shared(ino);
    inode_lock(ino);
    int ret = -ENOENT;
    // The lock was free for a moment between the two modes, so the directory may have been removed
    // since iterate_dir tested it.
    if (!IS_DEADDIR(ino))
        ret = iter(f, ctx);
    // Back to shared mode, because iterate_dir releases the lock with inode_unlock_shared.
    downgrade_write(&ino->i_rwsem);
    return ret;
}

// Returns the bytes stored, 0 at the end of the directory, or an error. Once a record is stored
// the byte count wins over errors from the iterator or the actor.
long ksys_getdents64(unsigned int fd, orvek_dirent64 __user* dirent, unsigned int count)
{
    getdents_callback64 buf = {};
    buf.ctx.actor = filldir64;
    buf.current_dir = dirent;
    buf.count = int(count);
    struct fd fd_ = fdget_pos(fd);
    file* f = fd_file(fd_);
    if (!f)
        return -EBADF;
    long error = iterate_dir(f, &buf.ctx);
    // With no entry offered error is still 0, which marks the end; a first entry too big for the
    // buffer has left -EINVAL.
    if (error >= 0)
        error = buf.error;
    // The last record has no successor to fill in its d_off, so it gets the position where the
    // listing stopped. With a count of 100 and 52 bytes left, the call returns 48.
    if (buf.prev_reclen) {
        auto __user* last = reinterpret_cast<orvek_dirent64 __user*>(reinterpret_cast<char __user*>(buf.current_dir) -
                                                                     buf.prev_reclen);
        if (!put_dirent_field(last, offsetof(orvek_dirent64, d_off), s64(buf.ctx.pos)))
            error = -EFAULT;
        else
            error = long(count) - buf.count;
    }
    fdput_pos(fd_);
    return error;
}

// The same sequence as ksys_getdents64, with d_off stored in 32 bits.
long ksys_getdents(unsigned int fd, orvek_dirent __user* dirent, unsigned int count)
{
    getdents_callback buf = {};
    buf.ctx.actor = filldir;
    buf.current_dir = dirent;
    buf.count = int(count);
    struct fd fd_ = fdget_pos(fd);
    file* f = fd_file(fd_);
    if (!f)
        return -EBADF;
    long error = iterate_dir(f, &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.prev_reclen) {
        auto __user* last = reinterpret_cast<orvek_dirent __user*>(reinterpret_cast<char __user*>(buf.current_dir) -
                                                                   buf.prev_reclen);
        if (!put_dirent_field(last, offsetof(orvek_dirent, d_off), u32(buf.ctx.pos)))
            error = -EFAULT;
        else
            error = long(count) - buf.count;
    }
    fdput_pos(fd_);
    return error;
}

long sys_getdents64(pt_regs* regs)
{
    return ksys_getdents64(unsigned(syscall_arg(regs, 0)), user_ptr<orvek_dirent64>(syscall_arg(regs, 1)),
                           unsigned(syscall_arg(regs, 2)));
}

long sys_getdents(pt_regs* regs)
{
    return ksys_getdents(unsigned(syscall_arg(regs, 0)), user_ptr<orvek_dirent>(syscall_arg(regs, 1)),
                         unsigned(syscall_arg(regs, 2)));
}

// Returns 1 for an entry, 0 at the end of the directory, or an error. The third argument is not
// read, since one record is all that is stored.
long sys_old_readdir(pt_regs* regs)
{
    readdir_callback buf = {};
    buf.ctx.actor = fillonedir;
    buf.dirent = user_ptr<old_orvek_dirent>(syscall_arg(regs, 1));
    struct fd fd_ = fdget_pos(unsigned(syscall_arg(regs, 0)));
    file* f = fd_file(fd_);
    if (!f)
        return -EBADF;
    long error = iterate_dir(f, &buf.ctx);
    // A result from the actor takes precedence over what iterate_dir returned; without one, 0 or
    // its error stands.
    if (buf.result)
        error = buf.result;
    fdput_pos(fd_);
    return error;
}

}  // namespace orvek
