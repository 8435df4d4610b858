// Timer queue insertion and removal over the cached-leftmost red-black tree.
#include <orvek/bug.h>
#include <orvek/timerqueue.h>

namespace orvek {

namespace {

inline timerqueue_node* timer_of(rb_node* n) { return owner_of<&timerqueue_node::node>(n); }

}  // namespace

bool timerqueue_add(timerqueue_head* head, timerqueue_node* node)
{
    if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
        return false;  // already queued: linking it twice would corrupt the tree

    return rb_add_cached(&node->node, &head->rb_root,
                         [](rb_node* a, rb_node* b) { return timer_of(a)->expires < timer_of(b)->expires; });
}

bool timerqueue_del(timerqueue_head* head, timerqueue_node* node)
{
    if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
        return !RB_EMPTY_ROOT(&head->rb_root.rb_root);

    rb_erase_cached(&node->node, &head->rb_root);
    RB_CLEAR_NODE(&node->node);
    return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node)
{
    if (!node)
        return nullptr;
    rb_node* next = rb_next(&node->node);
    return next ? timer_of(next) : nullptr;
}

}  // namespace orvek
