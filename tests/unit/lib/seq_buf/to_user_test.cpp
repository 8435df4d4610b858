// Copying a bounded text buffer out to user memory.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/seq_buf.h>
#include <orvek/slab.h>

#include "../user_memory.h"

namespace {

// Copies ten stored characters from a 16-byte text buffer to user memory and checks how offset,
// count, overflow and unmapped pages change the result. The base fixture supplies the user range
// that ustr and get work on, so its SetUp runs before the buffer is filled. A copy returns the
// bytes moved, and gives an error if it starts at or past the end of the text or if nothing could
// be stored.
class SeqBufToUser : public libtest::user_memory {
protected:
    void SetUp() override
    {
        user_memory::SetUp();
        orvek::seq_buf_init(&s, mem, sizeof mem);
        ASSERT_EQ(orvek::seq_buf_puts(&s, "0123456789"), 0);
    }
    char mem[16];
    orvek::seq_buf s;
};

TEST_F(SeqBufToUser, CopiesFromTheOffsetUpToTheCount)
{
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(BASE), 3, 4), 4);
    EXPECT_EQ(get(BASE, 4), "3456");
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(BASE), 7, 100), 3) << "cut to the text";
    EXPECT_EQ(get(BASE, 3), "789");
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(BASE), 3, 0), 0);
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(BASE), 10, 1), -EBUSY) << "start at the end";
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(BASE), 11, 1), -EBUSY);
}

TEST_F(SeqBufToUser, OverflowedBufferGivesOnlyItsSize)
{
    // Eight more characters after the ten would need 18 bytes.
    EXPECT_EQ(orvek::seq_buf_puts(&s, "abcdefgh"), -1);
    ASSERT_TRUE(orvek::seq_buf_has_overflowed(&s));
    int n = orvek::seq_buf_to_user(&s, ustr(BASE), 0, 100);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(get(BASE, 10), "0123456789");
}

TEST_F(SeqBufToUser, MissingPageGivesThePartOrEfault)
{
    // Only four bytes lie before the missing page, so the copy reports those four. Starting at END
    // moves nothing, which is an error.
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(END - 4), 0, 10), 4);
    EXPECT_EQ(get(END - 4, 4), "0123");
    EXPECT_EQ(orvek::seq_buf_to_user(&s, ustr(END), 0, 10), -EFAULT);
}

// A buffer whose size claims more than the heap object behind it is stopped
// by the object-size check before any of it reaches user memory.
TEST_F(SeqBufToUser, TextBeyondTheBuffersHeapObjectEndsTheTask)
{
    char* obj = static_cast<char*>(orvek::kmalloc(16, orvek::GFP_KERNEL));
    ASSERT_NE(obj, nullptr);
    orvek::seq_buf big;
    orvek::seq_buf_init(&big, obj, 64);
    // Set by hand, because appending 64 bytes would write past the 16-byte object.
    big.len = 64;
    EXPECT_DEATH(orvek::seq_buf_to_user(&big, ustr(BASE), 0, 64),
                 "Kernel memory exposure attempt detected from SLUB object 'kmalloc-16' \\(offset 0, size 64\\)!");
    // The death test ran in a child process, so obj is still usable here. Offset 4 plus 12 bytes
    // ends exactly at the object's 16.
    EXPECT_EQ(orvek::seq_buf_to_user(&big, ustr(BASE), 4, 12), 12) << "inside the object";
    orvek::kfree(obj);
}

}  // namespace
