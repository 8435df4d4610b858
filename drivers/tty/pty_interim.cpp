// TODO(interim): no pseudo-terminal master exists before the pseudo-terminal
// driver, so no file can open a peer.
#include <orvek/errno.h>
#include <orvek/tty.h>

namespace orvek {

int ptm_open_peer(file*, tty_struct*, int) { return -EIO; }

}  // namespace orvek
