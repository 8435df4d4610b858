// TODO(interim): the file-system entry points of start-up before the VFS
// exists: no /proc and no debugfs, so every entry made there fails.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/debugfs.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/sysctl.h>

namespace orvek {

[[gnu::weak]] void nsfs_init() {}
// The base sysctl tables come first, before any initcall registers its own.
[[gnu::weak]] void proc_root_init() { sysctl_init_bases(); }
[[gnu::weak]] void do_sysctl_args() {}
// No /proc and no debugfs yet: every creation fails.
[[gnu::weak]] proc_dir_entry* proc_mkdir(const char*, proc_dir_entry*) { return nullptr; }
[[gnu::weak]] proc_dir_entry* proc_symlink(const char*, proc_dir_entry*, const char*) { return nullptr; }
[[gnu::weak]] dentry* debugfs_create_dir(const char*, dentry*) { return nullptr; }
[[gnu::weak]] dentry* debugfs_create_file(const char*, umode_t, dentry*, void*, const void*) { return nullptr; }

}  // namespace orvek
