// Binary search over a sorted array.
#include <orvek/bsearch.h>

namespace orvek {

// Halves the range around a pivot until cmp returns 0; of several equal elements, whichever is
// probed first is returned.
void* bsearch(const void* key, const void* base, size_t num, size_t size, cmp_func_t cmp)
{
    const char* b = static_cast<const char*>(base);
    while (num > 0) {
        const char* pivot = b + (num >> 1) * size;
        int result = cmp(key, pivot);
        if (result == 0)
            return const_cast<char*>(pivot);
        if (result > 0) {
            b = pivot + size;
            // Leaves out the pivot: 4 elements become 1, not 2.
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}

}  // namespace orvek
