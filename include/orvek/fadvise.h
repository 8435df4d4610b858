// Access-pattern advice on open files (fadvise and the readahead call).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;

constexpr int POSIX_FADV_NORMAL = 0;
constexpr int POSIX_FADV_RANDOM = 1;
constexpr int POSIX_FADV_SEQUENTIAL = 2;
constexpr int POSIX_FADV_WILLNEED = 3;
constexpr int POSIX_FADV_DONTNEED = 4;
constexpr int POSIX_FADV_NOREUSE = 5;

ORVEK_C_BEGIN
// The file's own fadvise operation if it has one, else generic_fadvise.
int vfs_fadvise(file* f, loff_t offset, loff_t len, int advice);
// Applies advice on the bytes [offset, offset + len) (len 0: to the end):
// 0, -ESPIPE for a FIFO, or -EINVAL for bad advice, a negative length or a
// file without a mapping.
int generic_fadvise(file* f, loff_t offset, loff_t len, int advice);
ORVEK_C_END

}  // namespace orvek
