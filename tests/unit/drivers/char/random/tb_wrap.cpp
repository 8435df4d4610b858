// The timebase read as the generator sees it: scripted values first.
#include "random_support.h"

extern "C" orvek::u64 __real__ZN5orvek6get_tbEv();

extern "C" orvek::u64 __wrap__ZN5orvek6get_tbEv()
{
    if (!random_test::scripted_tb.empty()) {
        unsigned long long v = random_test::scripted_tb.front();
        random_test::scripted_tb.pop_front();
        return v;
    }
    return __real__ZN5orvek6get_tbEv();
}
