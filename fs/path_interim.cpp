// TODO(interim): path texts over the dentry records, without mount points,
// until the VFS exists.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/string.h>

namespace orvek {

char* d_path(const path* p, char* buf, int buflen)
{
    if (buflen < 1)
        return ERR_PTR<char>(-ENAMETOOLONG);
    char* start = buf + buflen;
    *--start = '\0';
    bool any = false;
    for (const dentry* d = p->dentry; d && d->d_parent != d; d = d->d_parent) {
        const char* name = reinterpret_cast<const char*>(d->d_name.name);
        size_t len = strlen(name);
        if (size_t(start - buf) < len + 1)
            return ERR_PTR<char>(-ENAMETOOLONG);
        start -= len;
        memcpy(start, name, len);
        *--start = '/';
        any = true;
    }
    if (!any) {
        if (start == buf)
            return ERR_PTR<char>(-ENAMETOOLONG);
        *--start = '/';
    }
    return start;
}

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
