// Open files.
//
// TODO(interim): the fields and calls the library uses ("%pD", seq_buf_path);
// the VFS owns them and replaces this header and fs/path_interim.cpp.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dcache.h>

namespace orvek {

struct vfsmount;

struct path {
    vfsmount* mnt;
    orvek::dentry* dentry;
};

struct file {
    orvek::path f_path;
};

ORVEK_C_BEGIN
// Writes the NUL-terminated path of p at the end of buf (built backwards) and
// returns where it starts, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
char* d_path(const path* p, char* buf, int buflen);
// Copies the text at p to s (s <= p; the copy may overlap from the left),
// writing each character of esc as a backslash and three octal digits;
// returns the end of the copy, or NULL when it would overrun p.
char* mangle_path(char* s, const char* p, const char* esc);
ORVEK_C_END

}  // namespace orvek
