// Port binding: the two levels of bind buckets and port choice.
//
// TODO(interim): not built yet: port binding (every port is in use). Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int inet_csk_get_port(struct sock* sk, unsigned short snum)
{
    return -EADDRINUSE;
}

void inet_put_port(struct sock* sk) {}

int __inet_inherit_port(const struct sock* sk, struct sock* child)
{
    return -ENOENT;
}

int inet_bhash2_update_saddr(struct sock* sk, void* saddr, int family)
{
    return -EOPNOTSUPP;
}

int inet_bhash2_reset_saddr(struct sock* sk)
{
    return -EOPNOTSUPP;
}

inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short snum, int l3mdev)
{
    return nullptr;
}

void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb) {}

bool inet_bind_bucket_match(const inet_bind_bucket* tb, const net* net, unsigned short port, int l3mdev)
{
    return false;
}

inet_bind2_bucket* inet_bind2_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short port, int l3mdev, const struct sock* sk)
{
    return nullptr;
}

void inet_bind2_bucket_destroy(kmem_cache* cachep, inet_bind2_bucket* tb) {}

inet_bind2_bucket* inet_bind2_bucket_find(const hlist_head* head, const net* net, unsigned short port, int l3mdev, const struct sock* sk)
{
    return nullptr;
}

void inet_bind_hash(struct sock* sk, inet_bind_bucket* tb, inet_bind2_bucket* tb2, unsigned short port) {}

}  // namespace orvek
