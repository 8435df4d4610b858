// Whole-file kernel reads and their front ends by path and by descriptor.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/kernel_read_file.h>
#include <orvek/sched.h>
#include <orvek/stat.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Copies a regular file into the caller's buffer, or into one it allocates when the caller passes
// a null pointer in *buf. The three front ends differ in how they find the open file: by the
// caller's view of a path, by a path under the init task's root, or by descriptor. Each then runs
// the same read and gives its hold on the file back afterwards.
constexpr loff_t KERNEL_READ_MAX = 0x7fffffff;

}  // namespace

ssize_t kernel_read_file(file* f, loff_t offset, void** buf, size_t buf_size, size_t* file_size,
                         kernel_read_file_id)
{
    // A partial read lands in the caller's buffer and reports the size.
    if (offset != 0 && (!*buf || !file_size))
        return -EINVAL;
    inode* ino = file_inode(f);
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    // Writers are kept out from here until allow_write_access, so every later exit has to pass
    // through the out label.
    ssize_t ret = deny_write_access(f);
    if (ret)
        return ret;

    // These stand before the first goto because C++ forbids a jump past an initialised variable
    // into its scope.
    void* allocated = nullptr;
    bool whole_file = false;
    size_t copied = 0;
    loff_t pos = offset;
    loff_t i_size = READ_ONCE(ino->i_size);
    if (i_size <= 0) {
        ret = -EINVAL;
        goto out;
    }
    if (i_size > KERNEL_READ_MAX) {
        ret = -EFBIG;
        goto out;
    }
    // Without file_size the caller could not learn that data was cut off. A 5000-byte file and a
    // 4096-byte buffer give -EFBIG; with file_size the call returns 4096 and reports 5000.
    if (!file_size && offset == 0 && size_t(i_size) > buf_size) {
        ret = -EFBIG;
        goto out;
    }
    whole_file = offset == 0 && size_t(i_size) <= buf_size;
    if (file_size)
        *file_size = size_t(i_size);

    if (!*buf) {
        *buf = allocated = vmalloc(static_cast<unsigned long>(i_size));
        if (!*buf) {
            ret = -ENOMEM;
            goto out;
        }
    }

    while (copied < buf_size) {
        // Never past the end the size was taken at, nor past the buffer.
        if (pos >= i_size)
            break;
        size_t wanted = buf_size - copied;
        if (loff_t(wanted) > i_size - pos)
            wanted = size_t(i_size - pos);
        ssize_t bytes = kernel_read(f, static_cast<char*>(*buf) + copied, wanted, &pos);
        if (bytes < 0) {
            ret = bytes;
            goto out_free;
        }
        if (bytes == 0)
            break;
        copied += size_t(bytes);
    }

    // A read that ended before the recorded size would pass as a complete file, so it becomes an
    // error.
    if (whole_file && pos != i_size) {
        ret = -EIO;
        goto out_free;
    }
    ret = ssize_t(copied);

out_free:
    // Only a buffer made here is freed, never the caller's own.
    if (ret < 0 && allocated) {
        vfree(allocated);
        *buf = nullptr;
    }
out:
    allow_write_access(f);
    return ret;
}

ssize_t kernel_read_file_from_path(const char* path, loff_t offset, void** buf, size_t buf_size,
                                   size_t* file_size, kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_path_initns(const char* path, loff_t offset, void** buf, size_t buf_size,
                                          size_t* file_size, kernel_read_file_id id)
{
    if (!path || !*path)
        return -EINVAL;
    struct path root;
    get_fs_root(init_task.fs, &root);
    file* f = file_open_root(&root, path, O_RDONLY, 0);
    path_put(&root);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
    fput(f);
    return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void** buf, size_t buf_size, size_t* file_size,
                                 kernel_read_file_id id)
{
    if (fd < 0)
        return -EBADF;
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return -EBADF;
    ssize_t ret = -EBADF;
    // A descriptor not open for reading gets the same -EBADF as an unused one.
    if (fd_file(f)->f_mode & FMODE_READ)
        ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
    fdput(f);
    return ret;
}

}  // namespace orvek
