// Persistent-memory cache routines: this core needs no cache operation to
// make stores to such memory durable, so they are plain copies.
#include <orvek/compiler.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// The user-copy primitive and the object-size check of the memory code.
[[gnu::weak]] unsigned long __copy_tofrom_user(void* to, const void* from, unsigned long size);
[[gnu::weak]] void __check_object_size(const void* ptr, unsigned long n, bool to_user);

void arch_wb_cache_pmem(void*, size_t) {}
void arch_invalidate_pmem(void*, size_t) {}
void memcpy_flushcache(void* dest, const void* src, size_t size) { memcpy(dest, src, size); }

// Returns the number of bytes not copied.
unsigned long __copy_from_user_flushcache(void* dest, const void* src, unsigned size)
{
    if (__check_object_size)
        __check_object_size(dest, size, false);
    // TODO(interim): the user-access window opens and closes around the copy
    // once the user-access code exists; without the copy primitive nothing
    // is copied.
    if (!__copy_tofrom_user)
        return size;
    return __copy_tofrom_user(dest, src, size);
}
ORVEK_C_END

}  // namespace orvek
