// Stable bottom-up merge sort of a list_head list, in place.
//
// Sorted runs wait on a "pending" stack, singly linked through `next` and
// stacked through their first element's `prev`. A run is merged with the one
// below it when the bit pattern of the element count says so; this keeps
// every run a power of two long and merges at worst 2:1 unbalanced.
#include <orvek/export.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

namespace {

// Merges two NULL-terminated runs; `a` came first in the input, so it wins
// ties and equal elements keep their order.
list_head* merge(void* priv, list_cmp_func_t cmp, list_head* a, list_head* b)
{
    list_head* head = nullptr;
    list_head** tail = &head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge, which also rebuilds the `prev` links and the circle.
void merge_final(void* priv, list_cmp_func_t cmp, list_head* head, list_head* a, list_head* b)
{
    list_head* tail = head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // Copy the rest. A comparison of an element with itself every 256
    // elements lets a callback that yields the processor do so on long,
    // already sorted input.
    u8 count = 0;
    tail->next = b;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);

    tail->next = head;
    head->prev = tail;
}

}  // namespace

void list_sort(void* priv, list_head* head, list_cmp_func_t cmp)
{
    list_head* list = head->next;
    if (list == head->prev)
        return;

    list_head* pending = nullptr;
    size_t count = 0;
    head->prev->next = nullptr;

    do {
        // One step down the stack for every trailing 1 bit of the count.
        size_t bits;
        list_head** tail = &pending;
        for (bits = count; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (likely(bits)) {
            list_head* a = *tail;
            list_head* b = a->prev;
            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }
        // Push the element as a run of length 1.
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        ++count;
    } while (list);

    // Merge the pending runs from the top down, the oldest last.
    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head* next = pending->prev;
        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}

EXPORT_SYMBOL(list_sort);

}  // namespace orvek
