// Anonymous files: open files with no name in any file system, made by the
// subsystems that hand out descriptors for their own objects.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>

namespace orvek {

ORVEK_C_BEGIN
// A new file named name with the operations and private data, opened with
// flags (O_ACCMODE and O_NONBLOCK are kept); ERR_PTR(-ENOMEM) on failure.
file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, unsigned flags);
ORVEK_C_END

}  // namespace orvek
