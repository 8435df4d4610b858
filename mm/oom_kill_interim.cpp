// TODO(interim): the out-of-memory handling of a user fault does nothing
// until the OOM killer exists; the faulting access is simply repeated.
#include <orvek/mm_types.h>

namespace orvek {

void pagefault_out_of_memory() {}

}  // namespace orvek
