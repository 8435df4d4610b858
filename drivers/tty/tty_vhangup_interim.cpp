// TODO(interim): no terminal can be hung up before the TTY core exists; a
// controlling terminal is only the process's mark, so there is nothing to do.
#include <orvek/tty.h>

namespace orvek {

void tty_vhangup_self() {}

}  // namespace orvek
