// The keys' wall clock, in virtual time.
#include "keys_support.h"

extern "C" orvek::time64_t __wrap__ZN5orvek22ktime_get_real_secondsEv() { return keys_test::now(); }
