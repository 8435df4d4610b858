// TCP start-up: the global hash tables, memory limits and Reno.
//
// TODO(interim): not built yet: start-up and the sizing of the global tables
// and limits (the global hash record stays empty). Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_init() {}

// The global hash record; empty until start-up sizes its tables.
constinit inet_hashinfo tcp_hashinfo = {};

}  // namespace orvek
