// Module requests are recorded, not run: the tests see which names a
// lookup would load.
#include <cstdarg>
#include <cstdio>

#include "cong_fixture.h"

namespace congtest {

std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}

}  // namespace congtest

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    congtest::module_requests().push_back(name);
    return -ENOENT;
}
