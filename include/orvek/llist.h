// Lock-less singly linked lists: any number of adders, including interrupt
// handlers, may push concurrently; one remover at a time may pop the first
// node, and anyone may take the whole list at once. There is no tail pointer;
// a taken chain is newest-first, and callers that need arrival order reverse
// it with llist_reverse_order.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/compiler.h>
#include <orvek/list.h>

namespace orvek {

struct llist_node {
    llist_node* next;
};
struct llist_head {
    llist_node* first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) ::orvek::llist_head name = {nullptr}

inline void init_llist_head(llist_head* list) { list->first = nullptr; }
inline bool llist_empty(const llist_head* head) { return READ_ONCE(head->first) == nullptr; }
inline llist_node* llist_next(llist_node* node) { return node->next; }

ORVEK_C_BEGIN
// Pushes the chain new_first..new_last (linked through `next`) at the front;
// returns true when the list was empty before.
bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head);
// Removes and returns the first node, or NULL. One remover at a time.
llist_node* llist_del_first(llist_head* head);
// Reverses a taken chain; returns its new first node (NULL for NULL).
llist_node* llist_reverse_order(llist_node* first);
ORVEK_C_END

inline bool llist_add(llist_node* node, llist_head* head) { return llist_add_batch(node, node, head); }

// Takes the whole list, newest first.
inline llist_node* llist_del_all(llist_head* head)
{
    static_assert(sizeof(llist_node*) == sizeof(int));
    return reinterpret_cast<llist_node*>(arch_xchg(reinterpret_cast<int*>(&head->first), 0));
}

// Range over the records of a taken chain (see intrusive_iterator).
inline llist_node* llist_step(llist_node* node) { return node->next; }
template <auto Member>
class llist_entries {
public:
    using iterator = intrusive_iterator<Member, llist_step>;
    explicit llist_entries(llist_node* first) : first_(first) {}
    iterator begin() const { return iterator(first_, nullptr); }
    iterator end() const { return iterator(nullptr, nullptr); }

private:
    llist_node* first_;
};

}  // namespace orvek

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
    for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
