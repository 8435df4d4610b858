// Several accesses to one user range under one check and one open of the
// user window: user_access_begin checks the whole range and opens the
// window, the accesses between it and user_access_end are plain loads,
// stores and copies with no check of their own. A fault that the fault path
// cannot serve resumes, through the exception table, at the caller's error
// label with the window still open; the code there closes it.
//
// Portable code reaches the same through user_read_access_begin and
// user_read_access_end, with unsafe_get_user of 1- and 4-byte values (the
// host's header has the same names).
#pragma once

#include <orvek/arch/asm_extable.h>
#include <orvek/arch/user_window.h>
#include <orvek/arch/usercopy.h>
#include <orvek/uaccess.h>

// One word to or from a user address inside the window, or one byte read
// (unsafe_get_user of a 1-byte type); a fault goes to label. The core
// handles a word at an address that is not word-aligned itself. The value is
// named to the instruction as a memory operand, so the compiler can fold a
// constant offset into it; C++ code never reaches it.
#define ORVEK_USER_WORD(ptr) (*reinterpret_cast<::orvek::u32*>(reinterpret_cast<unsigned long>(ptr)))
#define ORVEK_USER_BYTE(ptr) (*reinterpret_cast<::orvek::u8*>(reinterpret_cast<unsigned long>(ptr)))

#define unsafe_put_user(x, ptr, label)                                              \
    do {                                                                            \
        static_assert(sizeof(*(ptr)) == 4);                                         \
        __asm__ goto("1: stw%X1 %0,%1\n" ORVEK_ASM_EX_TABLE("1b", "%l[" #label "]") \
                     :                                                              \
                     : "r"(::orvek::u32(x)), "m"(ORVEK_USER_WORD(ptr))              \
                     : "memory"                                                     \
                     : label);                                                      \
    } while (0)

#define unsafe_get_user(x, ptr, label)                                                  \
    do {                                                                                \
        static_assert(sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 1);                      \
        ::orvek::u32 unsafe_word_;                                                      \
        if constexpr (sizeof(*(ptr)) == 4)                                              \
            __asm__ goto("1: lwz%X1 %0,%1\n" ORVEK_ASM_EX_TABLE("1b", "%l[" #label "]") \
                         : "=r"(unsafe_word_)                                           \
                         : "m"(ORVEK_USER_WORD(ptr))                                    \
                         : "memory"                                                     \
                         : label);                                                      \
        else                                                                            \
            __asm__ goto("1: lbz%X1 %0,%1\n" ORVEK_ASM_EX_TABLE("1b", "%l[" #label "]") \
                         : "=r"(unsafe_word_)                                           \
                         : "m"(ORVEK_USER_BYTE(ptr))                                    \
                         : "memory"                                                     \
                         : label);                                                      \
        (x) = unsafe_word_;                                                             \
    } while (0)

// n bytes inside the window through the board's copy routine.
#define unsafe_copy_to_user(to, from, n, label)                               \
    do {                                                                      \
        if (::orvek::__copy_tofrom_user(static_cast<void*>(to), (from), (n))) \
            goto label;                                                       \
    } while (0)

#define unsafe_copy_from_user(to, from, n, label)                                   \
    do {                                                                            \
        if (::orvek::__copy_tofrom_user((to), static_cast<const void*>(from), (n))) \
            goto label;                                                             \
    } while (0)

namespace orvek {

// The window of one operation that reads user memory: the range checked and
// the window opened once; false, with the window closed, for a range that is
// not user memory. user_read_access_end closes it, on the fault exit too.
[[nodiscard]] inline bool user_read_access_begin(const void __user* p, unsigned long n)
{
    return user_access_begin(p, n);
}

inline void user_read_access_end() { user_access_end(); }

}  // namespace orvek
