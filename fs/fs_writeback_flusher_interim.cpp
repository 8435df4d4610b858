// TODO(interim): waking the flusher threads, until inode writeback exists:
// there is no flusher to wake.
#include <orvek/writeback.h>

namespace orvek {

void wakeup_flusher_threads(wb_reason) {}

}  // namespace orvek
