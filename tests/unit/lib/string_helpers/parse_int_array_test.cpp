// Integer lists read from user memory.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/slab.h>
#include <orvek/string_helpers.h>

#include "../user_memory.h"

namespace {

// Places text in a user mapping, has the kernel parser read a given number of bytes from it, and
// compares the result as a vector. The parser's array starts with its own length, so parse copies
// array[0] + 1 ints and then frees it; on failure there is no array to free.
class ParseIntArrayUser : public libtest::user_memory {
protected:
    // The parsed array, count first, or the error as a one-element vector.
    std::vector<int> parse(unsigned long addr, size_t count)
    {
        int* array = nullptr;
        int ret = orvek::parse_int_array_user(ustr(addr), count, &array);
        if (ret)
            return {ret};
        std::vector<int> out(array, array + array[0] + 1);
        orvek::kfree(array);
        return out;
    }
};

TEST_F(ParseIntArrayUser, ValuesAndRangesFollowTheCount)
{
    put(BASE, "1,3-5,-2\n");
    EXPECT_EQ(parse(BASE, 9), (std::vector<int>{5, 1, 3, 4, 5, -2}));
    put(BASE, "42");
    EXPECT_EQ(parse(BASE, 2), (std::vector<int>{1, 42}));
    EXPECT_EQ(parse(BASE, 1), (std::vector<int>{1, 4})) << "only count bytes are read";
}

TEST_F(ParseIntArrayUser, ErrorsOfTheCopyAndTheText)
{
    put(BASE, "abc");
    EXPECT_EQ(parse(BASE, 3), (std::vector<int>{-ENOENT}));
    EXPECT_EQ(parse(BASE, 0), (std::vector<int>{-ENOENT}));
    // The text ends where the mapping ends, so a count of 4 runs one byte over and faults, while 3
    // just fits.
    unsigned long at = put_at_end("7,8");
    EXPECT_EQ(parse(at, 4), (std::vector<int>{-EFAULT}));
    EXPECT_EQ(parse(at, 3), (std::vector<int>{2, 7, 8}));
}

}  // namespace
