// TODO(interim): the file-system entry points of start-up before the VFS
// exists: there is no file to open and no executable format, so every
// program start fails as a missing file does.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/debugfs.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/sysctl.h>

namespace orvek {

[[gnu::weak]] void nsfs_init() {}
[[gnu::weak]] void do_sysctl_args() {}
[[gnu::weak]] int kernel_execve(const char*, const char* const*, const char* const*) { return -ENOENT; }
// No debugfs yet: every creation fails.
[[gnu::weak]] dentry* debugfs_create_dir(const char*, dentry*) { return nullptr; }
[[gnu::weak]] dentry* debugfs_create_file(const char*, umode_t, dentry*, void*, const void*) { return nullptr; }

}  // namespace orvek
