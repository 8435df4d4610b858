// Directory entries.
//
// TODO(interim): the fields the library reads ("%pd"); the VFS owns the
// record and replaces this header.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct qstr {
    const unsigned char* name;
    u32 len;
};

struct dentry {
    dentry* d_parent;  // the root is its own parent
    qstr d_name;
};

}  // namespace orvek
