// The module requests socket creation makes, recorded instead of run (the
// allocation wraps come with lib/fault_inject.h in the creation tests).
#include <cstdarg>
#include <cstdio>

#include "sock_fixture.h"

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    socktest::module_requests().push_back(name);
    return -2;
}
