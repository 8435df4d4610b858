// The connection hash tables: hashing, insertion, lookup and release.
//
// TODO(interim): not built yet: the connection hash tables and their lookups
// (nothing is ever found). Each function below fails safe: it reports
// -EOPNOTSUPP (or the error its callers expect), drops the buffer it was
// given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

u32 inet_ehashfn(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport)
{
    return 0;
}

struct sock* __inet_lookup_established(const net* net, inet_hashinfo* hashinfo, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif, int sdif)
{
    return nullptr;
}

struct sock* __inet_lookup_listener(const net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif, int sdif)
{
    return nullptr;
}

bool inet_ehash_insert(struct sock* sk, struct sock* osk, bool* found_dup_sk)
{
    return false;
}

bool inet_ehash_nolisten(struct sock* sk, struct sock* osk, bool* found_dup_sk)
{
    return false;
}

int __inet_hash(struct sock* sk, struct sock* osk)
{
    return -EOPNOTSUPP;
}

int inet_hash(struct sock* sk)
{
    return -EOPNOTSUPP;
}

void inet_unhash(struct sock* sk) {}

void sock_gen_put(struct sock* sk) {}

void sock_edemux(sk_buff* skb) {}

void inet_hashinfo2_init(inet_hashinfo* h, const char* name, unsigned long numentries, int scale, unsigned long low_limit, unsigned long high_limit) {}

int inet_hashinfo2_init_mod(inet_hashinfo* h)
{
    return -EOPNOTSUPP;
}

// One CPU: the chains need no locks of their own.
int inet_ehash_locks_alloc(inet_hashinfo* hashinfo)
{
    hashinfo->ehash_locks_mask = 0;
    return 0;
}

inet_hashinfo* inet_pernet_hashinfo_alloc(inet_hashinfo* hashinfo, unsigned int ehash_entries)
{
    return nullptr;
}

void inet_pernet_hashinfo_free(inet_hashinfo* hashinfo) {}

}  // namespace orvek
