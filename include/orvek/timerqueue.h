// Timer queues: a red-black tree ordered by a 64-bit expiry time that also
// remembers its earliest node. Owners serialise changes with their own lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rbtree.h>
#include <orvek/types.h>

namespace orvek {

struct timerqueue_node {
    rb_node node;
    s64 expires;  // nanoseconds
};

struct timerqueue_head {
    rb_root_leftmost rb_root;
};

ORVEK_C_BEGIN
// Queues `node` by its expiry, after nodes with the same time; returns true
// when it became the earliest. A node that is already queued is reported
// once and not added again (false).
bool timerqueue_add(timerqueue_head* head, timerqueue_node* node);
// Removes `node`; returns true while the queue still holds nodes. A node
// that is not queued is reported once and left alone.
bool timerqueue_del(timerqueue_head* head, timerqueue_node* node);
// The next node in expiry order; NULL after the last or for NULL.
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);
ORVEK_C_END

inline void timerqueue_init_head(timerqueue_head* head) { head->rb_root = RB_ROOT_CACHED; }
inline void timerqueue_init(timerqueue_node* node) { RB_CLEAR_NODE(&node->node); }
inline bool timerqueue_node_queued(const timerqueue_node* node) { return !RB_EMPTY_NODE(&node->node); }
inline s64 timerqueue_node_expires(const timerqueue_node* node) { return node->expires; }

// The earliest node, or NULL for an empty queue.
inline timerqueue_node* timerqueue_getnext(timerqueue_head* head)
{
    rb_node* leftmost = rb_first_cached(&head->rb_root);
    return leftmost ? container_of(leftmost, timerqueue_node, node) : nullptr;
}

}  // namespace orvek
