// Zerocopy receive: the socket's mmap and TCP_ZEROCOPY_RECEIVE.
//
// TODO(interim): not built yet: zerocopy receive. Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_mmap(file* f, socket* sock, vm_area_struct* vma)
{
    return -EOPNOTSUPP;
}

int tcp_zerocopy_receive(struct sock* sk, struct tcp_zerocopy_receive* zc, scm_timestamping_internal* tss)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
