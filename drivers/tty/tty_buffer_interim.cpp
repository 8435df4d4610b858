// TODO(interim): no flip-buffer work is ever queued before the flip buffers
// exist, so there is none to cancel.
#include <orvek/tty_flip.h>

namespace orvek {

bool tty_buffer_cancel_work(tty_port*) { return false; }

}  // namespace orvek
