// TODO(interim): string copies in kmalloc memory. Without the image's
// read-only data bounds kstrdup_const always copies; the memory-management
// utilities replace this file.
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

char* kstrdup(const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    auto* copy = static_cast<char*>(kmalloc(len, gfp));
    if (copy)
        memcpy(copy, s, len);
    return copy;
}

const char* kstrdup_const(const char* s, gfp_t gfp) { return kstrdup(s, gfp); }

void kfree_const(const void* p) { kfree(p); }

}  // namespace orvek
