// FIFO copies with user memory: whole elements, records, and the progress
// kept when a page is missing.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/kfifo.h>
#include <orvek/slab.h>

#include "../user_memory.h"

namespace {

class KfifoUser : public libtest::user_memory {};

TEST_F(KfifoUser, BytesWrapAroundBothWays)
{
    orvek::kfifo f;
    char mem[8];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 1), 0);
    f.in_pos = f.out_pos = 6;
    put(BASE, "abcdefghij");
    unsigned int copied = 99;
    EXPECT_EQ(orvek::__kfifo_from_user(&f, uptr(BASE), 10, &copied), 0);
    EXPECT_EQ(copied, 8u) << "cut to the free room";
    EXPECT_EQ(std::string(mem, 8), "cdefghab");
    EXPECT_EQ(orvek::__kfifo_to_user(&f, uptr(BASE + 100), 5, &copied), 0);
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(get(BASE + 100, 5), "abcde");
    EXPECT_EQ(orvek::__kfifo_to_user(&f, uptr(BASE + 100), 100, &copied), 0);
    EXPECT_EQ(copied, 3u) << "cut to what is there";
    EXPECT_EQ(get(BASE + 100, 3), "fgh");
    EXPECT_TRUE(orvek::kfifo_is_empty(&f));
}

TEST_F(KfifoUser, FaultKeepsTheWholeElementsCopiedBefore)
{
    orvek::kfifo f;
    alignas(4) unsigned char mem[8 * 4];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 4), 0);
    f.in_pos = f.out_pos = 6;
    // 10 bytes before the missing page: two whole elements and half a third.
    unsigned long src = put_at_end("0123456789");
    unsigned int copied = 0;
    EXPECT_EQ(orvek::__kfifo_from_user(&f, uptr(src), 5 * 4, &copied), -EFAULT);
    EXPECT_EQ(copied, 8u);
    EXPECT_EQ(orvek::kfifo_len(&f), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem) + 24, 8), "01234567");

    // The first piece is whole, the second faults after one element.
    f.in_pos = f.out_pos = 6;
    src = put_at_end(std::string(12, 'x'));
    EXPECT_EQ(orvek::__kfifo_from_user(&f, uptr(src), 4 * 4, &copied), -EFAULT);
    EXPECT_EQ(copied, 12u);
    EXPECT_EQ(orvek::kfifo_len(&f), 3u);

    // Towards user memory: 6 bytes of room left before the missing page.
    f.in_pos = f.out_pos = 0;
    unsigned int v[4] = {1, 2, 3, 4};
    ASSERT_EQ(orvek::__kfifo_in(&f, v, 4), 4u);
    EXPECT_EQ(orvek::__kfifo_to_user(&f, uptr(END - 6), 16, &copied), -EFAULT);
    EXPECT_EQ(copied, 4u);
    EXPECT_EQ(orvek::kfifo_len(&f), 3u) << "only the element that reached user memory is consumed";

    EXPECT_EQ(orvek::__kfifo_to_user(&f, uptr(0xbffffffc), 8, &copied), -EFAULT) << "beyond user memory";
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(orvek::kfifo_len(&f), 3u);
}

TEST_F(KfifoUser, RecordsMoveWholeOrNotAtAll)
{
    orvek::kfifo f;
    unsigned char mem[16];
    ASSERT_EQ(orvek::__kfifo_init(&f, mem, sizeof mem, 1), 0);
    f.in_pos = f.out_pos = 15;  // the 2-byte header wraps
    put(BASE, "hello world");
    unsigned int copied = 99;
    EXPECT_EQ(orvek::__kfifo_from_user_r(&f, uptr(BASE), 5, &copied, 2), 0);
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(orvek::kfifo_len(&f), 7u);
    EXPECT_EQ(orvek::__kfifo_len_r(&f, 2), 5u);

    EXPECT_EQ(orvek::__kfifo_from_user_r(&f, uptr(BASE), 8, &copied, 2), 0) << "8 + 2 > 9 free";
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(orvek::kfifo_len(&f), 7u);

    unsigned long src = put_at_end("abc");
    EXPECT_EQ(orvek::__kfifo_from_user_r(&f, uptr(src), 6, &copied, 1), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(orvek::kfifo_len(&f), 7u) << "a failed record leaves the FIFO as it was";

    EXPECT_EQ(orvek::__kfifo_to_user_r(&f, uptr(END - 2), 5, &copied, 2), -EFAULT);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(orvek::kfifo_len(&f), 7u);

    EXPECT_EQ(orvek::__kfifo_to_user_r(&f, uptr(BASE + 200), 3, &copied, 2), 0);
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(get(BASE + 200, 3), "hel");
    EXPECT_TRUE(orvek::kfifo_is_empty(&f)) << "the rest of the record is dropped";
    EXPECT_EQ(orvek::__kfifo_to_user_r(&f, uptr(BASE + 200), 3, &copied, 2), 0);
    EXPECT_EQ(copied, 0u);
}

// A ring that runs past the heap object holding it is stopped by the
// object-size check before anything is copied, in both directions.
TEST_F(KfifoUser, CopiesBeyondTheBuffersHeapObjectEndTheTask)
{
    char* obj = static_cast<char*>(orvek::kmalloc(32, orvek::GFP_KERNEL));
    ASSERT_NE(obj, nullptr);
    orvek::kfifo f;
    ASSERT_EQ(orvek::__kfifo_init(&f, obj + 16, 32, 1), 0);
    unsigned int copied = 0;
    f.in_pos = 32;  // claims 32 bytes, 16 of them beyond the object
    EXPECT_DEATH(orvek::__kfifo_to_user(&f, uptr(BASE), 32, &copied),
                 "Kernel memory exposure attempt detected from SLUB object 'kmalloc-32' \\(offset 16, size 32\\)!");
    f.in_pos = f.out_pos = 0;
    EXPECT_DEATH(orvek::__kfifo_from_user(&f, uptr(BASE), 32, &copied),
                 "Kernel memory overwrite attempt detected to SLUB object 'kmalloc-32' \\(offset 16, size 32\\)!");
    orvek::kfree(obj);
}

}  // namespace
