// Numbers this kernel does not assign and features this build leaves out:
// each answers -ENOSYS whatever the arguments, as do numbers past the table.
#include <orvek/errno.h>
#include <orvek/syscalls.h>

#include "sys_support.h"

namespace {

// Checks two lists of call numbers against the system call table and through real dispatch by
// sc(): the first must hold sys_ni_syscall itself, the second a different handler that still
// answers -ENOSYS.
constexpr unsigned unassigned[] = {17, 31, 32, 35, 44, 53, 56, 58, 98, 101, 110, 112, 113, 123, 127, 130, 134, 137,
                                   149, 166, 168, 187, 188, 201, 224, 225, 257, 363, 366, 367, 368, 369, 370, 371,
                                   372, 373, 374, 375, 376, 377, 389, 390, 391, 392, 415, 447};
constexpr unsigned left_out[] = {51,  68,  69,  86,  87,  115, 131, 135, 227, 228, 229, 230, 231, 235, 255, 258, 259,
                                 260, 261, 268, 278, 279, 301, 310, 319, 323, 324, 345, 346, 351, 352, 354, 358, 364,
                                 382, 384, 385, 386, 387, 388, 416, 425, 426, 427, 443, 444, 445, 446, 450, 451};

TEST(Enosys, EverySlotAnswersEnosysWhateverTheArguments)
{
    for (unsigned nr : unassigned) {
        EXPECT_EQ(orvek::sys_call_table[nr], orvek::sys_ni_syscall) << nr;
        EXPECT_EQ(sys_test::sc(nr, 1, 2, 3, 4, 5), -ENOSYS) << nr;
    }
    for (unsigned nr : left_out) {
        // A caller gets the same error from both lists, so comparing table pointers is what
        // notices a number placed in the wrong one.
        EXPECT_NE(orvek::sys_call_table[nr], orvek::sys_ni_syscall) << nr << " has a handler of its own";
        EXPECT_EQ(sys_test::sc(nr), -ENOSYS) << nr;
        EXPECT_EQ(sys_test::sc(nr, ~0ul, sys_test::UBASE, 0, ~0ul, 7), -ENOSYS) << nr;
    }
    // NR_syscalls is the first index past the table, so this makes the call without reading
    // sys_call_table, which would run out of bounds.
    EXPECT_EQ(sys_test::sc(orvek::NR_syscalls), -ENOSYS);
    EXPECT_EQ(sys_test::sc(100000), -ENOSYS);
}

}  // namespace
