// TODO(interim): the kernel's initial address space, until the memory-mapping
// layer defines it; the architecture points its page directory at the
// kernel's own.
#include <orvek/bug.h>
#include <orvek/mm_types.h>

namespace orvek {

mm_struct init_mm = {.mm_count = {1}, .mm_users = {1}, .pgd = nullptr, .context = {MMU_NO_CONTEXT, 0}, .cpu_mask = 0};

// Nothing allocates address-space records yet, so none is freed: the
// memory-mapping layer releases the mappings, the page directory and the
// record here.
void __mmdrop(mm_struct* mm) { WARN_ON_ONCE(mm == &init_mm); }

}  // namespace orvek
