// The strict parsers over user memory: the length cut of each type, the
// plain forms' errors, faults, and the hardened check of the buffer the
// text is copied into.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/kstrtox.h>

#include "../user_memory.h"

namespace {

// The hardened checks of kernel buffers asked for while a test records them.
struct object_check {
    const void* ptr;
    unsigned long n;
    bool to_user;
};
std::vector<object_check>* checks;

}  // namespace

extern "C" void __real__ZN5orvek19__check_object_sizeEPKvmb(const void* ptr, unsigned long n, bool to_user);
extern "C" void __wrap__ZN5orvek19__check_object_sizeEPKvmb(const void* ptr, unsigned long n, bool to_user)
{
    if (checks)
        checks->push_back({ptr, n, to_user});
    __real__ZN5orvek19__check_object_sizeEPKvmb(ptr, n, to_user);
}

namespace {

class KstrtoFromUser : public libtest::user_memory {};

TEST_F(KstrtoFromUser, ParsesTheCopiedText)
{
    put(BASE, "-0x7fffffff\n");
    int i = 0;
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(BASE), 12, 0, &i), 0);
    EXPECT_EQ(i, -0x7fffffff);
    put(BASE, "-2147483648\n");
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(BASE), 12, 10, &i), 0);
    EXPECT_EQ(i, INT_MIN);
    put(BASE, "18446744073709551615");
    unsigned long long ull = 0;
    EXPECT_EQ(orvek::kstrtoull_from_user(ustr(BASE), 20, 10, &ull), 0);
    EXPECT_EQ(ull, ~0ull);
    unsigned long ul = 0;
    EXPECT_EQ(orvek::kstrtoul_from_user(ustr(BASE), 20, 10, &ul), -ERANGE) << "32-bit range";
    put(BASE, "0377");
    orvek::u8 u8v = 0;
    EXPECT_EQ(orvek::kstrtou8_from_user(ustr(BASE), 4, 0, &u8v), 0);
    EXPECT_EQ(u8v, 255);
    orvek::s8 s8v = 0;
    EXPECT_EQ(orvek::kstrtos8_from_user(ustr(BASE), 4, 0, &s8v), -ERANGE);
    put(BASE, "12345junk");
    orvek::u16 u16v = 0;
    EXPECT_EQ(orvek::kstrtou16_from_user(ustr(BASE), 5, 10, &u16v), 0) << "count stops before the junk";
    EXPECT_EQ(u16v, 12345);
    put(BASE, "onward");
    bool b = false;
    EXPECT_EQ(orvek::kstrtobool_from_user(ustr(BASE), 6, &b), 0);
    EXPECT_TRUE(b);
}

struct cut_case {
    const char* name;
    size_t limit;  // characters the type reads at most
    int (*parse)(const char __user*, size_t);
};

int parse_int(const char __user* s, size_t n) { int v; return orvek::kstrtoint_from_user(s, n, 10, &v); }
int parse_ll(const char __user* s, size_t n) { long long v; return orvek::kstrtoll_from_user(s, n, 10, &v); }
int parse_s16(const char __user* s, size_t n) { orvek::s16 v; return orvek::kstrtos16_from_user(s, n, 10, &v); }
int parse_u8(const char __user* s, size_t n) { orvek::u8 v; return orvek::kstrtou8_from_user(s, n, 10, &v); }
int parse_uint(const char __user* s, size_t n) { unsigned v; return orvek::kstrtouint_from_user(s, n, 10, &v); }
int parse_long(const char __user* s, size_t n) { long v; return orvek::kstrtol_from_user(s, n, 10, &v); }

TEST_F(KstrtoFromUser, TextBeyondTheTypesLimitIsNeverRead)
{
    // Zeros up to the limit, then junk: the junk is cut off, so parsing works.
    for (const cut_case& c : {cut_case{"int", 34, parse_int}, cut_case{"long long", 66, parse_ll},
                              cut_case{"s16", 18, parse_s16}, cut_case{"u8", 10, parse_u8},
                              cut_case{"unsigned int", 34, parse_uint}, cut_case{"long", 34, parse_long}}) {
        put(BASE, std::string(c.limit, '0') + "x" + std::string(100 - c.limit - 1, '0'));
        EXPECT_EQ(c.parse(ustr(BASE), 100), 0) << c.name;
        put(BASE, std::string(c.limit - 1, '0') + "x");
        EXPECT_EQ(c.parse(ustr(BASE), 100), -EINVAL) << c.name;
    }
    put(BASE, "yesno");
    bool b = false;
    EXPECT_EQ(orvek::kstrtobool_from_user(ustr(BASE), 5, &b), 0);
    EXPECT_TRUE(b);
}

// The buffer the text is copied into passes the hardened check first, for
// the bytes that are copied.
TEST_F(KstrtoFromUser, TheLocalBufferIsCheckedBeforeTheCopy)
{
    put(BASE, std::string(100, '7'));
    // From here on, after the test's own copy of the text to user memory.
    std::vector<object_check> seen;
    checks = &seen;
    int i = 0;
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(BASE), 5, 10, &i), 0);
    unsigned long long ull = 0;
    EXPECT_EQ(orvek::kstrtoull_from_user(ustr(BASE), 100, 10, &ull), -ERANGE);
    bool b = false;
    EXPECT_EQ(orvek::kstrtobool_from_user(ustr(END), 1, &b), -EFAULT);
    checks = nullptr;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].n, 5u);
    EXPECT_EQ(seen[1].n, 66u) << "no more than the type reads";
    EXPECT_EQ(seen[2].n, 1u) << "checked also when the copy then faults";
    for (const object_check& c : seen) {
        EXPECT_NE(c.ptr, nullptr);
        EXPECT_FALSE(c.to_user);
    }
}

TEST_F(KstrtoFromUser, FaultsGiveEfaultAndLeaveTheResult)
{
    unsigned long at = put_at_end("12");
    int i = 7;
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(at), 3, 10, &i), -EFAULT);
    EXPECT_EQ(i, 7);
    bool b = false;
    EXPECT_EQ(orvek::kstrtobool_from_user(ustr(END), 1, &b), -EFAULT);
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(0xbfffffff), 2, 10, &i), -EFAULT);
    EXPECT_EQ(orvek::kstrtoint_from_user(ustr(at), 0, 10, &i), -EINVAL) << "an empty text";
}

}  // namespace
