// Whole-file reads for kernel services (module images, firmware blobs):
// the file is read into a caller's buffer or a new vmalloc one while write
// opens of it are refused, so that its contents cannot change under the
// read.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;

// Who reads; nothing checks it.
enum kernel_read_file_id : int {
    READING_UNKNOWN = 0,
    READING_FIRMWARE = 1,
    READING_MODULE = 2,
    READING_KEXEC_IMAGE = 3,
    READING_KEXEC_INITRAMFS = 4,
    READING_POLICY = 5,
    READING_X509_CERTIFICATE = 6,
};

ORVEK_C_BEGIN
// Reads the regular file f from offset into *buf (allocated with vmalloc,
// i_size bytes, when *buf is null; freed again and reset on error), at most
// buf_size bytes. Without file_size the whole file must fit; with it, the
// file's size is stored there. A non-zero offset needs a caller buffer and
// file_size. The bytes read, or -EINVAL (not regular, empty, bad offset
// use), -ETXTBSY (open for writing), -EFBIG, -ENOMEM, -EIO (a whole-file
// read came up short) or the read's error.
ssize_t kernel_read_file(file* f, loff_t offset, void** buf, size_t buf_size, size_t* file_size,
                         kernel_read_file_id id);
// The same on a path opened read-only from the caller's root and working
// directory, or from the first task's root: -EINVAL for a null or empty
// path, or the open's error.
ssize_t kernel_read_file_from_path(const char* path, loff_t offset, void** buf, size_t buf_size,
                                   size_t* file_size, kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char* path, loff_t offset, void** buf, size_t buf_size,
                                          size_t* file_size, kernel_read_file_id id);
// The same on a descriptor: -EBADF when it is not open for reading.
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void** buf, size_t buf_size, size_t* file_size,
                                 kernel_read_file_id id);
ORVEK_C_END

}  // namespace orvek
