// Path text beyond d_path: relative to a given root, inside a file system,
// synthetic names, and the getcwd system call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct path;
struct dentry;
struct pt_regs;

ORVEK_C_BEGIN
// The path of p relative to root; NULL when p is not below it.
char* __d_path(const path* p, const path* root, char* buf, int buflen);
// The path of a dentry from the root of its file system; dentry_path marks
// a deleted one with "//deleted".
char* dentry_path_raw(const dentry* d, char* buf, int buflen);
char* dentry_path(const dentry* d, char* buf, int buflen);
// A synthetic name formatted into the end of the buffer.
char* dynamic_dname(char* buffer, int buflen, const char* fmt, ...) __printf(3, 4);
// "/" + the dentry's name + " (deleted)".
char* simple_dname(dentry* d, char* buffer, int buflen);
// getcwd: the working directory's path with its NUL copied to buf; returns
// its length.
long do_getcwd(char __user* buf, unsigned long size);
long sys_getcwd(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
