// Whole-file kernel reads: size limits, partial reads into a caller's
// buffer, new buffers of exactly the file's size, and the refusal of files
// being written (both ways round).
#include <string>
#include <vector>

#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/kernel_read_file.h>
#include <orvek/vmalloc.h>

#include "fs/tmpfs_ns.h"

namespace {

using namespace orvek;

// The descriptor cases open and close through host_syscall with these numbers, because
// kernel_read_file_from_fd needs descriptors and filp_open yields only a file pointer.
constexpr unsigned long NR_open = 5, NR_close = 6;
unsigned long ul(long v) { return static_cast<unsigned long>(v); }

class KernelReadFile : public tmpfsns::TmpfsNamespace {
protected:
    // A file of n bytes 0, 1, 2, ... (mod 251), made at name.
    static void make(const char* name, size_t n)
    {
        file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ASSERT leaves only make when the open fails; the calling test goes on without its file.
        ASSERT_FALSE(IS_ERR(f));
        std::vector<unsigned char> bytes(n);
        // 251 does not divide a page, so the pattern shifts from page to page: the byte at 4096 is
        // 80, not 0, and a page read from the wrong place shows up.
        for (size_t i = 0; i < n; i++)
            bytes[i] = static_cast<unsigned char>(i % 251);
        loff_t pos = 0;
        if (n) {
            EXPECT_EQ(kernel_write(f, bytes.data(), n, &pos), ssize_t(n));
        }
        fput(f);
        // The write open must be gone before a test reads the file, since a remaining writer makes
        // kernel_read_file answer -ETXTBSY.
        walkfs::settle();
    }
    static file* open_ro(const char* name)
    {
        // O_LARGEFILE matters for /huge, whose size does not fit a signed 32-bit offset.
        file* f = filp_open(name, O_RDONLY | O_LARGEFILE, 0);
        EXPECT_FALSE(IS_ERR(f));
        return f;
    }
    // from is the file offset of buf[0]: after a read at offset 50 the first byte must be 50.
    static bool is_pattern(const void* buf, size_t n, size_t from)
    {
        auto* b = static_cast<const unsigned char*>(buf);
        for (size_t i = 0; i < n; i++)
            if (b[i] != (from + i) % 251)
                return false;
        return true;
    }
};

TEST_F(KernelReadFile, SizeAndOffsetRules)
{
    make("/f200", 200);
    make("/f120", 120);
    make("/empty", 0);
    file* f200 = open_ro("/f200");
    file* f120 = open_ro("/f120");
    file* empty = open_ro("/empty");
    file* dir = open_ro("/");
    // Larger than the biggest buf_size below (120), so no row permits a read past its end.
    char own[128];
    size_t size = 0;
    // A size pointer is what makes a partial read acceptable. Reading 200 bytes into 100 fails
    // without one, but with one returns 100 and reports 200. From offset 50 of a 120-byte file 70
    // bytes remain, while the reported size is still the whole 120. The reported field counts only
    // in rows that want a size and succeed.
    struct row {
        const char* what;
        file* f;
        loff_t offset;
        bool caller_buffer;
        size_t buf_size;
        bool want_size;
        ssize_t want;
        size_t reported;
    } rows[] = {
        {"whole file too big, no size wanted", f200, 0, true, 100, false, -EFBIG, 0},
        {"first part, size reported", f200, 0, true, 100, true, 100, 200},
        {"from an offset", f120, 50, true, 100, true, 70, 120},
        {"offset at the end", f120, 120, true, 100, true, 0, 120},
        {"offset without a caller buffer", f120, 50, false, 100, true, -EINVAL, 0},
        {"offset without a size pointer", f120, 50, true, 100, false, -EINVAL, 0},
        {"empty file", empty, 0, true, 100, true, -EINVAL, 0},
        {"directory", dir, 0, true, 100, true, -EINVAL, 0},
        {"fits exactly", f120, 0, true, 120, false, 120, 0},
    };
    for (const row& r : rows) {
        void* buf = r.caller_buffer ? own : nullptr;
        // Cleared for each row, so a size left by the row before cannot satisfy the check.
        size = 0;
        ssize_t got = kernel_read_file(r.f, r.offset, &buf, r.buf_size, r.want_size ? &size : nullptr, READING_UNKNOWN);
        EXPECT_EQ(got, r.want) << r.what;
        if (r.want_size && r.want >= 0) {
            EXPECT_EQ(size, r.reported) << r.what;
        }
        if (got > 0) {
            EXPECT_TRUE(is_pattern(own, size_t(got), size_t(r.offset))) << r.what;
        }
        // The caller's buffer is never taken away.
        EXPECT_EQ(buf, r.caller_buffer ? own : nullptr) << r.what;
    }
    for (file* f : {f200, f120, empty, dir})
        fput(f);
}

TEST_F(KernelReadFile, NewBufferHoldsExactlyTheFile)
{
    // 5000 bytes cross a page boundary, so the pattern check also covers the second page.
    make("/blob", 5000);
    file* f = open_ro("/blob");
    void* buf = nullptr;
    size_t size = 0;
    // Here buf_size is only an upper limit. ASSERT stops the test before a failed read could lead
    // to use of a null buffer.
    ASSERT_EQ(kernel_read_file(f, 0, &buf, 0x7fffffff, &size, READING_FIRMWARE), 5000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 5000u);
    EXPECT_TRUE(is_pattern(buf, 5000, 0));
    // On success the new buffer belongs to the caller, who frees it with vfree.
    vfree(buf);
    // A failure frees what it allocated.
    buf = nullptr;
    EXPECT_EQ(kernel_read_file(f, 0, &buf, 4999, nullptr, READING_MODULE), -EFBIG);
    EXPECT_EQ(buf, nullptr);
    fput(f);
}

TEST_F(KernelReadFile, FilesOverTwoGibibytesAreTooBig)
{
    make("/huge", 0);
    path p = lookup("/huge");
    // Growing the empty file sets its size without writing 2 GiB of data. 0x80000000 is one more
    // than the 0x7fffffff passed as the limit below.
    ASSERT_EQ(vfs_truncate(&p, 0x80000000ll), 0);
    path_put(&p);
    file* f = open_ro("/huge");
    void* buf = nullptr;
    size_t size = 0;
    // A size pointer does not turn this into a partial read, as it does for the 200-byte file in
    // SizeAndOffsetRules.
    EXPECT_EQ(kernel_read_file(f, 0, &buf, 0x7fffffff, &size, READING_UNKNOWN), -EFBIG);
    EXPECT_EQ(buf, nullptr);
    fput(f);
}

TEST_F(KernelReadFile, WritersAndReadersExcludeEachOther)
{
    make("/f", 64);
    file* f = open_ro("/f");
    file* w = filp_open("/f", O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(w));
    char buf[64];
    void* p = buf;
    EXPECT_EQ(kernel_read_file(f, 0, &p, sizeof(buf), nullptr, READING_UNKNOWN), -ETXTBSY);
    fput(w);
    walkfs::settle();
    // Succeeds only once the writer is gone, hence the settle after the fput.
    EXPECT_EQ(kernel_read_file(f, 0, &p, sizeof(buf), nullptr, READING_UNKNOWN), 64);
    // The hold nests with another deny-write holder (a running program),
    // and while one is held write opens fail; afterwards they work again.
    ASSERT_EQ(deny_write_access(f), 0);
    EXPECT_EQ(kernel_read_file(f, 0, &p, sizeof(buf), nullptr, READING_UNKNOWN), 64);
    file* refused = filp_open("/f", O_WRONLY, 0);
    EXPECT_EQ(PTR_ERR(refused), -ETXTBSY);
    // Undoes the deny_write_access above; without it the next write open would fail as well.
    allow_write_access(f);
    w = filp_open("/f", O_WRONLY, 0);
    EXPECT_FALSE(IS_ERR(w));
    if (!IS_ERR(w))
        fput(w);
    fput(f);
}

TEST_F(KernelReadFile, FrontEnds)
{
    make("/f", 300);
    void* buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(kernel_read_file_from_path("/f", 0, &buf, 1000, &size, READING_FIRMWARE), 300);
    EXPECT_EQ(size, 300u);
    EXPECT_TRUE(buf && is_pattern(buf, 300, 0));
    vfree(buf);
    // Must be null again: a non-null pointer is taken as the caller's own buffer, and this one has
    // just been freed.
    buf = nullptr;
    EXPECT_EQ(kernel_read_file_from_path(nullptr, 0, &buf, 1000, &size, READING_FIRMWARE), -EINVAL);
    EXPECT_EQ(kernel_read_file_from_path("", 0, &buf, 1000, &size, READING_FIRMWARE), -EINVAL);
    EXPECT_EQ(kernel_read_file_from_path("/missing", 0, &buf, 1000, &size, READING_FIRMWARE), -ENOENT);
    EXPECT_EQ(kernel_read_file_from_path_initns("", 0, &buf, 1000, &size, READING_FIRMWARE), -EINVAL);


    long rd = host_syscall(NR_open, uname("/f"), O_RDONLY, 0);
    long wr = host_syscall(NR_open, uname("/f"), O_WRONLY, 0);
    ASSERT_GE(rd, 0);
    ASSERT_GE(wr, 0);
    // The descriptor is open but not for reading, which is reported as -EBADF, not as the -ETXTBSY
    // its write open would otherwise cause.
    EXPECT_EQ(kernel_read_file_from_fd(int(wr), 0, &buf, 1000, &size, READING_MODULE), -EBADF);
    EXPECT_EQ(host_syscall(NR_close, ul(wr)), 0);
    // The writer has to be gone before the read through rd, or that would fail with -ETXTBSY.
    walkfs::settle();
    EXPECT_EQ(kernel_read_file_from_fd(int(rd), 0, &buf, 1000, &size, READING_MODULE), 300);
    EXPECT_TRUE(buf && is_pattern(buf, 300, 0));
    vfree(buf);
    buf = nullptr;
    EXPECT_EQ(kernel_read_file_from_fd(200, 0, &buf, 1000, &size, READING_MODULE), -EBADF);
    EXPECT_EQ(kernel_read_file_from_fd(-1, 0, &buf, 1000, &size, READING_MODULE), -EBADF);
    EXPECT_EQ(host_syscall(NR_close, ul(rd)), 0);
}

}  // namespace
