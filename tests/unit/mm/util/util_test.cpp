// Copies of user memory into new allocations, and what the log says about an
// object's memory.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/err.h>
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
    EXPECT_EQ(std::string(p, 5), std::string("abcd\0", 5));
    orvek::kfree(p);
    p = orvek::memdup_user_nul(uptr(BASE), 0);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(p));
    EXPECT_EQ(p[0], '\0');
    orvek::kfree(p);
}

TEST_F(MemdupUserNul, FaultsAndImpossibleSizesAreErrors)
{
    EXPECT_EQ(orvek::memdup_user_nul(uptr(END - 2), 3), orvek::ERR_PTR<char>(-EFAULT));
    EXPECT_EQ(orvek::memdup_user_nul(uptr(0xbffffff0), 32), orvek::ERR_PTR<char>(-EFAULT));
    EXPECT_EQ(orvek::memdup_user_nul(uptr(BASE), ~size_t(0)), orvek::ERR_PTR<char>(-ENOMEM));
    EXPECT_EQ(orvek::memdup_user_nul(uptr(BASE), 0x7fffffff), orvek::ERR_PTR<char>(-ENOMEM));
}

TEST(MemDumpObj, NamesTheKindOfPointer)
{
    void* zero = orvek::kmalloc(0, orvek::GFP_KERNEL);
    void* block = orvek::kmalloc(8, orvek::GFP_KERNEL);
    libtest::log_capture log;
    orvek::mem_dump_obj(nullptr);
    orvek::mem_dump_obj(zero);
    orvek::mem_dump_obj(block);
    EXPECT_EQ(log.text(), " NULL pointer.\n zero-size pointer.\n kernel memory (no slab record).\n");
    orvek::kfree(block);
    orvek::kfree(zero);
}

}  // namespace
