// Parsing of six-byte hardware addresses written as "xx:xx:xx:xx:xx:xx".
#include <orvek/ctype.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

int hex_nibble(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    return isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
}

}  // namespace

bool mac_pton(const char* s, u8* mac)
{
    constexpr size_t text_len = 3 * 6 - 1;
    // The whole form must be there; strnlen never reads past the terminator.
    if (strnlen(s, text_len) < text_len)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != 5 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < 6; ++i)
        mac[i] = u8(hex_nibble(s[i * 3]) << 4 | hex_nibble(s[i * 3 + 1]));
    return true;
}

}  // namespace orvek
