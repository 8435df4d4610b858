// Hash chains that end in a nulls marker instead of null: an odd value,
// (index << 1) | 1, that names the chain a walk ended in. A lockless reader
// whose entry moved to another chain while it walked ends in that chain's
// marker and knows to start again. The chains use the plain hlist records;
// only the end of a chain differs.
//
// Writers serialise among themselves (bottom halves disabled on this
// single-CPU build) and publish with the RCU forms below; readers walk
// under RCU and stop at any odd value.
#pragma once

#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

inline hlist_node* hlist_nulls_marker(u32 value)
{
    return reinterpret_cast<hlist_node*>((static_cast<unsigned long>(value) << 1) | 1ul);
}
inline bool is_a_nulls(const hlist_node* n) { return reinterpret_cast<unsigned long>(n) & 1ul; }
inline u32 get_nulls_value(const hlist_node* n) { return u32(reinterpret_cast<unsigned long>(n) >> 1); }

// An empty chain that ends in the marker of value.
inline void INIT_HLIST_NULLS_HEAD(hlist_head* h, u32 value) { h->first = hlist_nulls_marker(value); }
inline bool hlist_nulls_empty(const hlist_head* h) { return is_a_nulls(READ_ONCE(h->first)); }
inline bool hlist_nulls_unhashed(const hlist_node* n) { return !n->pprev; }

inline void hlist_nulls_add_head_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    n->next = first;
    WRITE_ONCE(n->pprev, &h->first);
    rcu_assign_pointer(h->first, n);
    if (!is_a_nulls(first))
        WRITE_ONCE(first->pprev, &n->next);
}

inline void hlist_nulls_add_tail_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node** pprev = &h->first;
    while (!is_a_nulls(*pprev))
        pprev = &(*pprev)->next;
    n->next = *pprev;
    WRITE_ONCE(n->pprev, pprev);
    rcu_assign_pointer(*pprev, n);
}

// Unlinks n; its next stays, so a reader standing on n walks on. n reads
// as unhashed afterwards.
inline void hlist_nulls_del_init_rcu(hlist_node* n)
{
    if (hlist_nulls_unhashed(n))
        return;
    hlist_node* next = n->next;
    WRITE_ONCE(*n->pprev, next);
    if (!is_a_nulls(next))
        WRITE_ONCE(next->pprev, n->pprev);
    WRITE_ONCE(n->pprev, nullptr);
}

// The nodes of a nulls chain; the walk ends at the marker, which *end
// receives.
#define hlist_nulls_for_each(pos, head) \
    for (pos = rcu_dereference((head)->first); !::orvek::is_a_nulls(pos); pos = rcu_dereference(pos->next))

}  // namespace orvek
