// Where the POSIX timer tests keep their system call arguments in the
// user memory of posix_support.h, and a millisecond in nanoseconds.
#pragma once

#include "posix_support.h"

namespace posix_timer_args {

inline constexpr unsigned long EVENT = posix_test::UBASE;
inline constexpr unsigned long TIMER_ID = posix_test::UBASE + 64;
inline constexpr unsigned long TIMESPEC = posix_test::UBASE + 256;
inline constexpr orvek::s64 MS = orvek::NSEC_PER_MSEC;

}  // namespace posix_timer_args
