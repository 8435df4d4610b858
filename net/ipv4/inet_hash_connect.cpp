// Connect-time port selection.
//
// TODO(interim): not built yet: connect-time port selection. Each function
// below fails safe: it reports -EOPNOTSUPP (or the error its callers expect),
// drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk)
{
    return -EADDRNOTAVAIL;
}

int __inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk, u64 port_offset, inet_hash_check_t* check_established)
{
    return -EADDRNOTAVAIL;
}

int __inet_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport, inet_timewait_sock** twp)
{
    return -EADDRNOTAVAIL;
}

}  // namespace orvek
