// TODO(interim): syncing a mapping's associated buffers, until buffer heads
// bring buffer I/O: no mapping has any buffers tied to it, so there is
// nothing to write.
#include <orvek/buffer_head.h>

namespace orvek {

int sync_mapping_buffers(address_space*) { return 0; }

}  // namespace orvek
