// debugfs: a tree of files for debugging, mounted by the administrator.
//
// TODO(interim): only simple-attribute files (a get hook printed with a
// format, a set hook given an unsigned number) kept in a small tree of nodes
// reached by path, until debugfs and its file operations exist; the
// attribute record stands in for a file-operations table.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dcache.h>
#include <orvek/types.h>

namespace orvek {

struct debugfs_simple_attr {
    int (*get)(void* data, u64* val);  // null: the file cannot be read
    int (*set)(void* data, u64 val);   // null: the file cannot be written
    const char* fmt;                   // the format of get's value
};

ORVEK_C_BEGIN
// A file in parent (null: the debugfs root) with the given mode; data is
// passed to the hooks. Returns the file's entry or an error pointer.
dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const debugfs_simple_attr* fops);
// Path access below the debugfs root ("clear_warn_once"): a file without
// the get (set) hook or without read (write) permission bits gives -EACCES,
// a missing file -ENOENT. A write must be a number (-EINVAL otherwise) and
// returns count or the set hook's error.
ssize_t debugfs_read_file(const char* path, char* buf, size_t size);
ssize_t debugfs_write_file(const char* path, const char* text, size_t count);
ORVEK_C_END

struct dentry;

ORVEK_C_BEGIN
// A directory or a file with file operations fops (null when not made).
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data, const void* fops);
ORVEK_C_END

}  // namespace orvek

#define DEFINE_DEBUGFS_ATTRIBUTE(name, get_hook, set_hook, format) \
    constinit const ::orvek::debugfs_simple_attr name = {get_hook, set_hook, format}
