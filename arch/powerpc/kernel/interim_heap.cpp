// TODO(interim): the start-up heap behind the interim allocator, a static
// area handed out front to back and never given back, until the boot-time
// allocator and the page allocator exist.
#include <orvek/kernel.h>
#include <orvek/types.h>

namespace orvek {

namespace {

constexpr size_t HEAP_SIZE = 256 * 1024;
alignas(64) unsigned char heap[HEAP_SIZE];
size_t heap_used;

}  // namespace

ORVEK_C_BEGIN
void* arch_interim_heap_alloc(size_t size, size_t align);
void arch_interim_heap_free(void* block);
ORVEK_C_END

void* arch_interim_heap_alloc(size_t size, size_t align)
{
    if (align < sizeof(void*))
        align = sizeof(void*);
    // Align the address, not the offset: the area itself is only 64-byte
    // aligned, and callers such as the maple tree need larger alignments.
    uintptr_t base = reinterpret_cast<uintptr_t>(heap);
    size_t start = ALIGN(base + heap_used, align) - base;
    if (start > HEAP_SIZE || size > HEAP_SIZE - start)
        return nullptr;
    heap_used = start + size;
    return heap + start;
}

void arch_interim_heap_free(void*) {}

}  // namespace orvek
