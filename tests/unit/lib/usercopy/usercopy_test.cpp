// Checked user copies, the zero check and the user string functions.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/vmstat.h>

#include "../user_memory.h"

namespace {

using libtest::user_ptr;

constexpr unsigned long BASE = 0x10000000;  // two mapped pages, the third missing
constexpr unsigned long TOP = 0xbfffe000;   // the last two user pages, mapped

class UserCopy : public libtest::user_space {
protected:
    void SetUp() override
    {
        user_space::SetUp();
        map(BASE, 2 * orvek::PAGE_SIZE);
        map(TOP, 2 * orvek::PAGE_SIZE);
    }
};

struct range_case {
    unsigned long addr;
    unsigned long len;
    unsigned long not_copied;
};

class UserCopyRange : public UserCopy, public ::testing::WithParamInterface<range_case> {};

TEST_P(UserCopyRange, BothDirectionsAgreeAndTheKernelSideIsZeroFilled)
{
    const range_case& c = GetParam();
    std::string pattern(c.len, 'u');
    EXPECT_EQ(orvek::copy_to_user(user_ptr(c.addr), pattern.data(), c.len), c.not_copied);
    std::string buf(c.len, '\xaa');
    EXPECT_EQ(orvek::copy_from_user(buf.data(), user_ptr(c.addr), c.len), c.not_copied);
    size_t copied = c.len - c.not_copied;
    EXPECT_EQ(buf.substr(0, copied), std::string(copied, 'u'));
    EXPECT_EQ(buf.substr(copied), std::string(c.not_copied, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, UserCopyRange,
    ::testing::Values(range_case{BASE, 8192, 0},                // both pages
                      range_case{BASE + 4096, 8192, 4096},      // second half unmapped
                      range_case{BASE + 8191, 2, 1},            // one byte each side of the hole
                      range_case{TOP, 8192, 0},                 // up to the limit exactly
                      range_case{0xbffffff0, 16, 0},            // the last user bytes
                      range_case{0xbffffff0, 17, 17},           // crosses 0xc0000000: refused whole
                      range_case{0xc0000000, 1, 1},             // kernel space
                      range_case{0xbfffffff, 0, 0},             // zero length
                      range_case{0xc0000000, 0, 0}));           // zero length at the limit

TEST_F(UserCopy, WrappingLengthsAreRefusedBeforeAnyAccess)
{
    // No access is made, so no fault is taken.
    unsigned long faults = orvek::vm_event_states.event[orvek::PGFAULT];
    char buf[8];
    std::memset(buf, 0x55, sizeof buf);
    // 0xfffffffc + 8 wraps round to 4.
    EXPECT_EQ(orvek::_copy_from_user(buf, user_ptr(0xfffffffc), 8), 8u);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    EXPECT_EQ(orvek::_copy_to_user(user_ptr(BASE), buf, 0xc0000001ul), 0xc0000001ul);
    EXPECT_EQ(orvek::_copy_to_user(user_ptr(0xfffffffc), buf, 8), 8u);
    EXPECT_EQ(orvek::vm_event_states.event[orvek::PGFAULT], faults);
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(0xbffffffe), 3), -EFAULT);
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(0xc0000000), 10), 0);
}

TEST_F(UserCopy, ZeroCheck)
{
    put(BASE, std::string(64, '\0'));
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE), 0), 1);
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(0xd0000000), 0), 1);  // size 0 touches nothing
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 1), 3), 1);
    put(BASE, "\x01");  // the byte before an address with low bits 01 is ignored
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 1), 3), 1);
    put(BASE + 4, "\x01");  // and the byte just after the range too
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 1), 3), 1);
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 1), 4), 0);
    put(BASE + 40, "\x02");
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 8), 32), 1);
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 8), 33), 0);
    EXPECT_EQ(orvek::check_zeroed_user(user_ptr(BASE + 8190), 4), -EFAULT);  // reads the missing page
}

TEST_F(UserCopy, StringCopy)
{
    char dst[16];
    put(BASE, std::string("abc\0zzzzzzzz", 12));
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE), 8), 3);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(dst[8], 'x');  // nothing beyond count

    put(BASE + 16, "0123456789");
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE + 16), 4), 4);
    EXPECT_EQ(std::string(dst, 5), "0123x");
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE + 17), 7), 7);  // unaligned, tail in bytes
    EXPECT_EQ(std::string(dst, 8), "1234567x");

    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE), 0), 0);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE), -1), 0);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(0xc0000000), 8), -EFAULT);
}

TEST_F(UserCopy, StringCopyFaults)
{
    char dst[16];
    put(BASE + 8190, "ab");  // no NUL before the missing page
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE + 8190), 8), -EFAULT);
    EXPECT_EQ(std::string(dst, 2), "ab");  // what was copied stays
    // A string that ends before the hole is copied even though its word runs
    // into the hole.
    put(BASE + 8189, std::string("ab\0", 3));
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(BASE + 8189), 8), 2);
    EXPECT_STREQ(dst, "ab");
    // Running into the end of user memory without a NUL.
    put(0xbffffffc, "wxyz");
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(0xbffffffc), 8), -EFAULT);
    EXPECT_EQ(orvek::strncpy_from_user(dst, user_ptr<const char>(0xbffffffc), 4), 4);
}

TEST_F(UserCopy, StringLength)
{
    put(BASE, std::string("abc\0", 4));
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE), 100), 4);
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE), 0), 0);
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE + 1), 100), 3);
    put(BASE + 64, std::string("0123456789\0", 11));
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE + 64), 4), 5);
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE + 64), 11), 11);
    EXPECT_GT(orvek::strnlen_user(user_ptr<const char>(BASE + 64), 10), 10);
    // Bytes before an unaligned start are never taken for the end.
    put(BASE + 128, std::string("\0\0xy\0", 5));
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE + 130), 50), 3);
    // No NUL before the hole: a fault.
    put(BASE + 8188, "abcd");
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(BASE + 8188), 100), 0);
    // Runs into the limit.
    put(0xbffffffc, "wxyz");
    EXPECT_EQ(orvek::strnlen_user(user_ptr<const char>(0xbffffffc), 100), 0);
}

// Each call opens the user window once for its whole operation (a range
// refused up front not at all) and leaves it closed, on the fault exits too.
TEST_F(UserCopy, EachCallOpensTheWindowOnce)
{
    std::string text(200, 's');
    put(BASE + 1, text + std::string(1, '\0'));
    put(BASE + 8190, "ab");  // no NUL before the missing page
    put(BASE + 1024, std::string(512, '\0'));
    char dst[256];
    struct window_case {
        const char* what;
        long (*call)(char* dst);
        long result;
        unsigned long opens;
    } cases[] = {
        {"strncpy_from_user", [](char* d) { return orvek::strncpy_from_user(d, user_ptr<const char>(BASE + 1), 256); },
         200, 1},
        {"strncpy_from_user into the hole",
         [](char* d) { return orvek::strncpy_from_user(d, user_ptr<const char>(BASE + 8190), 8); }, -EFAULT, 1},
        {"strncpy_from_user in kernel space",
         [](char* d) { return orvek::strncpy_from_user(d, user_ptr<const char>(0xc0000000), 8); }, -EFAULT, 0},
        {"strnlen_user", [](char*) { return orvek::strnlen_user(user_ptr<const char>(BASE + 1), 256); }, 201, 1},
        {"strnlen_user into the hole", [](char*) { return orvek::strnlen_user(user_ptr<const char>(BASE + 8190), 8); },
         0, 1},
        {"check_zeroed_user",
         [](char*) { return long(orvek::check_zeroed_user(user_ptr(BASE + 1024), 512)); }, 1, 1},
        {"check_zeroed_user into the hole",
         [](char*) { return long(orvek::check_zeroed_user(user_ptr(BASE + 8192), 4)); }, -EFAULT, 1},
        {"check_zeroed_user across the limit",
         [](char*) { return long(orvek::check_zeroed_user(user_ptr(0xbffffffe), 3)); }, -EFAULT, 0},
        {"copy_from_user", [](char* d) { return long(orvek::copy_from_user(d, user_ptr(BASE + 1), 256)); }, 0, 1},
    };
    for (const window_case& c : cases) {
        unsigned long before = orvek::host_user_window.opens;
        EXPECT_EQ(c.call(dst), c.result) << c.what;
        EXPECT_EQ(orvek::host_user_window.opens - before, c.opens) << c.what;
        EXPECT_FALSE(orvek::host_user_window.open) << c.what;
    }
}

}  // namespace
