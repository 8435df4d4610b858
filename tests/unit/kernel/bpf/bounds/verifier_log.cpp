// The verifier's print, caught for the tests.
#include <cstdarg>
#include <cstdio>

#include "verifier_env.h"

namespace bounds_test {

std::string& verifier_log()
{
    static std::string log;
    return log;
}

}  // namespace bounds_test

extern "C" void __wrap__ZN5orvek7verboseEPvPKcz(void*, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    bounds_test::verifier_log() += buf;
}
