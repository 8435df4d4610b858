// FIB6 tables, walkers, cleaning and garbage collection.
//
// TODO(interim): not built yet; until it is, no table exists and walks, cleaning and GC do nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

void (*__fib6_flush_trees)(struct net* net) = nullptr;

fib6_table* fib6_get_table(struct net* net, u32 id)
{
    return nullptr;
}

fib6_table* fib6_new_table(struct net* net, u32 id)
{
    return nullptr;
}

void fib6_walker_link(struct net* net, fib6_walker* w) {}

void fib6_walker_unlink(struct net* net, fib6_walker* w) {}

int fib6_walk_continue(fib6_walker* w)
{
    return 0;
}

void fib6_clean_all(struct net* net, int (*func)(fib6_info*, void*), void* arg) {}

void fib6_clean_all_skip_notify(struct net* net, int (*func)(fib6_info*, void*), void* arg) {}

void fib6_flush_trees(struct net* net) {}

void fib6_run_gc(unsigned long expires, struct net* net, bool force) {}

void fib6_gc_timer_cb(timer* t) {}

void fib6_force_start_gc(struct net* net) {}

void fib6_age_exceptions(fib6_info* rt, fib6_gc_args* gc_args, unsigned long now) {}

unsigned int fib6_tables_seq_read(struct net* net)
{
    return 0;
}

int fib6_init()
{
    return -EAFNOSUPPORT;
}

void fib6_gc_cleanup() {}

}  // namespace orvek
