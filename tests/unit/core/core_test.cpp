// The kernel-wide types and error conventions, as every subsystem relies on them.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>

namespace {

using namespace std::string_literals;

TEST(Errno, KernelNumbersBesideHostMacros)
{
    // The host C library's errno macros are in scope here; the kernel-only
    // numbers are reached through the namespace.
    EXPECT_EQ(ENOSYS, 38);
    EXPECT_EQ(EAGAIN, 11);
    EXPECT_EQ(EWOULDBLOCK, 11);
    EXPECT_EQ(orvek::EPROBE_DEFER, 517);
    EXPECT_EQ(orvek::ERECALLCONFLICT, 530);
    EXPECT_EQ(orvek::ERESTARTSYS, 512);
#ifdef EINVAL
    SUCCEED() << "host macro EINVAL is still defined after the kernel header";
#else
    ADD_FAILURE() << "the kernel header must restore the host's EINVAL macro";
#endif
}

TEST(ErrPtr, EncodesTheTopPagesOnly)
{
    EXPECT_TRUE(orvek::IS_ERR(orvek::ERR_PTR(-1)));
    EXPECT_TRUE(orvek::IS_ERR(orvek::ERR_PTR(-orvek::MAX_ERRNO)));
    EXPECT_FALSE(orvek::IS_ERR(orvek::ERR_PTR(-orvek::MAX_ERRNO - 1)));
    EXPECT_FALSE(orvek::IS_ERR(nullptr));
    EXPECT_TRUE(orvek::IS_ERR_OR_NULL(nullptr));
    EXPECT_EQ(orvek::PTR_ERR(orvek::ERR_PTR(-12)), -12);
    int anchor = 0;
    EXPECT_EQ(orvek::PTR_ERR_OR_ZERO(&anchor), 0);
}

TEST(ByteOrder, ExplicitEndianFieldsHaveBoardLayout)
{
    orvek::be32 b = orvek::cpu_to_be32(0x11223344);
    unsigned char raw[4];
    std::memcpy(raw, &b, 4);
    EXPECT_EQ(std::vector<int>(raw, raw + 4), (std::vector<int>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(orvek::be32_to_cpu(b), 0x11223344u);
    orvek::le16 l = orvek::cpu_to_le16(0xa1b2);
    std::memcpy(raw, &l, 2);
    EXPECT_EQ(raw[0], 0xb2);
    EXPECT_EQ(orvek::get_unaligned_be32("\x01\x02\x03\x04"), 0x01020304u);
    static_assert(alignof(orvek::u64) == 8 && alignof(orvek::be64) == 8);
    struct rec { orvek::u32 a; orvek::u64 b; };
    static_assert(sizeof(rec) == 16, "64-bit fields are 8-byte aligned as on the board");
}

TEST(Limits, HostMacrosAndKernelConstantsAgree)
{
    // Both targets are ILP32, so the host's macros and the kernel's constants
    // (which the macros hide in a test) have the same values.
    EXPECT_EQ(ULONG_MAX, 0xfffffffful);
    EXPECT_EQ(orvek::U32_MAX, 0xffffffffu);
    EXPECT_EQ(orvek::BITS_PER_LONG, 32);
}

std::string captured;
void capture_write(orvek::console*, const char* text, unsigned len) { captured.append(text, len); }

TEST(Printk, ReplayConsoleReplaysTheLogAndFiltersDebug)
{
    captured.clear();
    printk(KERN_NOTICE "first %d\n", 1);
    printk(KERN_DEBUG "hidden\n");
    // A boot console would come too late after the test platform's console.
    // The record is as a driver defines it, in each run of the case.
    static orvek::console con;
    con = {"capture", capture_write, orvek::CON_REPLAY, 0, nullptr};
    orvek::register_console(&con);
    EXPECT_NE(captured.find("first 1\n"), std::string::npos) << captured;
    EXPECT_EQ(captured.find("hidden"), std::string::npos) << captured;
    pr_err("second %s\n", "x");
    EXPECT_NE(captured.find("first 1\nprintk: console [capture0] enabled\nsecond x\n"), std::string::npos)
        << captured;
    EXPECT_EQ(orvek::unregister_console(&con), 0);
    size_t before = captured.size();
    pr_err("third\n");
    EXPECT_EQ(captured.size(), before) << captured;
}

}  // namespace
