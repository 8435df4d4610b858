// TODO(interim): escaping path text for listings, until the sequential-file
// code brings it.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/string.h>

namespace orvek {

char* mangle_path(char* s, const char* p, const char* esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = char('0' + ((c & 0300) >> 6));
            *s++ = char('0' + ((c & 070) >> 3));
            *s++ = char('0' + (c & 07));
        }
    }
    return nullptr;
}

}  // namespace orvek
