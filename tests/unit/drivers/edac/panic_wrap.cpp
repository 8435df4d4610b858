// The link-time wrap of panic: a test that expects one gets its text and
// control back; any other panic stops the program as before.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "edac_support.h"

extern "C" [[noreturn]] void __real__ZN5orvek5panicEPKcz(const char* fmt, ...);

extern "C" [[noreturn]] void __wrap__ZN5orvek5panicEPKcz(const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (edac_test::panic_jump) {
        edac_test::panic_text = text;
        std::jmp_buf* jump = edac_test::panic_jump;
        edac_test::panic_jump = nullptr;
        std::longjmp(*jump, 1);
    }
    std::fprintf(stderr, "panic: %s\n", text);
    std::abort();
}
