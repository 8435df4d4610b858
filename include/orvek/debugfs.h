// debugfs: a RAM file system in which kernel code publishes debugging files.
// Every file sits behind a proxy that brackets the owner's operations with
// an active use, so that removing a file waits for running operations and
// later calls fail with -EIO.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct device;
struct file;
struct file_operations;
struct inode;
struct path;
struct seq_file;
struct vfsmount;

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;

struct debugfs_blob_wrapper {
    void* data;
    unsigned long size;
};

struct debugfs_reg32 {
    const char* name;
    unsigned long offset;
};

struct debugfs_regset32 {
    const debugfs_reg32* regs;
    int nregs;
    void __iomem* base;
    device* dev;
};

struct debugfs_u32_array {
    u32* array;
    u32 n_elements;
};

using debugfs_automount_t = vfsmount* (*)(dentry*, void*);

ORVEK_C_BEGIN
// Creation: the new dentry or an error pointer; an error pointer as parent
// is returned unchanged, so results may be chained unchecked. A null parent
// is the debugfs root.
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
                            const file_operations* fops);
dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const file_operations* fops);
dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
                                 const file_operations* fops, loff_t file_size);
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target);
dentry* debugfs_create_automount(const char* name, dentry* parent, debugfs_automount_t f, void* data);
// A referenced positive dentry, or null.
dentry* debugfs_lookup(const char* name, dentry* parent);
void debugfs_lookup_and_remove(const char* name, dentry* parent);
// Removes d and everything below it; null and error pointers are ignored.
void debugfs_remove(dentry* d);
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name);
bool debugfs_initialized();
// An active use of a file: 0, or -EIO once its removal has begun.
int debugfs_file_get(dentry* d);
void debugfs_file_put(dentry* d);
const file_operations* debugfs_real_fops(const file* f);
// Registers the file system (start-up): 0 or -EPERM when switched off.
int debugfs_init();

// Typed files.
void debugfs_create_u8(const char* name, umode_t mode, dentry* parent, u8* value);
void debugfs_create_u16(const char* name, umode_t mode, dentry* parent, u16* value);
void debugfs_create_u32(const char* name, umode_t mode, dentry* parent, u32* value);
void debugfs_create_u64(const char* name, umode_t mode, dentry* parent, u64* value);
void debugfs_create_ulong(const char* name, umode_t mode, dentry* parent, unsigned long* value);
void debugfs_create_x8(const char* name, umode_t mode, dentry* parent, u8* value);
void debugfs_create_x16(const char* name, umode_t mode, dentry* parent, u16* value);
void debugfs_create_x32(const char* name, umode_t mode, dentry* parent, u32* value);
void debugfs_create_x64(const char* name, umode_t mode, dentry* parent, u64* value);
void debugfs_create_size_t(const char* name, umode_t mode, dentry* parent, size_t* value);
void debugfs_create_atomic_t(const char* name, umode_t mode, dentry* parent, atomic_t* value);
void debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value);
void debugfs_create_str(const char* name, umode_t mode, dentry* parent, char** value);
dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob_wrapper* blob);
void debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, debugfs_u32_array* array);
void debugfs_create_regset32(const char* name, umode_t mode, dentry* parent, debugfs_regset32* regset);
void debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                 int (*read_fn)(seq_file* s, void* data));
void debugfs_print_regs32(seq_file* s, const debugfs_reg32* regs, int nregs, void __iomem* base, const char* prefix);

// Operations for attribute files of other subsystems.
ssize_t debugfs_attr_read(file* f, char __user* buf, size_t len, loff_t* ppos);
ssize_t debugfs_attr_write(file* f, const char __user* buf, size_t len, loff_t* ppos);
ssize_t debugfs_attr_write_signed(file* f, const char __user* buf, size_t len, loff_t* ppos);
ssize_t debugfs_read_file_bool(file* f, char __user* buf, size_t count, loff_t* ppos);
ssize_t debugfs_write_file_bool(file* f, const char __user* buf, size_t count, loff_t* ppos);
ORVEK_C_END

}  // namespace orvek

// An attribute file's operations: get formats the value with fmt, set takes
// the number written. For debugfs_create_file_unsafe: the operations take
// their own active use.
#define DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, __write)              \
    static int __fops##_open(::orvek::inode* ino, ::orvek::file* f)                          \
    {                                                                                        \
        return ::orvek::simple_attr_open(ino, f, __get, __set, __fmt);                     \
    }                                                                                        \
    constinit const ::orvek::file_operations __fops = {                                     \
        .open = __fops##_open,                                                               \
        .release = ::orvek::simple_attr_release,                                            \
        .read = ::orvek::debugfs_attr_read,                                                  \
        .write = __write,                                                                    \
    }
#define DEFINE_DEBUGFS_ATTRIBUTE(__fops, __get, __set, __fmt) \
    DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, ::orvek::debugfs_attr_write)
#define DEFINE_DEBUGFS_ATTRIBUTE_SIGNED(__fops, __get, __set, __fmt) \
    DEFINE_DEBUGFS_ATTRIBUTE_XSIGNED(__fops, __get, __set, __fmt, ::orvek::debugfs_attr_write_signed)
