// TODO(interim): the file-system entry points of start-up before the VFS
// exists: no debugfs, so every entry made there fails.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/debugfs.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>

namespace orvek {

[[gnu::weak]] void nsfs_init() {}
// No debugfs yet: every creation fails.
[[gnu::weak]] dentry* debugfs_create_dir(const char*, dentry*) { return nullptr; }
[[gnu::weak]] dentry* debugfs_create_file(const char*, umode_t, dentry*, void*, const void*) { return nullptr; }

}  // namespace orvek
