// Augmented red-black trees: every node carries a summary of its subtree
// (an interval tree's largest end, a free-area tree's largest gap) that the
// library keeps up to date through three callbacks.
//
// Also the inline erase that augmented callers use: they unlink the node here
// (calling `copy` and `propagate`) and call __rb_erase_color when a black
// leaf was removed.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/rbtree.h>

namespace orvek {

// The callbacks, in this order:
//  propagate(node, stop): recomputes the summary of `node` and its ancestors
//                         up to, not including, `stop`;
//  copy(old, new_):       `new_` takes `old`'s place and its summary;
//  rotate(old, new_):     after a rotation `new_` took `old`'s place: `new_`
//                         gets `old`'s former summary, `old`'s is recomputed.
struct rb_augment_callbacks {
    void (*propagate)(rb_node* node, rb_node* stop);
    void (*copy)(rb_node* old, rb_node* new_);
    void (*rotate)(rb_node* old, rb_node* new_);
};

ORVEK_C_BEGIN
// rb_insert_color with `rotate` called at each rotation.
void __rb_insert_augmented(rb_node* node, rb_root* root, void (*rotate)(rb_node* old, rb_node* new_));
// The rebalancing half of an erase, after a black leaf under `parent` was
// removed.
void __rb_erase_color(rb_node* parent, rb_root* root, void (*rotate)(rb_node* old, rb_node* new_));
ORVEK_C_END

inline rb_node* __rb_parent(uintptr_t parent_colour)
{
    return reinterpret_cast<rb_node*>(parent_colour & ~uintptr_t{3});
}
inline bool __rb_is_black(uintptr_t parent_colour) { return parent_colour & RB_BLACK; }

inline void rb_set_parent(rb_node* node, rb_node* parent)
{
    node->parent_colour = rb_colour(node) | reinterpret_cast<uintptr_t>(parent);
}
inline void rb_set_parent_colour(rb_node* node, rb_node* parent, uintptr_t colour)
{
    node->parent_colour = reinterpret_cast<uintptr_t>(parent) | colour;
}

// Points `parent`'s child link (or the root) that held `old` at `new_`.
inline void __rb_change_child(rb_node* old, rb_node* new_, rb_node* parent, rb_root* root)
{
    if (parent) {
        if (parent->left == old)
            WRITE_ONCE(parent->left, new_);
        else
            WRITE_ONCE(parent->right, new_);
    } else {
        WRITE_ONCE(root->rb_node, new_);
    }
}
inline void __rb_change_child_rcu(rb_node* old, rb_node* new_, rb_node* parent, rb_root* root)
{
    rb_node** link = parent ? (parent->left == old ? &parent->left : &parent->right) : &root->rb_node;
    smp_store_release(link, new_);
}

// Unlinks `node`; returns the parent at which rebalancing must start, or
// NULL when the colour rules already hold.
[[gnu::always_inline]] inline rb_node* __rb_erase_augmented(rb_node* node, rb_root* root,
                                                            const rb_augment_callbacks* augment)
{
    rb_node* child = node->right;
    rb_node* tmp = node->left;
    rb_node* parent;
    rb_node* rebalance;
    uintptr_t pc;

    if (!tmp) {
        // No left child: the right child (or nothing) takes the place.
        pc = node->parent_colour;
        parent = __rb_parent(pc);
        __rb_change_child(node, child, parent, root);
        if (child) {
            child->parent_colour = pc;
            rebalance = nullptr;
        } else {
            rebalance = __rb_is_black(pc) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child, necessarily red under a black node.
        tmp->parent_colour = pc = node->parent_colour;
        parent = __rb_parent(pc);
        __rb_change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        rb_node* successor = child;
        rb_node* child2;
        tmp = child->left;
        if (!tmp) {
            // The successor is the right child and keeps its right subtree.
            parent = successor;
            child2 = successor->right;
            augment->copy(node, successor);
        } else {
            // The successor leaves its place and takes over the right subtree.
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->left;
            } while (tmp);
            child2 = successor->right;
            WRITE_ONCE(parent->left, child2);
            WRITE_ONCE(successor->right, child);
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        tmp = node->left;
        WRITE_ONCE(successor->left, tmp);
        rb_set_parent(tmp, successor);

        pc = node->parent_colour;
        tmp = __rb_parent(pc);
        __rb_change_child(node, successor, tmp, root);

        if (child2) {
            rb_set_parent_colour(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->parent_colour = pc;
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

// Rebalances after a red leaf was linked, keeping the summaries.
inline void rb_insert_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}
inline void rb_insert_augmented_cached(rb_node* node, rb_root_leftmost* root, bool leftmost,
                                       const rb_augment_callbacks* augment)
{
    if (leftmost)
        root->leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

inline void rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}
inline void rb_erase_augmented_cached(rb_node* node, rb_root_leftmost* root,
                                      const rb_augment_callbacks* augment)
{
    if (root->leftmost == node)
        root->leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}

// Callbacks for a summary field `Aug` of the record that holds `Node`,
// recomputed by `Compute(record)` from the record and its children's
// summaries. `callbacks` is the record to pass to the augmented calls.
template <auto Node, auto Aug, auto Compute>
struct rb_augment_for {
    using T = typename member_pointer_traits<decltype(Node)>::owner;

    static T* of(rb_node* n) { return owner_of<Node>(n); }

    static void propagate(rb_node* rb, rb_node* stop)
    {
        while (rb != stop) {
            T* n = of(rb);
            auto value = Compute(n);
            if (n->*Aug == value)
                break;
            n->*Aug = value;
            rb = rb_parent(rb);
        }
    }
    static void copy(rb_node* old, rb_node* new_) { of(new_)->*Aug = of(old)->*Aug; }
    static void rotate(rb_node* old, rb_node* new_)
    {
        of(new_)->*Aug = of(old)->*Aug;
        of(old)->*Aug = Compute(of(old));
    }

    static constexpr rb_augment_callbacks callbacks = {
        .propagate = propagate,
        .copy = copy,
        .rotate = rotate,
    };
};

}  // namespace orvek
