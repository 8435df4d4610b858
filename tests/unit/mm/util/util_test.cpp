// Copies of user memory into new allocations, and what the log says about an
// object's memory.
#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/page_alloc.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "../../lib/test_support.h"
#include "../../lib/user_memory.h"

namespace {

class MemdupUserNul : public libtest::user_memory {};

TEST_F(MemdupUserNul, CopiesAndTerminates)
{
    put(BASE, "abcdef");
    char* p = orvek::memdup_user_nul(uptr(BASE), 4);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    // The length is given explicitly so that the comparison includes the fifth byte, the added
    // terminator; "ef" must not be copied.
    EXPECT_EQ(std::string(p, 5), std::string("abcd\0", 5));
    orvek::kfree(p);
    // Zero bytes still give a real one-byte string holding just the terminator, which the caller
    // has to free.
    p = orvek::memdup_user_nul(uptr(BASE), 0);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    EXPECT_EQ(p[0], '\0');
    orvek::kfree(p);
}

TEST_F(MemdupUserNul, FaultsAndImpossibleSizesAreErrors)
{
    // The third byte would lie at END, where no page is mapped.
    EXPECT_EQ(orvek::memdup_user_nul(uptr(END - 2), 3), orvek::ERR_PTR<char>(-EFAULT));
    EXPECT_EQ(orvek::memdup_user_nul(uptr(0xbffffff0), 32), orvek::ERR_PTR<char>(-EFAULT));
    // Room for the terminator makes this size wrap to 0, which must end as -ENOMEM and not as a
    // tiny allocation. The next size becomes 0x80000000, more than can be allocated.
    EXPECT_EQ(orvek::memdup_user_nul(uptr(BASE), ~size_t(0)), orvek::ERR_PTR<char>(-ENOMEM));
    EXPECT_EQ(orvek::memdup_user_nul(uptr(BASE), 0x7fffffff), orvek::ERR_PTR<char>(-ENOMEM));
}

TEST(MemDumpObj, NamesTheKindOfPointer)
{
    // A zero-size request yields a special non-null pointer that must not be dereferenced; kfree
    // accepts it.
    void* zero = orvek::kmalloc(0, orvek::GFP_KERNEL);
    char* block = static_cast<char*>(orvek::kmalloc(8, orvek::GFP_KERNEL));
    unsigned long pages = orvek::__get_free_pages(orvek::GFP_KERNEL, 0);
    ASSERT_TRUE(block);
    ASSERT_TRUE(pages);
    // Starts after the allocations, so the text compared below holds the dump lines.
    libtest::log_capture log;
    orvek::mem_dump_obj(nullptr);
    orvek::mem_dump_obj(zero);
    // Points into the object, so the dump has to work back to its start and report offset 3.
    orvek::mem_dump_obj(block + 3);
    orvek::mem_dump_obj(reinterpret_cast<void*>(pages));
    orvek::mem_dump_obj(reinterpret_cast<void*>(0x1000));
    char start[32];
    // The block's address differs between runs, so the expected line is built from it, as eight
    // hex digits.
    snprintf(start, sizeof start, "%08lx", reinterpret_cast<unsigned long>(block));
    EXPECT_EQ(log.text(), std::string(" NULL pointer\n zero-size pointer\n slab kmalloc-8 start ") + start +
                              " pointer offset 3 size 8\n non-slab/vmalloc memory\n non-paged memory\n");
    orvek::free_pages(pages, 0);
    orvek::kfree(block);
    orvek::kfree(zero);
}

}  // namespace

namespace {

class StrndupUser : public libtest::user_memory {};

TEST_F(StrndupUser, TheTerminatorMustLieWithinTheLimit)
{
    put(BASE, std::string("abcd\0", 5));
    // The limit counts the terminator: "abcd" needs 5. With 4 the terminator is not reached, and
    // the result is -EINVAL, not a shortened string.
    char* p = orvek::strndup_user(libtest::user_ptr<const char>(BASE), 5);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    EXPECT_STREQ(p, "abcd");
    orvek::kfree(p);
    EXPECT_EQ(orvek::strndup_user(libtest::user_ptr<const char>(BASE), 4), orvek::ERR_PTR<char>(-EINVAL));
    put(END - 2, "ab");  // runs into the missing page
    // The fault comes before any terminator or the limit of 8, so it decides the error.
    EXPECT_EQ(orvek::strndup_user(libtest::user_ptr<const char>(END - 2), 8), orvek::ERR_PTR<char>(-EFAULT));
}

TEST_F(StrndupUser, MemdupUserCopiesOrFails)
{
    put(BASE, "xyz");
    void* p = orvek::memdup_user(uptr(BASE), 3);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    // memdup_user adds no terminator, so the length must be given.
    EXPECT_EQ(std::string(static_cast<char*>(p), 3), "xyz");
    orvek::kfree(p);
    // One readable byte is not enough: the second lies at END, and the whole copy fails.
    EXPECT_EQ(orvek::memdup_user(uptr(END - 1), 2), orvek::ERR_PTR<void>(-EFAULT));
    // A size no allocation can hold fails as the allocation does.
    EXPECT_EQ(orvek::memdup_user(uptr(BASE), 0x80000000u), orvek::ERR_PTR<void>(-ENOMEM));
}

}  // namespace
