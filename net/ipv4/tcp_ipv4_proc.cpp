// /proc/net/tcp.
//
// TODO(interim): not built yet: /proc/net/tcp. Each function below fails safe:
// it reports -EOPNOTSUPP (or the error its callers expect), drops the buffer
// it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void* tcp_seq_start(seq_file* seq, loff_t* pos)
{
    return nullptr;
}

void* tcp_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    return nullptr;
}

void tcp_seq_stop(seq_file* seq, void* v) {}

int tcp4_seq_show(seq_file* seq, void* v)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
