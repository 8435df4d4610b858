// debugfs file operations: the proxies that bracket every owner call with an
// active use, and the ready-made typed files.
#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

namespace {

// Stands between open files and the code that owns their data, so that an owner's table or
// variable is used only while debugfs_file_get holds the entry. Opening goes through one of two
// proxies: one hands the file over to the owner's table, the other gives it an allocated table
// whose methods bracket the owner's. The ready-made files below are built on this: a creation
// helper picks a table by mode and passes the value's address, open carries that address into the
// file, and the read and write methods work on the value in place. Most helpers use
// debugfs_create_file_unsafe, and the methods of those files take the active use themselves where
// they touch the owner's data.
constexpr __poll_t DEBUGFS_POLLHUP = 0x10;

ssize_t default_read_file(file*, char __user*, size_t, loff_t*) { return 0; }
ssize_t default_write_file(file*, const char __user*, size_t count, loff_t*) { return ssize_t(count); }

dentry* file_dentry_of(const file* f) { return f->f_path.dentry; }

// Steps shared by both proxies' open: an active use and the owner's table
// with a reference on its module.
int proxy_open_begin(file* f, const file_operations** real)
{
    dentry* d = file_dentry_of(f);
    int r = debugfs_file_get(d);
    // Only an open turns -EIO into -ENOENT, so that the name looks absent; calls on a file that is
    // already open return the error as it is.
    if (r)
        return r == -EIO ? -ENOENT : r;
    *real = debugfs_real_fops(f);
    if (!try_module_get((*real)->owner)) {
        // A module being unloaded is expected to go; one that is gone but
        // left its files behind did not clean up.
        if ((*real)->owner->state != MODSTATE_GOING)
            pr_warn("debugfs file owner did not clean up at exit: %s\n",
                    reinterpret_cast<const char*>(d->d_name.name));
        debugfs_file_put(d);
        return -ENXIO;
    }
    return 0;
}

// Used where the owner's methods do their own bracketing: after this open, calls reach them
// directly with no proxy in between.
int open_proxy_open(inode* ino, file* f)
{
    const file_operations* real;
    int r = proxy_open_begin(f, &real);
    if (r)
        return r;
    // The table is switched before the owner's open runs, so an open that installs yet another
    // table has the last word. The module reference stays with the file and is not dropped here.
    f->f_op = real;
    if (real->open)
        r = real->open(ino, f);
    // The active use covers just the open itself. Holding it for as long as the file is open would
    // keep the entry busy all that time.
    debugfs_file_put(file_dentry_of(f));
    return r;
}

// Forms the whole body of a proxy method, as it declares locals and returns. The result is saved
// before the active use ends, and if that use can't be had the owner's method is not called. The
// method pointer needs no check, because full_proxy_open installs a proxy only for a method the
// owner has.
#define FULL_PROXY_CALL(f, call, ...)                                   \
    dentry* d = file_dentry_of(f);                                      \
    if (int err = debugfs_file_get(d))                                  \
        return err;                                                     \
    auto ret = debugfs_real_fops(f)->call(__VA_ARGS__);                 \
    debugfs_file_put(d);                                                \
    return ret

loff_t full_proxy_llseek(file* f, loff_t off, int whence) { FULL_PROXY_CALL(f, llseek, f, off, whence); }
ssize_t full_proxy_read(file* f, char __user* buf, size_t size, loff_t* ppos)
{
    FULL_PROXY_CALL(f, read, f, buf, size, ppos);
}
ssize_t full_proxy_write(file* f, const char __user* buf, size_t size, loff_t* ppos)
{
    FULL_PROXY_CALL(f, write, f, buf, size, ppos);
}
long full_proxy_unlocked_ioctl(file* f, unsigned cmd, unsigned long arg)
{
    FULL_PROXY_CALL(f, unlocked_ioctl, f, cmd, arg);
}

// Written out instead of using the macro because poll returns an event mask: a negative error
// number would be read as a set of event bits. A failed active use is reported as a hang-up.
__poll_t full_proxy_poll(file* f, poll_table* wait)
{
    dentry* d = file_dentry_of(f);
    if (debugfs_file_get(d))
        return DEBUGFS_POLLHUP;
    __poll_t r = debugfs_real_fops(f)->poll(f, wait);
    debugfs_file_put(d);
    return r;
}

// Takes no active use, so the owner's release still runs when debugfs_file_get would fail, and
// what its open allocated can be freed. The owner's table is therefore fetched straight from
// d_fsdata.
int full_proxy_release(inode* ino, file* f)
{
    const file_operations* proxy = f->f_op;
    void* w = file_dentry_of(f)->d_fsdata;
    const file_operations* real = static_cast<debugfs_fsdata*>(w)->real_fops;
    int r = 0;
    if (real->release)
        r = real->release(ino, f);
    // The file is pointed at a static table before its own is freed, so f_op never refers to freed
    // memory. The module reference goes last, since the owner's release and table may live in that
    // module.
    f->f_op = &debugfs_full_proxy_file_operations;
    kfree(const_cast<file_operations*>(proxy));
    module_put(real->owner);
    return r;
}

// Builds one table per open file. It is freed by full_proxy_release, or here if the owner's open
// fails or replaces it.
int full_proxy_open(inode* ino, file* f)
{
    const file_operations* real;
    int r = proxy_open_begin(f, &real);
    if (r)
        return r;
    dentry* d = file_dentry_of(f);
    // Zeroed memory matters: a method the owner lacks stays null, so callers see the same set of
    // methods as in the owner's table. Release is the exception and is always set, because it has
    // to free this table.
    auto* proxy = static_cast<file_operations*>(kzalloc(sizeof(file_operations), GFP_KERNEL));
    if (!proxy) {
        module_put(real->owner);
        debugfs_file_put(d);
        return -ENOMEM;
    }
    proxy->release = full_proxy_release;
    if (real->llseek)
        proxy->llseek = full_proxy_llseek;
    if (real->read)
        proxy->read = full_proxy_read;
    if (real->write)
        proxy->write = full_proxy_write;
    if (real->poll)
        proxy->poll = full_proxy_poll;
    if (real->unlocked_ioctl)
        proxy->unlocked_ioctl = full_proxy_unlocked_ioctl;
    // Installed before the owner's open, so that the check afterwards can tell whether that open
    // changed f_op.
    f->f_op = proxy;
    if (real->open) {
        r = real->open(ino, f);
        // A failed open gets no release call, so the table and the module reference are given back
        // here, with f_op moved off the table first.
        if (r) {
            f->f_op = &debugfs_full_proxy_file_operations;
            kfree(proxy);
            module_put(real->owner);
        } else if (f->f_op != proxy) {
            pr_warn("debugfs file owner replaced proxy fops: %s\n", reinterpret_cast<const char*>(d->d_name.name));
            kfree(proxy);
            module_put(real->owner);
        }
    }
    debugfs_file_put(d);
    return r;
}

}  // namespace

// Reads report end of file at once and writes claim to have taken every byte, without touching any
// data.
const file_operations debugfs_noop_file_operations = {
    .open = simple_open,
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
};
const file_operations debugfs_full_proxy_file_operations = {.open = full_proxy_open};
const file_operations debugfs_open_proxy_file_operations = {.open = open_proxy_open};

// Brackets simple_attr_read for files that no full proxy covers, such as the numeric ones below.
ssize_t debugfs_attr_read(file* f, char __user* buf, size_t len, loff_t* ppos)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    ssize_t ret = simple_attr_read(f, buf, len, ppos);
    debugfs_file_put(d);
    return ret;
}

namespace {

// The signed form accepts text such as "-5", which the unsigned parser refuses; the active use is
// the same for both.
ssize_t debugfs_attr_write_xsigned(file* f, const char __user* buf, size_t len, loff_t* ppos, bool is_signed)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    ssize_t ret = is_signed ? simple_attr_write_signed(f, buf, len, ppos) : simple_attr_write(f, buf, len, ppos);
    debugfs_file_put(d);
    return ret;
}

}  // namespace

ssize_t debugfs_attr_write(file* f, const char __user* buf, size_t len, loff_t* ppos)
{
    return debugfs_attr_write_xsigned(f, buf, len, ppos, false);
}

ssize_t debugfs_attr_write_signed(file* f, const char __user* buf, size_t len, loff_t* ppos)
{
    return debugfs_attr_write_xsigned(f, buf, len, ppos, true);
}

namespace {

// The three tables of a numeric type: read-write, read-only, write-only.
struct attr_fops {
    // The order matters, as DEBUGFS_NUMERIC fills the three by position.
    const file_operations rw, ro, wo;
};

void create_mode(const char* name, umode_t mode, dentry* parent, void* value, const attr_fops& t)
{
    // Write permission is tested first: 0444 gives ro, 0200 gives wo, 0644 gives rw, and a mode
    // with no permission bits gives ro.
    const file_operations* fops = !(mode & 0222) ? &t.ro : !(mode & 0444) ? &t.wo : &t.rw;
    debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// Makes a getter, a setter, three opens and the tables for one type. All three tables name both
// read and write; the direction is limited by the null getter or setter passed to
// simple_attr_open. The setter's cast narrows without an error, so writing 300 to a u8 stores 44.
#define DEBUGFS_NUMERIC(type, ctype, getexpr, setexpr, fmt, writer)                                     \
    int type##_get(void* data, u64* val)                                                                \
    {                                                                                                   \
        auto* p = static_cast<ctype*>(data);                                                            \
        *val = getexpr;                                                                                 \
        return 0;                                                                                       \
    }                                                                                                   \
    int type##_set(void* data, u64 val)                                                                 \
    {                                                                                                   \
        auto* p = static_cast<ctype*>(data);                                                            \
        setexpr;                                                                                        \
        return 0;                                                                                       \
    }                                                                                                   \
    int type##_open_rw(inode* ino, file* f) { return simple_attr_open(ino, f, type##_get, type##_set, fmt); } \
    int type##_open_ro(inode* ino, file* f) { return simple_attr_open(ino, f, type##_get, nullptr, fmt); }   \
    int type##_open_wo(inode* ino, file* f) { return simple_attr_open(ino, f, nullptr, type##_set, fmt); }   \
    const attr_fops type##_fops = {                                                                     \
        {.open = type##_open_rw, .release = simple_attr_release, .read = debugfs_attr_read, .write = writer}, \
        {.open = type##_open_ro, .release = simple_attr_release, .read = debugfs_attr_read, .write = writer}, \
        {.open = type##_open_wo, .release = simple_attr_release, .read = debugfs_attr_read, .write = writer}, \
    };

// The x types differ from the plain ones only in format: 0xab in an x16 reads as "0x00ab". For
// atomic_t the value is sign-extended to 64 bits, so -1 prints as -1 through "%lld", and writing
// "-1" is cut to 32 bits and becomes -1 again.
DEBUGFS_NUMERIC(u8, u8, *p, *p = u8(val), "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(u16, u16, *p, *p = u16(val), "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(u32, u32, *p, *p = u32(val), "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(u64, u64, *p, *p = val, "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(ulong, unsigned long, *p, *p = static_cast<unsigned long>(u32(val)), "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(x8, u8, *p, *p = u8(val), "0x%02llx\n", debugfs_attr_write)
DEBUGFS_NUMERIC(x16, u16, *p, *p = u16(val), "0x%04llx\n", debugfs_attr_write)
DEBUGFS_NUMERIC(x32, u32, *p, *p = u32(val), "0x%08llx\n", debugfs_attr_write)
DEBUGFS_NUMERIC(x64, u64, *p, *p = val, "0x%016llx\n", debugfs_attr_write)
DEBUGFS_NUMERIC(size_t, size_t, u32(*p), *p = size_t(u32(val)), "%llu\n", debugfs_attr_write)
DEBUGFS_NUMERIC(atomic_t, atomic_t, u64(s64(atomic_read(p))), atomic_set(p, int(u32(val))), "%lld\n",
                debugfs_attr_write_signed)

}  // namespace

// These helpers keep the address, not a copy, so the variable has to live as long as the file.
// They return nothing, and a failed creation goes unreported to the caller.
void debugfs_create_u8(const char* n, umode_t m, dentry* p, u8* v) { create_mode(n, m, p, v, u8_fops); }
void debugfs_create_u16(const char* n, umode_t m, dentry* p, u16* v) { create_mode(n, m, p, v, u16_fops); }
void debugfs_create_u32(const char* n, umode_t m, dentry* p, u32* v) { create_mode(n, m, p, v, u32_fops); }
void debugfs_create_u64(const char* n, umode_t m, dentry* p, u64* v) { create_mode(n, m, p, v, u64_fops); }
void debugfs_create_ulong(const char* n, umode_t m, dentry* p, unsigned long* v) { create_mode(n, m, p, v, ulong_fops); }
void debugfs_create_x8(const char* n, umode_t m, dentry* p, u8* v) { create_mode(n, m, p, v, x8_fops); }
void debugfs_create_x16(const char* n, umode_t m, dentry* p, u16* v) { create_mode(n, m, p, v, x16_fops); }
void debugfs_create_x32(const char* n, umode_t m, dentry* p, u32* v) { create_mode(n, m, p, v, x32_fops); }
void debugfs_create_x64(const char* n, umode_t m, dentry* p, u64* v) { create_mode(n, m, p, v, x64_fops); }
void debugfs_create_size_t(const char* n, umode_t m, dentry* p, size_t* v) { create_mode(n, m, p, v, size_t_fops); }
void debugfs_create_atomic_t(const char* n, umode_t m, dentry* p, atomic_t* v)
{
    create_mode(n, m, p, v, atomic_t_fops);
}

ssize_t debugfs_read_file_bool(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    // The flag is copied while the entry is held; the copy to user space then works from the local
    // text and needs no active use. That text is two bytes with no terminator, hence the fixed
    // length.
    bool val = *static_cast<bool*>(f->private_data);
    debugfs_file_put(d);
    char text[2] = {val ? 'Y' : 'N', '\n'};
    return simple_read_from_buffer(buf, count, ppos, text, 2);
}

ssize_t debugfs_write_file_bool(file* f, const char __user* buf, size_t count, loff_t*)
{
    bool bv;
    // The user's text is parsed before the active use is taken. Text that is not a boolean leaves
    // the flag alone, yet the write still returns count.
    if (!kstrtobool_from_user(buf, count, &bv)) {
        dentry* d = file_dentry_of(f);
        if (int r = debugfs_file_get(d))
            return r;
        *static_cast<bool*>(f->private_data) = bv;
        debugfs_file_put(d);
    }
    return ssize_t(count);
}

namespace {

ssize_t debugfs_read_file_str(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    const char* str = *static_cast<char**>(f->private_data);
    // The extra byte first takes the terminator and later the newline: "abc" gives len 4 and the
    // text "abc\n".
    size_t len = strlen(str) + 1;
    char* copy = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (!copy) {
        debugfs_file_put(d);
        return -ENOMEM;
    }
    memcpy(copy, str, len);
    debugfs_file_put(d);
    copy[len - 1] = '\n';
    ssize_t ret = simple_read_from_buffer(buf, count, ppos, copy, len);
    kfree(copy);
    return ret;
}

// Replaces the whole string with a newly allocated one instead of editing it in place. Every exit
// after the active use is taken goes through out, which ends it.
ssize_t debugfs_write_file_str(file* f, const char __user* buf, size_t count, loff_t* ppos)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    char** slot = static_cast<char**>(f->private_data);
    char* old = *slot;
    loff_t pos = *ppos;
    ssize_t ret;
    char* fresh;
    // A write either starts over at 0 or appends exactly at the current end. With "abc" stored,
    // position 3 is accepted and position 2 gives -EINVAL.
    if (pos && size_t(pos) != strlen(old)) {
        ret = -EINVAL;
        goto out;
    }
    // The result may take 4096 bytes with its terminator: at position 4000, 95 more bytes fit and
    // 96 give -E2BIG. Testing count by itself first keeps the sum from wrapping around.
    if (pos < 0 || count >= 4096 || size_t(pos) + count + 1 > 4096) {
        ret = -E2BIG;
        goto out;
    }
    fresh = static_cast<char*>(kmalloc(size_t(pos) + count + 1, GFP_KERNEL));
    if (!fresh) {
        ret = -ENOMEM;
        goto out;
    }
    if (pos)
        memcpy(fresh, old, size_t(pos));
    if (copy_from_user(fresh + pos, buf, count)) {
        kfree(fresh);
        ret = -EFAULT;
        goto out;
    }
    fresh[size_t(pos) + count] = '\0';
    // Cuts trailing white space, such as the newline that echo adds. The returned pointer is
    // ignored, so leading blanks stay and fresh remains the address that kfree needs later.
    strim(fresh);
    // The release store makes the new contents visible before the pointer to them. The grace
    // period then lets readers inside RCU read sections finish with the old string before it is
    // freed.
    smp_store_release(slot, fresh);
    synchronize_rcu();
    kfree(old);
    ret = ssize_t(count);
out:
    debugfs_file_put(d);
    return ret;
}

// The ro and wo tables leave out the other method, so the direction is fixed by the table as well
// as by the mode.
const file_operations fops_bool = {.open = simple_open, .llseek = default_llseek,
                                   .read = debugfs_read_file_bool, .write = debugfs_write_file_bool};
const file_operations fops_bool_ro = {.open = simple_open, .llseek = default_llseek, .read = debugfs_read_file_bool};
const file_operations fops_bool_wo = {.open = simple_open, .llseek = default_llseek, .write = debugfs_write_file_bool};

const file_operations fops_str = {.open = simple_open, .llseek = default_llseek,
                                  .read = debugfs_read_file_str, .write = debugfs_write_file_str};
const file_operations fops_str_ro = {.open = simple_open, .llseek = default_llseek, .read = debugfs_read_file_str};
const file_operations fops_str_wo = {.open = simple_open, .llseek = default_llseek, .write = debugfs_write_file_str};

// Same choice as in create_mode, for tables that are not grouped in an attr_fops.
const file_operations* by_mode(umode_t mode, const file_operations* rw, const file_operations* ro,
                               const file_operations* wo)
{
    return !(mode & 0222) ? ro : !(mode & 0444) ? wo : rw;
}

ssize_t read_file_blob(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    dentry* d = file_dentry_of(f);
    if (int r = debugfs_file_get(d))
        return r;
    auto* blob = static_cast<debugfs_blob_wrapper*>(f->private_data);
    // Data and size are taken from the wrapper on each read, and the copy to user space runs
    // inside the active use because it reads the owner's memory directly.
    ssize_t ret = simple_read_from_buffer(buf, count, ppos, blob->data, blob->size);
    debugfs_file_put(d);
    return ret;
}

const file_operations fops_blob = {.open = simple_open, .llseek = default_llseek, .read = read_file_blob};

// Formats the array once, at open, so that reads in small pieces see one consistent text even if
// the owner changes the elements meanwhile.
int u32_array_open(inode* ino, file* f)
{
    auto* data = static_cast<debugfs_u32_array*>(ino->i_private);
    // Ten digits for the largest u32, 4294967295, plus a separator make 11 bytes per element, and
    // one more holds the terminator. Two elements 1 and 20 get 23 bytes and become "1 20\n".
    size_t size = size_t(data->n_elements) * 11 + 1;
    char* buf = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t pos = 0;
    // Needed for an empty array: the loop writes nothing, and the read's strlen must still find a
    // terminator.
    buf[0] = '\0';
    for (u32 i = 0; i < data->n_elements; ++i) {
        char term = i + 1 < data->n_elements ? ' ' : '\n';
        pos += size_t(scnprintf(buf + pos, size - pos, "%u%c", data->array[i], term));
    }
    f->private_data = buf;
    return nonseekable_open(ino, f);
}

// Works only on the buffer made at open, so it needs no active use of the entry.
ssize_t u32_array_read(file* f, char __user* buf, size_t len, loff_t* ppos)
{
    const char* text = static_cast<const char*>(f->private_data);
    return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(inode*, file* f)
{
    kfree(f->private_data);
    return 0;
}

const file_operations u32_array_fops = {
    .open = u32_array_open, .release = u32_array_release, .llseek = noop_llseek, .read = u32_array_read};

// Takes no active use of its own; its file is made with debugfs_create_file, not the unsafe
// variant. The register set arrives through single_open as s->private_.
int debugfs_regset32_show(seq_file* s, void*)
{
    auto* regset = static_cast<debugfs_regset32*>(s->private_);
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
    return 0;
}

int debugfs_regset32_open(inode* ino, file* f) { return single_open(f, debugfs_regset32_show, ino->i_private); }

const file_operations fops_regset32 = {
    .open = debugfs_regset32_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// Pairs the callback with its device, because an inode has a single i_private pointer and
// single_open needs both.
struct debugfs_devm_entry {
    int (*read)(seq_file* s, void* data);
    device* dev;
};

int debugfs_devm_entry_open(inode* ino, file* f)
{
    auto* entry = static_cast<debugfs_devm_entry*>(ino->i_private);
    // The device becomes s->private_, and that is where the callback finds it; its data argument
    // is the iterator value of seq_file.
    return single_open(f, entry->read, entry->dev);
}

const file_operations debugfs_devm_entry_ops = {
    .open = debugfs_devm_entry_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

}  // namespace

void debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value)
{
    debugfs_create_file_unsafe(name, mode, parent, value, by_mode(mode, &fops_bool, &fops_bool_ro, &fops_bool_wo));
}

// Writing to the file frees the string it replaces with kfree, so for a writable file the initial
// string must come from kmalloc or a relative such as kstrdup.
void debugfs_create_str(const char* name, umode_t mode, dentry* parent, char** value)
{
    // The read and write methods call strlen on the string without a check, so a null one is
    // refused here and no file is made.
    if (WARN_ON(!value || !*value))
        return;
    debugfs_create_file_unsafe(name, mode, parent, value, by_mode(mode, &fops_str, &fops_str_ro, &fops_str_wo));
}

dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob_wrapper* blob)
{
    // Write bits are masked off because the table has no write method: 0644 becomes 0444.
    return debugfs_create_file_unsafe(name, mode & 0444, parent, blob, &fops_blob);
}

void debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, debugfs_u32_array* array)
{
    debugfs_create_file_unsafe(name, mode, parent, array, &u32_array_fops);
}

// Prints lines such as "CTRL = 0x0000001f", reading each register as a little-endian 32-bit word
// at base plus its offset. A null prefix is skipped, and nregs of 0 prints nothing.
void debugfs_print_regs32(seq_file* s, const debugfs_reg32* regs, int nregs, void __iomem* base, const char* prefix)
{
    for (int i = 0; i < nregs; ++i, ++regs) {
        if (prefix)
            seq_printf(s, "%s", prefix);
        auto* reg = reinterpret_cast<const volatile u32*>(static_cast<char __iomem*>(base) + regs->offset);
        seq_printf(s, "%s = 0x%08x\n", regs->name, le32_to_cpu(le32(*reg)));
        // Once the buffer is full further output is lost, and seq_file calls the show function
        // again with a larger one. Stopping here avoids pointless register reads, but registers
        // already printed are read again.
        if (seq_has_overflowed(s))
            break;
    }
}

void debugfs_create_regset32(const char* name, umode_t mode, dentry* parent, debugfs_regset32* regset)
{
    debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

void debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                 int (*read_fn)(seq_file* s, void* data))
{
    // An error from creating the parent directory can be passed straight in: nothing is allocated
    // and no file is made. A null parent goes through.
    if (IS_ERR(parent))
        return;
    // The entry belongs to the device and is freed with its other managed memory, so the file must
    // not be opened after that. Failure to allocate just means there is no file.
    auto* entry = static_cast<debugfs_devm_entry*>(devm_kzalloc(dev, sizeof(debugfs_devm_entry), GFP_KERNEL));
    if (!entry)
        return;
    entry->read = read_fn;
    entry->dev = dev;
    debugfs_create_file(name, 0444, parent, entry, &debugfs_devm_entry_ops);
}

// Symbols exported with the GPL variant can be used only by modules that declare a GPL-compatible
// licence.
EXPORT_SYMBOL(debugfs_attr_read);
EXPORT_SYMBOL(debugfs_attr_write);
EXPORT_SYMBOL(debugfs_attr_write_signed);
EXPORT_SYMBOL_GPL(debugfs_create_atomic_t);
EXPORT_SYMBOL_GPL(debugfs_create_blob);
EXPORT_SYMBOL_GPL(debugfs_create_bool);
EXPORT_SYMBOL_GPL(debugfs_create_devm_seqfile);
EXPORT_SYMBOL_GPL(debugfs_create_regset32);
EXPORT_SYMBOL_GPL(debugfs_create_size_t);
EXPORT_SYMBOL_GPL(debugfs_create_str);
EXPORT_SYMBOL_GPL(debugfs_create_u16);
EXPORT_SYMBOL_GPL(debugfs_create_u32);
EXPORT_SYMBOL_GPL(debugfs_create_u32_array);
EXPORT_SYMBOL_GPL(debugfs_create_u64);
EXPORT_SYMBOL_GPL(debugfs_create_u8);
EXPORT_SYMBOL_GPL(debugfs_create_ulong);
EXPORT_SYMBOL_GPL(debugfs_create_x16);
EXPORT_SYMBOL_GPL(debugfs_create_x32);
EXPORT_SYMBOL_GPL(debugfs_create_x64);
EXPORT_SYMBOL_GPL(debugfs_create_x8);
EXPORT_SYMBOL(debugfs_print_regs32);
EXPORT_SYMBOL(debugfs_read_file_bool);
EXPORT_SYMBOL(debugfs_write_file_bool);

}  // namespace orvek
