// Signal numbers of the system's user interface (the ones the kernel raises
// before the signal layer itself exists).
//
// The host C library defines macros of the same names; they are hidden while
// the constants are declared and restored afterwards, as in <orvek/errno.h>.
// The host's numbers equal these.
#pragma once

namespace orvek {
#pragma push_macro("SIGILL")
#undef SIGILL
#pragma push_macro("SIGTRAP")
#undef SIGTRAP
#pragma push_macro("SIGBUS")
#undef SIGBUS
#pragma push_macro("SIGFPE")
#undef SIGFPE
#pragma push_macro("SIGKILL")
#undef SIGKILL
#pragma push_macro("SIGSEGV")
#undef SIGSEGV

constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGSEGV = 11;

#pragma pop_macro("SIGSEGV")
#pragma pop_macro("SIGKILL")
#pragma pop_macro("SIGFPE")
#pragma pop_macro("SIGBUS")
#pragma pop_macro("SIGTRAP")
#pragma pop_macro("SIGILL")
}  // namespace orvek
