// The registry of file-system types, /proc/filesystems and the maps between
// mode bits, directory-entry file types and getdents type codes.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/module.h>
#include <orvek/spinlock.h>
#include <orvek/seq_file.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Registration order; written under file_systems_lock for writing.
constinit fs_type* file_systems;
constinit rwlock_t file_systems_lock;

// Module references of a type; a built-in type has no owner.
bool fs_try_get_owner(fs_type* type) { return try_module_get(type->owner); }

// The link that points at the type named by the first len characters of
// name, or the final empty link.
fs_type** find_filesystem(const char* name, unsigned len)
{
    fs_type** p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

}  // namespace

fs_type* get_filesystem(fs_type* type)
{
    __module_get(type->owner);
    return type;
}

void put_filesystem(fs_type* type) { module_put(type->owner); }

int register_filesystem(fs_type* type)
{
    BUG_ON(strchr(type->name, '.'));
    if (type->next)
        return -EBUSY;
    write_lock(&file_systems_lock);
    fs_type** p = find_filesystem(type->name, unsigned(strlen(type->name)));
    int res = 0;
    if (*p)
        res = -EBUSY;
    else
        *p = type;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(fs_type* type)
{
    write_lock(&file_systems_lock);
    fs_type** p = &file_systems;
    while (*p && *p != type)
        p = &(*p)->next;
    if (!*p) {
        write_unlock(&file_systems_lock);
        return -EINVAL;
    }
    *p = type->next;
    type->next = nullptr;
    write_unlock(&file_systems_lock);
    // Lock-free readers of the list may still be looking at the record.
    synchronize_rcu();
    return 0;
}

fs_type* __get_fs_type(const char* name, int len)
{
    read_lock(&file_systems_lock);
    fs_type* fs = *find_filesystem(name, unsigned(len));
    if (fs && !fs_try_get_owner(fs))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

fs_type* get_fs_type(const char* name)
{
    const char* dot = strchr(name, '.');
    int len = dot ? int(dot - name) : int(strlen(name));
    fs_type* fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", len, name) == 0) {
        fs = __get_fs_type(name, len);
        if (!fs) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("request_module fs-%.*s succeeded, but still no fs?\n", len, name);
            }
        }
    }
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int list_bdev_fs_names(char* buf, size_t size)
{
    int count = 0;
    read_lock(&file_systems_lock);
    for (fs_type* p = file_systems; p; p = p->next) {
        if (!(p->fs_flags & FS_REQUIRES_DEV))
            continue;
        size_t len = strlen(p->name) + 1;
        if (len > size) {
            pr_warn("%s: truncating file system list\n", __func__);
            break;
        }
        memcpy(buf, p->name, len);
        buf += len;
        size -= len;
        count++;
    }
    read_unlock(&file_systems_lock);
    return count;
}

int filesystems_proc_show(seq_file* m, void*)
{
    read_lock(&file_systems_lock);
    for (fs_type* p = file_systems; p; p = p->next)
        seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    read_unlock(&file_systems_lock);
    return 0;
}

namespace {

// One record: the whole listing.
void* filesystems_start(seq_file*, loff_t* pos) { return *pos ? nullptr : reinterpret_cast<void*>(1); }
void* filesystems_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return nullptr;
}
void filesystems_stop(seq_file*, void*) {}
constexpr seq_operations filesystems_seq_ops = {
    .start = filesystems_start, .stop = filesystems_stop, .next = filesystems_next, .show = filesystems_proc_show};

}  // namespace

int proc_filesystems_init()
{
    proc_create_seq_private("filesystems", 0444, nullptr, &filesystems_seq_ops, 0, nullptr);
    return 0;
}
fs_initcall(proc_filesystems_init);

// ---- File types ----------------------------------------------------------------

namespace {

constexpr u8 FT_UNKNOWN = 0, FT_REG_FILE = 1, FT_DIR = 2, FT_CHRDEV = 3, FT_BLKDEV = 4, FT_FIFO = 5, FT_SOCK = 6,
             FT_SYMLINK = 7, FT_MAX = 8;
constexpr u8 fs_dtype_by_ftype[FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};

// By mode format (bits 15-12).
constexpr u8 fs_ftype_by_format[16] = {
    FT_UNKNOWN, FT_FIFO, FT_CHRDEV, FT_UNKNOWN, FT_DIR,     FT_UNKNOWN, FT_BLKDEV, FT_UNKNOWN,
    FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN, FT_SOCK, FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN,
};

}  // namespace

u8 fs_ftype_to_dtype(unsigned int filetype) { return filetype < FT_MAX ? fs_dtype_by_ftype[filetype] : 0; }
u8 fs_umode_to_ftype(umode_t mode) { return fs_ftype_by_format[(mode >> 12) & 15]; }
u8 fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

EXPORT_SYMBOL(fs_ftype_to_dtype);
EXPORT_SYMBOL(fs_umode_to_dtype);
EXPORT_SYMBOL(fs_umode_to_ftype);
EXPORT_SYMBOL(get_fs_type);
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);

}  // namespace orvek
