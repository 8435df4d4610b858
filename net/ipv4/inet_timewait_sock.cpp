// TIME_WAIT minisockets.
//
// TODO(interim): not built yet: TIME_WAIT minisockets (none is ever made).
// Each function below fails safe: it reports -EOPNOTSUPP (or the error its
// callers expect), drops the buffer it was given, finds nothing or does
// nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

inet_timewait_sock* inet_twsk_alloc(const struct sock* sk, inet_timewait_death_row* dr, int state)
{
    return nullptr;
}

void inet_twsk_hashdance(inet_timewait_sock* tw, struct sock* sk, inet_hashinfo* hashinfo) {}

void __inet_twsk_schedule(inet_timewait_sock* tw, int timeo, bool rearm) {}

void inet_twsk_deschedule_put(inet_timewait_sock* tw) {}

void inet_twsk_put(inet_timewait_sock* tw) {}

void inet_twsk_free(inet_timewait_sock* tw) {}

void inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* hashinfo) {}

void inet_twsk_purge(inet_hashinfo* hashinfo) {}

}  // namespace orvek
