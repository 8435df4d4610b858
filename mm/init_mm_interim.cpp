// TODO(interim): the kernel's initial address space, until the memory-mapping
// layer defines it; the architecture points its page directory at the
// kernel's own.
#include <orvek/mm_types.h>

namespace orvek {

mm_struct init_mm = {.mm_users = {1}, .pgd = nullptr, .context = {MMU_NO_CONTEXT, 0}, .cpu_mask = 0};

}  // namespace orvek
