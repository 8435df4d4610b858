// Persistent-memory cache routines: this core needs no cache operation to
// make stores to such memory durable, so they are plain copies.
#include <orvek/compiler.h>
#include <orvek/mm.h>
#include <orvek/string.h>
#include <orvek/types.h>
#include <orvek/uaccess.h>

namespace orvek {

ORVEK_C_BEGIN
void arch_wb_cache_pmem(void*, size_t) {}
void arch_invalidate_pmem(void*, size_t) {}
void memcpy_flushcache(void* dest, const void* src, size_t size) { memcpy(dest, src, size); }

// The user copy with the kernel destination checked, inside the user-access
// window; returns the number of bytes not copied.
unsigned long __copy_from_user_flushcache(void* dest, const void __user* src, unsigned size)
{
    __check_object_size(dest, size, false);
    return raw_copy_from_user(dest, src, size);
}
ORVEK_C_END

}  // namespace orvek
