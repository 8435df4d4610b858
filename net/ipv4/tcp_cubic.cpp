// CUBIC congestion control.
//
// TODO(interim): not built yet: CUBIC; nothing registers it.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

}  // namespace orvek
