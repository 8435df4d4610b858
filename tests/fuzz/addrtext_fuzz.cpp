// The IPv4 and IPv6 text parsers on random text against the C library's
// inet_pton: what the C library reads, the parsers read to the same bytes;
// what only the parsers read must be one of their listed differences, so
// the C library reads its rewritten form to the same bytes. The end pointer
// stays inside the text, and a failure leaves the output untouched.
//
// Input: a family byte (bit 0: IPv6), then the text.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <orvek/inet.h>

#include "fuzz_support.h"
#include "support/addr_text_forms.h"

namespace {

int libc_parse(int family, const std::string& text, unsigned char* out)
{
    return inet_pton(family == 4 ? AF_INET : AF_INET6, text.c_str(), out);
}

}  // namespace

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 80)
        return -1;
    int family = (data[0] & 1) ? 6 : 4;
    auto str = fuzz::exact_str(data + 1, size - 1);
    const char* s = str.get();
    size_t n = strlen(s);
    size_t width = family == 4 ? 4 : 16;

    unsigned char ours[16], theirs[16];
    std::memset(ours, 0xa5, sizeof ours);
    const char* end = nullptr;
    int ok = family == 4 ? orvek::in4_pton(s, -1, ours, 0, &end) : orvek::in6_pton(s, -1, ours, 0, &end);
    if (end < s || end > s + n)
        __builtin_trap();
    if (!ok) {
        for (unsigned char c : ours)
            if (c != 0xa5)
                __builtin_trap();
    }
    std::string text(s);
    if (libc_parse(family, text, theirs) == 1) {
        if (!ok || std::memcmp(ours, theirs, width) != 0)
            __builtin_trap();
    } else if (ok) {
        std::string form = testsupport::reference_form(family, text);
        if (libc_parse(family, form, theirs) != 1 || std::memcmp(ours, theirs, width) != 0)
            __builtin_trap();
    }
    return 0;
}
