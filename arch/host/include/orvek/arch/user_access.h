// The user-access window of the simulated board: the board's names, with
// each access made by the host's copy routines over the simulated user
// memory, a failed one going to the caller's error label. The host has no
// PID to load; the window is kept as state (open or not, and how often it
// was opened) so that tests see where the board would open and close it.
// Board code built for the host takes the board's own user_access_begin and
// user_access_end from <orvek/arch/user_window.h>.
#pragma once

#include <orvek/types.h>
#include <orvek/uaccess.h>

namespace orvek {

// The window's state (arch/host/kernel/user.cpp): each copy primitive
// called while it is closed opens and closes it for its own duration.
void host_user_window_open();
void host_user_window_close();

// The window of one operation that reads user memory: the range checked and
// the window opened once; false, with the window closed, for a range that is
// not user memory. user_read_access_end closes it, on the fault exit too.
[[nodiscard]] inline bool user_read_access_begin(const void __user* p, unsigned long n)
{
    if (!access_ok(p, n))
        return false;
    host_user_window_open();
    return true;
}

inline void user_read_access_end() { host_user_window_close(); }

}  // namespace orvek

#define unsafe_put_user(x, ptr, label)                          \
    do {                                                        \
        static_assert(sizeof(*(ptr)) == 4);                     \
        ::orvek::u32 unsafe_word_ = ::orvek::u32(x);            \
        if (::orvek::raw_copy_to_user((ptr), &unsafe_word_, 4)) \
            goto label;                                         \
    } while (0)

// A 4-byte value in the host's byte order, as a load of the word would give
// it; a 1-byte value as it is.
#define unsafe_get_user(x, ptr, label)                                                     \
    do {                                                                                   \
        static_assert(sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 1);                         \
        ::orvek::u32 unsafe_word_ = 0;                                                     \
        ::orvek::u8 unsafe_byte_ = 0;                                                      \
        void* unsafe_to_ = sizeof(*(ptr)) == 4 ? static_cast<void*>(&unsafe_word_) : &unsafe_byte_; \
        if (::orvek::raw_copy_from_user(unsafe_to_, (ptr), sizeof(*(ptr))))               \
            goto label;                                                                    \
        (x) = sizeof(*(ptr)) == 4 ? unsafe_word_ : unsafe_byte_;                           \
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
