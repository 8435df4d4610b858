// Signal numbers of the system's user interface: the legacy signals 1-31,
// whose numbers are those of the board's user ABI, and the real-time range
// 32-64.
//
// The host C library defines macros of the same names. They are hidden while
// the constants are declared and restored afterwards, as in <orvek/errno.h>;
// a kernel header that names these constants in its own declarations hides
// them the same way, with ORVEK_HIDE_SIGNAL_MACROS and
// <orvek/signum_undef.h> before them and ORVEK_RESTORE_SIGNAL_MACROS after. The host's numbers for 1-31 equal these.
#pragma once

#define ORVEK_HIDE_SIGNAL_MACROS \
    _Pragma("push_macro(\"SIGHUP\")") \
    _Pragma("push_macro(\"SIGINT\")") \
    _Pragma("push_macro(\"SIGQUIT\")") \
    _Pragma("push_macro(\"SIGILL\")") \
    _Pragma("push_macro(\"SIGTRAP\")") \
    _Pragma("push_macro(\"SIGABRT\")") \
    _Pragma("push_macro(\"SIGBUS\")") \
    _Pragma("push_macro(\"SIGFPE\")") \
    _Pragma("push_macro(\"SIGKILL\")") \
    _Pragma("push_macro(\"SIGUSR1\")") \
    _Pragma("push_macro(\"SIGSEGV\")") \
    _Pragma("push_macro(\"SIGUSR2\")") \
    _Pragma("push_macro(\"SIGPIPE\")") \
    _Pragma("push_macro(\"SIGALRM\")") \
    _Pragma("push_macro(\"SIGTERM\")") \
    _Pragma("push_macro(\"SIGSTKFLT\")") \
    _Pragma("push_macro(\"SIGCHLD\")") \
    _Pragma("push_macro(\"SIGCONT\")") \
    _Pragma("push_macro(\"SIGSTOP\")") \
    _Pragma("push_macro(\"SIGTSTP\")") \
    _Pragma("push_macro(\"SIGTTIN\")") \
    _Pragma("push_macro(\"SIGTTOU\")") \
    _Pragma("push_macro(\"SIGURG\")") \
    _Pragma("push_macro(\"SIGXCPU\")") \
    _Pragma("push_macro(\"SIGXFSZ\")") \
    _Pragma("push_macro(\"SIGVTALRM\")") \
    _Pragma("push_macro(\"SIGPROF\")") \
    _Pragma("push_macro(\"SIGWINCH\")") \
    _Pragma("push_macro(\"SIGIO\")") \
    _Pragma("push_macro(\"SIGPWR\")") \
    _Pragma("push_macro(\"SIGSYS\")") \
    _Pragma("push_macro(\"SIGRTMIN\")") \
    _Pragma("push_macro(\"SIGRTMAX\")") \
    _Pragma("push_macro(\"_NSIG\")")
#define ORVEK_RESTORE_SIGNAL_MACROS \
    _Pragma("pop_macro(\"_NSIG\")") \
    _Pragma("pop_macro(\"SIGRTMAX\")") \
    _Pragma("pop_macro(\"SIGRTMIN\")") \
    _Pragma("pop_macro(\"SIGSYS\")") \
    _Pragma("pop_macro(\"SIGPWR\")") \
    _Pragma("pop_macro(\"SIGIO\")") \
    _Pragma("pop_macro(\"SIGWINCH\")") \
    _Pragma("pop_macro(\"SIGPROF\")") \
    _Pragma("pop_macro(\"SIGVTALRM\")") \
    _Pragma("pop_macro(\"SIGXFSZ\")") \
    _Pragma("pop_macro(\"SIGXCPU\")") \
    _Pragma("pop_macro(\"SIGURG\")") \
    _Pragma("pop_macro(\"SIGTTOU\")") \
    _Pragma("pop_macro(\"SIGTTIN\")") \
    _Pragma("pop_macro(\"SIGTSTP\")") \
    _Pragma("pop_macro(\"SIGSTOP\")") \
    _Pragma("pop_macro(\"SIGCONT\")") \
    _Pragma("pop_macro(\"SIGCHLD\")") \
    _Pragma("pop_macro(\"SIGSTKFLT\")") \
    _Pragma("pop_macro(\"SIGTERM\")") \
    _Pragma("pop_macro(\"SIGALRM\")") \
    _Pragma("pop_macro(\"SIGPIPE\")") \
    _Pragma("pop_macro(\"SIGUSR2\")") \
    _Pragma("pop_macro(\"SIGSEGV\")") \
    _Pragma("pop_macro(\"SIGUSR1\")") \
    _Pragma("pop_macro(\"SIGKILL\")") \
    _Pragma("pop_macro(\"SIGFPE\")") \
    _Pragma("pop_macro(\"SIGBUS\")") \
    _Pragma("pop_macro(\"SIGABRT\")") \
    _Pragma("pop_macro(\"SIGTRAP\")") \
    _Pragma("pop_macro(\"SIGILL\")") \
    _Pragma("pop_macro(\"SIGQUIT\")") \
    _Pragma("pop_macro(\"SIGINT\")") \
    _Pragma("pop_macro(\"SIGHUP\")")

ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGUSR1 = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGUSR2 = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGSTKFLT = 16;
constexpr int SIGCHLD = 17;
constexpr int SIGCONT = 18;
constexpr int SIGSTOP = 19;
constexpr int SIGTSTP = 20;
constexpr int SIGTTIN = 21;
constexpr int SIGTTOU = 22;
constexpr int SIGURG = 23;
constexpr int SIGXCPU = 24;
constexpr int SIGXFSZ = 25;
constexpr int SIGVTALRM = 26;
constexpr int SIGPROF = 27;
constexpr int SIGWINCH = 28;
constexpr int SIGIO = 29;
constexpr int SIGPWR = 30;
constexpr int SIGSYS = 31;
constexpr int SIGRTMIN = 32;
constexpr int SIGRTMAX = 64;
constexpr int _NSIG = 64;

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS
