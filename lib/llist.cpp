// Lock-less list operations on the reservation-pair compare-and-swap, safe
// against interrupt handlers that use the same list.
#include <orvek/arch/atomic.h>
#include <orvek/export.h>
#include <orvek/llist.h>

namespace orvek {

namespace {

// Compare-and-swap of a node pointer: returns the value found.
inline llist_node* cmpxchg_node(llist_node** p, llist_node* old, llist_node* new_)
{
    // The swap works on an int, so a pointer must fit in one exactly.
    static_assert(sizeof(llist_node*) == sizeof(int));
    return reinterpret_cast<llist_node*>(arch_atomic_cmpxchg(
        reinterpret_cast<int*>(p), static_cast<int>(reinterpret_cast<uintptr_t>(old)),
        static_cast<int>(reinterpret_cast<uintptr_t>(new_))));
}

}  // namespace

bool llist_add_batch(llist_node* new_first, llist_node* new_last, llist_head* head)
{
    llist_node* first = READ_ONCE(head->first);
    for (;;) {
        // Set again on every attempt, before the swap publishes the batch, so that new_last leads
        // to the head the swap expects.
        new_last->next = first;
        llist_node* found = cmpxchg_node(&head->first, first, new_first);
        // True tells the caller that the list was empty before this batch.
        if (found == first)
            return first == nullptr;
        first = found;
    }
}

llist_node* llist_del_first(llist_head* head)
{
    llist_node* entry = READ_ONCE(head->first);
    for (;;) {
        if (!entry)
            return nullptr;
        // The swap takes effect only if entry is still first; otherwise the loop retries with the
        // node found, or returns null if the list has emptied.
        llist_node* found = cmpxchg_node(&head->first, entry, READ_ONCE(entry->next));
        if (found == entry)
            return entry;
        entry = found;
    }
}

// Adding pushes at the front, so a chain runs newest first; this turns it oldest first. It relinks
// with plain writes, so the chain must already be detached and private to the caller.
llist_node* llist_reverse_order(llist_node* first)
{
    llist_node* reversed = nullptr;
    while (first) {
        llist_node* next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    return reversed;
}

EXPORT_SYMBOL(llist_add_batch);
EXPORT_SYMBOL(llist_del_first);
EXPORT_SYMBOL(llist_reverse_order);

}  // namespace orvek
