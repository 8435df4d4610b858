// The list changes that lock-free RCU readers may watch: a writer (holding
// the owner's lock) publishes each new link with a release store, and a
// removed entry keeps its forward pointer so a reader standing on it can go
// on; it is freed only after a grace period.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>

namespace orvek {

// Publishes the next pointer: the store readers may see first.
template <typename T>
inline void list_publish(T*& link, T* node)
{
    smp_store_release(&link, node);
}

inline void __list_add_rcu(list_head* new_, list_head* prev, list_head* next)
{
    if (!__list_add_valid(new_, prev, next))
        return;
    new_->next = next;
    new_->prev = prev;
    list_publish(prev->next, new_);
    next->prev = new_;
}

inline void list_add_rcu(list_head* new_, list_head* head) { __list_add_rcu(new_, head, head->next); }
inline void list_add_tail_rcu(list_head* new_, list_head* head) { __list_add_rcu(new_, head->prev, head); }

// Unlinks `entry`; readers on it still reach the rest of the list. Only
// `prev` is poisoned.
inline void list_del_rcu(list_head* entry)
{
    __list_del_entry(entry);
    entry->prev = list_poison2<list_head>();
}

inline void list_replace_rcu(list_head* old, list_head* new_)
{
    new_->next = old->next;
    new_->prev = old->prev;
    list_publish(new_->prev->next, new_);
    new_->next->prev = new_;
    old->prev = list_poison2<list_head>();
}

inline void hlist_add_head_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    n->next = first;
    WRITE_ONCE(n->pprev, &h->first);
    list_publish(h->first, n);
    if (first)
        WRITE_ONCE(first->pprev, &n->next);
}

inline void hlist_add_before_rcu(hlist_node* n, hlist_node* next)
{
    WRITE_ONCE(n->pprev, next->pprev);
    n->next = next;
    list_publish(*n->pprev, n);
    WRITE_ONCE(next->pprev, &n->next);
}

inline void hlist_add_behind_rcu(hlist_node* n, hlist_node* prev)
{
    n->next = prev->next;
    WRITE_ONCE(n->pprev, &prev->next);
    list_publish(prev->next, n);
    if (n->next)
        WRITE_ONCE(n->next->pprev, &n->next);
}

// Appends `n` at the end of the chain (the writers are serialised).
inline void hlist_add_tail_rcu(hlist_node* n, hlist_head* h)
{
    hlist_node* last = nullptr;
    for (hlist_node* i = h->first; i; i = i->next)
        last = i;
    if (last)
        hlist_add_behind_rcu(n, last);
    else
        hlist_add_head_rcu(n, h);
}

// Unlinks `n`; readers on it still reach the rest of the chain.
inline void hlist_del_rcu(hlist_node* n)
{
    __hlist_del(n);
    WRITE_ONCE(n->pprev, list_poison2<hlist_node*>());
}

inline void hlist_del_init_rcu(hlist_node* n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        WRITE_ONCE(n->pprev, nullptr);
    }
}

inline void hlist_replace_rcu(hlist_node* old, hlist_node* new_)
{
    hlist_node* next = old->next;
    new_->next = next;
    WRITE_ONCE(new_->pprev, old->pprev);
    list_publish(*new_->pprev, new_);
    if (next)
        WRITE_ONCE(new_->next->pprev, &new_->next);
    WRITE_ONCE(old->pprev, list_poison2<hlist_node*>());
}

}  // namespace orvek

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)
#define list_for_each_entry_rcu(pos, head, member)                                   \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);               \
         &pos->member != (head); pos = list_entry_rcu(pos->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_rcu(pos, head, member)                                                     \
    for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); pos;             \
         pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))
