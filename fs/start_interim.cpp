// TODO(interim): the file-system entry points of start-up before the VFS
// exists.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>

namespace orvek {

[[gnu::weak]] void nsfs_init() {}

}  // namespace orvek
