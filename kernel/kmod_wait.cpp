// The waiting form of a module request. In a file of its own: tests of the
// code that asks for modules give their own in its place.
#include <orvek/kmod.h>

namespace orvek {

int request_module(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = __vrequest_module(true, fmt, args);
    va_end(args);
    return ret;
}

}  // namespace orvek
