// Files on tmpfs whose data operations are the test's own in-memory ones
// (through the iterator slots or the plain slots), installed at descriptors
// of the running task, with a stretch of user memory and a hole after it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <orvek/signal.h>
#include <orvek/splice.h>
#include <orvek/uio.h>

#include "fs/open/tmpfs_root.h"

namespace rwtest {

using namespace orvek;

// The data of each file, by inode.
struct memdata {
    std::string bytes;
    size_t last_len = 0;       // length the last plain call was given
    bool saw_null_pos = false;  // the last plain call had no position
    int calls = 0;
};
inline std::map<inode*, memdata> store;

inline memdata& data_of(file* f) { return store[file_inode(f)]; }

inline void set_size(file* f)
{
    memdata& d = data_of(f);
    file_inode(f)->i_size = loff_t(d.bytes.size());
}

inline ssize_t mem_read_iter(kiocb* iocb, iov_iter* to)
{
    memdata& d = data_of(iocb->ki_filp);
    loff_t pos = iocb->ki_pos;
    if (pos >= loff_t(d.bytes.size()))
        return 0;
    size_t want = std::min(d.bytes.size() - size_t(pos), iov_iter_count(to));
    size_t n = copy_to_iter(d.bytes.data() + pos, want, to);
    iocb->ki_pos += loff_t(n);
    return n ? ssize_t(n) : (want ? -EFAULT : 0);
}

constexpr loff_t MEM_LIMIT = 1 << 20;

inline ssize_t mem_write_iter(kiocb* iocb, iov_iter* from)
{
    ssize_t ret = generic_write_checks(iocb, from);
    if (ret <= 0)
        return ret;
    memdata& d = data_of(iocb->ki_filp);
    std::string chunk(iov_iter_count(from), '\0');
    size_t n = copy_from_iter(chunk.data(), chunk.size(), from);
    if (!n)
        return -EFAULT;
    const loff_t pos = iocb->ki_pos;
    iocb->ki_pos += loff_t(n);
    // Writes far out only move the size; the test keeps no gigabytes.
    if (pos + loff_t(n) > MEM_LIMIT) {
        inode* ino = file_inode(iocb->ki_filp);
        ino->i_size = std::max(ino->i_size, iocb->ki_pos);
        return ssize_t(n);
    }
    if (d.bytes.size() < size_t(pos) + n)
        d.bytes.resize(size_t(pos) + n);
    d.bytes.replace(size_t(pos), n, chunk.data(), n);
    set_size(iocb->ki_filp);
    return ssize_t(n);
}

// The plain slots: at most 16 bytes per call, so a vector loop sees short
// transfers where a segment is longer.
constexpr size_t PLAIN_MAX = 16;

inline ssize_t mem_read(file* f, char __user* buf, size_t len, loff_t* ppos)
{
    memdata& d = data_of(f);
    d.calls++;
    d.last_len = len;
    d.saw_null_pos = !ppos;
    loff_t pos = ppos ? *ppos : 0;
    if (pos >= loff_t(d.bytes.size()))
        return 0;
    size_t n = std::min({len, PLAIN_MAX, d.bytes.size() - size_t(pos)});
    if (copy_to_user(buf, d.bytes.data() + pos, n))
        return -EFAULT;
    if (ppos)
        *ppos += loff_t(n);
    return ssize_t(n);
}

inline ssize_t mem_write(file* f, const char __user* buf, size_t len, loff_t* ppos)
{
    memdata& d = data_of(f);
    d.calls++;
    d.last_len = len;
    d.saw_null_pos = !ppos;
    size_t n = std::min(len, PLAIN_MAX);
    std::string chunk(n, '\0');
    if (copy_from_user(chunk.data(), buf, n))
        return -EFAULT;
    size_t pos = ppos ? size_t(*ppos) : d.bytes.size();
    if (d.bytes.size() < pos + n)
        d.bytes.resize(pos + n);
    d.bytes.replace(pos, n, chunk);
    if (ppos)
        *ppos += loff_t(n);
    set_size(f);
    return ssize_t(n);
}

inline const file_operations iter_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_read_iter,
    .write_iter = mem_write_iter,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

inline const file_operations plain_fops = {
    .llseek = default_llseek,
    .read = mem_read,
    .write = mem_write,
};

class RwFiles : public opentest::TmpfsRoot {
protected:
    // Sixteen pages of user memory with nothing mapped after them.
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_SIZE = 16 * 4096;
    static constexpr unsigned long HOLE = UMEM + UMEM_SIZE;

    std::vector<int> fds;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        settle();
        store.clear();
        TmpfsRoot::TearDown();
    }

    // Opens (creating) name with flags and gives it fops and the data;
    // returns the file, still owned by the caller until installed.
    file* make_file(const std::string& name, unsigned flags, const file_operations* fops,
                    const std::string& bytes = "")
    {
        int err = 0;
        file* f = open(name, flags | O_CREAT, &err);
        EXPECT_NE(f, nullptr) << name << " " << err;
        if (!f)
            return nullptr;
        f->f_op = fops;
        f->f_mode &= ~(FMODE_CAN_READ | FMODE_CAN_WRITE);
        if ((f->f_mode & FMODE_READ) && (fops->read || fops->read_iter))
            f->f_mode |= FMODE_CAN_READ;
        if ((f->f_mode & FMODE_WRITE) && (fops->write || fops->write_iter))
            f->f_mode |= FMODE_CAN_WRITE;
        if (!fops->llseek)
            f->f_mode &= ~FMODE_LSEEK;
        data_of(f).bytes = bytes;
        set_size(f);
        return f;
    }
    // The file installed at a new descriptor of the running task.
    int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        fds.push_back(fd);
        return fd;
    }
    int make_fd(const std::string& name, unsigned flags, const file_operations* fops, const std::string& bytes = "")
    {
        file* f = make_file(name, flags, fops, bytes);
        return f ? install(f) : -1;
    }
    file* file_at(int fd)
    {
        file* f = fget(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }

    static long sc(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                   unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
    {
        return host_syscall(nr, a0, a1, a2, a3, a4, a5);
    }
    static void put(unsigned long at, const std::string& bytes)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), bytes.data(), bytes.size()), 0u);
    }
    static std::string get(unsigned long at, size_t n)
    {
        std::string out(n, '\0');
        EXPECT_EQ(copy_from_user(out.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return out;
    }
    template <typename T>
    static void put_val(unsigned long at, T v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    template <typename T>
    static T get_val(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }
    // Writes an iovec array at `at`.
    static void put_vec(unsigned long at, const std::vector<std::pair<unsigned long, size_t>>& segs)
    {
        std::vector<iovec> v;
        for (auto [base, len] : segs)
            v.push_back({reinterpret_cast<void __user*>(base), len});
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), v.data(), v.size() * sizeof(iovec)), 0u);
    }
};

// System-call numbers of the data path.
constexpr unsigned long NR_read = 3, NR_write = 4, NR_lseek = 19, NR_llseek = 140, NR_readv = 145,
                        NR_writev = 146, NR_pread64 = 179, NR_pwrite64 = 180, NR_sendfile = 186,
                        NR_sendfile64 = 226, NR_preadv = 320, NR_pwritev = 321, NR_copy_file_range = 379,
                        NR_preadv2 = 380, NR_pwritev2 = 381;

}  // namespace rwtest
