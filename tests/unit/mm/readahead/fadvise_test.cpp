// fadvise and the readahead call: the window modes, reading a range ahead,
// dropping only the whole cached pages of a range, and the checks of the
// descriptor, the file type, the length and the advice.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fadvise.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>

#include "countfs.h"

namespace {

using namespace orvek;
using reads_t = std::vector<std::pair<unsigned long, unsigned>>;

class Fadvise : public countfs::File {
protected:
    std::vector<unsigned long> cached_pages(unsigned long limit)
    {
        std::vector<unsigned long> out;
        for (unsigned long i = 0; i < limit; ++i)
            if (cached(i))
                out.push_back(i);
        return out;
    }
    void cache_all(unsigned long pages)
    {
        EXPECT_EQ(vfs_fadvise(filp, 0, loff_t(pages) * 4096, POSIX_FADV_WILLNEED), 0);
        lru_add_drain();
        take_reads();
    }
    int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }
    void uninstall(int fd)
    {
        EXPECT_EQ(close_fd(unsigned(fd)), 0);
        task_work_run();
    }
};

std::vector<unsigned long> range(unsigned long a, unsigned long b)
{
    std::vector<unsigned long> v;
    for (unsigned long i = a; i < b; ++i)
        v.push_back(i);
    return v;
}

TEST_F(Fadvise, ModesSetTheWindowAndTheFileMode)
{
    set_size(64 * 4096);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_RANDOM), 0);
    EXPECT_TRUE(filp->f_mode & FMODE_RANDOM);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
    EXPECT_FALSE(filp->f_mode & FMODE_RANDOM);
    EXPECT_EQ(filp->f_ra.max_pages, 64u);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_NOREUSE), 0);
    EXPECT_TRUE(filp->f_mode & FMODE_NOREUSE);
    filp->f_mode |= FMODE_RANDOM;
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_NORMAL), 0);
    EXPECT_FALSE(filp->f_mode & (FMODE_RANDOM | FMODE_NOREUSE));
    EXPECT_EQ(filp->f_ra.max_pages, 32u);
    EXPECT_EQ(take_reads(), reads_t{});
}

TEST_F(Fadvise, WillneedReadsTheRangeWithoutMarkers)
{
    set_size(64 * 4096);
    // Nothing lies beyond what the page cache indexes (2^44 bytes).
    EXPECT_EQ(generic_fadvise(filp, 1ll << 44, 4096, POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(take_reads(), reads_t{});
    EXPECT_EQ(generic_fadvise(filp, 3 * 4096 + 5, 2 * 4096, POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(take_reads(), (reads_t{{3, 3}}));
    EXPECT_EQ(markers(64), std::vector<unsigned long>{});
    // Up to the end of the file, and no further than one window.
    EXPECT_EQ(generic_fadvise(filp, 40 * 4096, 0, POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(take_reads(), (reads_t{{40, 24}}));
    EXPECT_EQ(generic_fadvise(filp, 0, 64 * 4096, POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(take_reads(), (reads_t{{0, 3}, {6, 26}}));
}

struct drop_case {
    long long offset, len;
    std::vector<unsigned long> kept;  // of pages 0..10 (the last one partial)
};

TEST_F(Fadvise, DontneedDropsOnlyWholePagesOfTheRange)
{
    const drop_case cases[] = {
        // Begins and ends inside pages: only those in between.
        {100, 4 * 4096, {0, 4, 5, 6, 7, 8, 9, 10}},
        // A whole page exactly.
        {0, 4096, range(1, 11)},
        // Ends inside the first page: nothing.
        {0, 100, range(0, 11)},
        // Zero length: to the end of the file.
        {5 * 4096, 0, range(0, 5)},
        // Ending at the last byte of the file drops its partial page too.
        {9 * 4096, 4096 + 100, range(0, 9)},
        // Ending just before it keeps that page.
        {9 * 4096, 4096 + 99, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}},
        // From beyond what the page cache indexes (2^44 bytes): nothing.
        {1ll << 44, 4096, range(0, 11)},
        // Reaching beyond it: to the end of the file.
        {4096, 1ll << 44, range(0, 1)},
    };
    set_size(10 * 4096 + 100);
    for (const drop_case& c : cases) {
        SCOPED_TRACE(c.offset);
        cache_all(11);
        ASSERT_EQ(cached_pages(11), range(0, 11));
        EXPECT_EQ(generic_fadvise(filp, c.offset, c.len, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_pages(11), c.kept) << c.len;
    }
}

TEST_F(Fadvise, DontneedKeepsFoliosInUse)
{
    set_size(8 * 4096);
    cache_all(8);
    folio* held = __filemap_get_folio(mapping, 2, 0, gfp_t{});
    ASSERT_FALSE(IS_ERR(held));
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(cached_pages(8), std::vector<unsigned long>{2});
    folio_put(held);
}

TEST_F(Fadvise, BadArgumentsAndFilesAreRefused)
{
    set_size(8 * 4096);
    EXPECT_EQ(generic_fadvise(filp, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, 6), -EINVAL);
    EXPECT_EQ(generic_fadvise(filp, 0, 0, -1), -EINVAL);
    // A huge length from a large offset reaches the end of the file.
    EXPECT_EQ(generic_fadvise(filp, 4096, 0x7fffffffffffffffll, POSIX_FADV_WILLNEED), 0);
    EXPECT_EQ(take_reads(), (reads_t{{1, 7}}));
    filp->f_mapping = nullptr;
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_NORMAL), -EINVAL);
    filp->f_mapping = mapping;
    ino->i_mode = S_IFIFO | 0600;
    EXPECT_EQ(generic_fadvise(filp, 0, 0, POSIX_FADV_NORMAL), -ESPIPE);
    ino->i_mode = S_IFREG | 0644;
}

TEST_F(Fadvise, NoopDeviceChecksAndIgnoresAdvice)
{
    set_size(8 * 4096);
    mnt->mnt_sb->s_bdi = &noop_backing_dev_info;
    for (int advice = 0; advice <= 5; ++advice)
        EXPECT_EQ(generic_fadvise(filp, 0, 0, advice), 0) << advice;
    EXPECT_EQ(generic_fadvise(filp, 0, 0, 6), -EINVAL);
    EXPECT_EQ(take_reads(), reads_t{});
    EXPECT_EQ(filp->f_ra.max_pages, 32u);
    EXPECT_FALSE(filp->f_mode & FMODE_RANDOM);
}

int own_fadvise(file* f, loff_t, loff_t len, int advice) { return advice == 3 ? int(len) : -EPERM; }
const file_operations own_fops = {.fadvise = own_fadvise};

TEST_F(Fadvise, SystemCallsCheckTheDescriptorAndTheFile)
{
    set_size(16 * 4096);
    EXPECT_EQ(ksys_fadvise64_64(1000, 0, 0, POSIX_FADV_NORMAL), -EBADF);
    EXPECT_EQ(ksys_readahead(1000, 0, 4096), -EBADF);

    file* reader = open();
    int fd = install(reader);
    EXPECT_EQ(ksys_readahead(fd, 4096, 2 * 4096), 0);
    EXPECT_EQ(take_reads(), (reads_t{{1, 2}}));
    EXPECT_EQ(ksys_fadvise64_64(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    EXPECT_TRUE(reader->f_mode & FMODE_RANDOM);
    // The file's own operation decides when it has one.
    reader->f_op = &own_fops;
    EXPECT_EQ(ksys_readahead(fd, 0, 77), 77);
    EXPECT_EQ(ksys_fadvise64_64(fd, 0, 0, POSIX_FADV_NORMAL), -EPERM);
    reader->f_op = nullptr;
    // Only regular files and block devices are read ahead.
    ino->i_mode = S_IFIFO | 0600;
    EXPECT_EQ(ksys_readahead(fd, 0, 4096), -EINVAL);
    ino->i_mode = S_IFSOCK | 0600;
    EXPECT_EQ(ksys_readahead(fd, 0, 4096), -EINVAL);
    ino->i_mode = S_IFREG | 0644;
    uninstall(fd);

    file* writer = open(FMODE_WRITE);
    fd = install(writer);
    EXPECT_EQ(ksys_readahead(fd, 0, 4096), -EBADF);
    uninstall(fd);
    EXPECT_EQ(take_reads(), reads_t{});
}

}  // namespace
