// The system calls whose 64-bit arguments come in register pairs, and the
// protection and offset checks of mmap: the forwarding is seen through
// stand-ins of the services they call.
#include <gtest/gtest.h>

#include <orvek/ptrace.h>
#include <orvek/syscalls.h>

namespace {

// Keeps what the latest forwarded call received: a takes the word-sized arguments in the order of
// the service's parameters, pos and len the 64-bit ones. Each service below overwrites the whole
// record, so a test has to check it before its next system call; a call refused before forwarding
// leaves the old values standing.
struct forwarded {
    unsigned long a[6];
    long long pos, len;
} last;

}  // namespace

namespace orvek {
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff)
{
    last = {{addr, len, prot, flags, fd, pgoff}, 0, 0};
    // A fixed address, so that a test can tell a forwarded call from an error code.
    return 0x12340000;
}
long ksys_pread64(unsigned int fd, char* buf, unsigned long count, s64 pos)
{
    last = {{fd, reinterpret_cast<unsigned long>(buf), count, 0, 0, 0}, pos, 0};
    return 7;
}
long ksys_fallocate(int fd, int mode, s64 offset, s64 len)
{
    // The casts are needed because a braced list refuses the narrowing from int to unsigned long.
    last = {{static_cast<unsigned long>(fd), static_cast<unsigned long>(mode), 0, 0, 0, 0}, offset, len};
    return 0;
}
long ksys_readahead(int fd, s64 offset, unsigned long count)
{
    last = {{static_cast<unsigned long>(fd), count, 0, 0, 0, 0}, offset, 0};
    return 0;
}
long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice)
{
    last = {{static_cast<unsigned long>(fd), static_cast<unsigned long>(advice), 0, 0, 0, 0}, offset, len};
    return 0;
}
}  // namespace orvek

namespace {

// Builds a system call's frame: the first value goes to r3, the next to r4 and so on, and the
// other registers stay zero.
orvek::pt_regs args(std::initializer_list<unsigned long> r)
{
    orvek::pt_regs regs{};
    unsigned i = 3;
    for (unsigned long v : r)
        regs.gpr[i++] = v;
    return regs;
}

TEST(SysMmap, ChecksProtectionAndOffset)
{
    orvek::pt_regs r = args({0, 8192, 0x10, 1, 3, 0});
    EXPECT_EQ(orvek::sys_mmap(&r), -EINVAL);
    EXPECT_EQ(orvek::sys_mmap2(&r), -EINVAL);
    // The offset 4097 is not a whole number of 4096-byte pages, so it has no page offset to
    // forward.
    r = args({0, 8192, 0xf, 1, 3, 4097});
    EXPECT_EQ(orvek::sys_mmap(&r), -EINVAL);
    r = args({0x1000, 8192, 3, 1, 3, 8192});
    EXPECT_EQ(orvek::sys_mmap(&r), 0x12340000);
    // sys_mmap takes bytes and forwards pages: 8192 / 4096 = 2.
    EXPECT_EQ(last.a[5], 2u);
    r = args({0x1000, 8192, 3, 1, 3, 1});
    EXPECT_EQ(orvek::sys_mmap2(&r), 0x12340000);
    EXPECT_EQ(last.a[5], 1u);  // already in pages: byte offset 4096
    EXPECT_EQ(last.a[0], 0x1000u);
    EXPECT_EQ(last.a[4], 3u);
}

TEST(SysPpc, RegisterPairsHighWordFirst)
{
    // The pair starts at an odd register, so r6 with 0xdead is skipped and r7/r8 give 0x1 and
    // 0x80000000, together 0x180000000. The set top bit of the low word also shows up a sign
    // extension, which would spoil the high word.
    orvek::pt_regs r = args({5, 0x2000, 100, 0xdead, 0x1, 0x80000000});
    EXPECT_EQ(orvek::sys_ppc_pread64(&r), 7);
    EXPECT_EQ(last.a[0], 5u);
    EXPECT_EQ(last.a[2], 100u);
    EXPECT_EQ(last.pos, 0x180000000ll);

    r = args({4, 1, 0, 0x10, 0xffffffff, 0xffffffff});
    EXPECT_EQ(orvek::sys_ppc_fallocate(&r), 0);
    EXPECT_EQ(last.a[1], 1u);
    EXPECT_EQ(last.pos, 0x10ll);
    EXPECT_EQ(last.len, -1ll);

    // fadvise64: a 32-bit length, zero-extended, and the advice in r8.
    r = args({4, 0, 0, 0x20, 0xfffffff0, 2});
    EXPECT_EQ(orvek::sys_ppc32_fadvise64(&r), 0);
    EXPECT_EQ(last.pos, 0x20ll);
    // Sign-extended, the same word would come out as -16.
    EXPECT_EQ(last.len, 0xfffffff0ll);
    EXPECT_EQ(last.a[1], 2u);

    // fadvise64_64: the advice in r4, both values in pairs.
    r = args({4, 3, 0, 0x20, 1, 0});
    EXPECT_EQ(orvek::sys_ppc_fadvise64_64(&r), 0);
    EXPECT_EQ(last.a[1], 3u);
    // The high word 1 and the low word 0 make 0x100000000; swapped, they would make 1.
    EXPECT_EQ(last.len, 0x100000000ll);

    // readahead: the offset in the pair r5/r6, the count in r7.
    r = args({6, 0, 0x2, 0x1000, 0x8000});
    EXPECT_EQ(orvek::sys_ppc_readahead(&r), 0);
    EXPECT_EQ(last.a[0], 6u);
    EXPECT_EQ(last.pos, 0x200001000ll);
    EXPECT_EQ(last.a[1], 0x8000u);
}

TEST(SyscallTable, EveryNumberHasAHandler)
{
    for (unsigned n = 0; n < orvek::NR_syscalls; ++n)
        EXPECT_NE(orvek::sys_call_table[n], nullptr) << n;
    // A number without a service holds sys_ni_syscall instead of a null pointer, which is what
    // lets the loop above ask for a handler in each slot.
    EXPECT_EQ(orvek::sys_call_table[17], orvek::sys_ni_syscall);
    EXPECT_EQ(orvek::sys_call_table[90], orvek::sys_mmap);
    EXPECT_EQ(orvek::sys_call_table[192], orvek::sys_mmap2);
    EXPECT_EQ(orvek::sys_call_table[309], orvek::sys_ppc_fallocate);
    orvek::pt_regs r{};
    EXPECT_EQ(orvek::sys_call_table[444](&r), -ENOSYS);
}

}  // namespace
