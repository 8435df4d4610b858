// The user-access window of board code built for the host: the same range
// check and window as on the board, with each access made by the host's
// copy routines over the simulated user memory, a failed one going to the
// caller's error label.
#pragma once

#include <orvek/arch/user_window.h>
#include <orvek/types.h>
#include <orvek/uaccess.h>

#define unsafe_put_user(x, ptr, label)                          \
    do {                                                        \
        static_assert(sizeof(*(ptr)) == 4);                     \
        ::orvek::u32 unsafe_word_ = ::orvek::u32(x);            \
        if (::orvek::raw_copy_to_user((ptr), &unsafe_word_, 4)) \
            goto label;                                         \
    } while (0)

#define unsafe_get_user(x, ptr, label)                            \
    do {                                                          \
        static_assert(sizeof(*(ptr)) == 4);                       \
        ::orvek::u32 unsafe_word_;                                \
        if (::orvek::raw_copy_from_user(&unsafe_word_, (ptr), 4)) \
            goto label;                                           \
        (x) = unsafe_word_;                                       \
    } while (0)

#define unsafe_copy_to_user(to, from, n, label)           \
    do {                                                  \
        if (::orvek::raw_copy_to_user((to), (from), (n))) \
            goto label;                                   \
    } while (0)

#define unsafe_copy_from_user(to, from, n, label)           \
    do {                                                    \
        if (::orvek::raw_copy_from_user((to), (from), (n))) \
            goto label;                                     \
    } while (0)
