// Red-black tree rebalancing, erase, stepping and replacement.
//
// Colour rules kept by every operation: the root is black; a red node has no
// red child; every path from a node down to a missing child passes the same
// number of black nodes. Rotations report to an optional callback so that
// augmented trees can keep their per-node summaries.
#include <orvek/export.h>
#include <orvek/rbtree.h>
#include <orvek/rbtree_augmented.h>

namespace orvek {

namespace {

using rotate_fn = void (*)(rb_node* old, rb_node* new_);

void dummy_rotate(rb_node*, rb_node*) {}

inline rb_node* red_parent(const rb_node* red)
{
    // A red node's parent word carries no colour bit.
    return reinterpret_cast<rb_node*>(red->parent_colour);
}

inline void set_parent_colour(rb_node* node, rb_node* parent, uintptr_t colour)
{
    node->parent_colour = reinterpret_cast<uintptr_t>(parent) | colour;
}

inline void set_black(rb_node* node) { node->parent_colour |= RB_BLACK; }

// `new_` takes `old`'s parent word (colour included); `old` gets `new_` as
// parent with `colour`; the parent's child pointer follows.
inline void rotate_set_parents(rb_node* old, rb_node* new_, rb_root* root, uintptr_t colour)
{
    rb_node* parent = rb_parent(old);
    new_->parent_colour = old->parent_colour;
    set_parent_colour(old, new_, colour);
    __rb_change_child(old, new_, parent, root);
}

// The child on one side: `Left` picks the left child, else the right. The
// rebalancing cases come in mirrored pairs and are written once for a side.
template <bool Left>
inline rb_node*& child(rb_node* node)
{
    if constexpr (Left)
        return node->left;
    else
        return node->right;
}

// One step of the insert fix-up for a red `node` under a red `parent` that is
// the grandparent's child on side `Left`. Returns the next node to examine,
// or NULL when the colour rules hold again.
template <bool Left, bool Augmented>
[[gnu::always_inline]] inline rb_node* insert_step(rb_node* node, rb_node* parent, rb_node* gparent,
                                                   rb_root* root, rotate_fn rotate)
{
    rb_node* uncle = child<!Left>(gparent);
    if (uncle && rb_is_red(uncle)) {
        // Push the grandparent's black down one level and go on above it.
        set_parent_colour(uncle, gparent, RB_BLACK);
        set_parent_colour(parent, gparent, RB_BLACK);
        set_parent_colour(gparent, rb_parent(gparent), RB_RED);
        return gparent;
    }
    rb_node* tmp = child<!Left>(parent);
    if (node == tmp) {
        // Inner grandchild: rotate at the parent so the node takes its place.
        tmp = child<Left>(node);
        WRITE_ONCE(child<!Left>(parent), tmp);
        WRITE_ONCE(child<Left>(node), parent);
        if (tmp)
            set_parent_colour(tmp, parent, RB_BLACK);
        set_parent_colour(parent, node, RB_RED);
        if (Augmented)
            rotate(parent, node);
        parent = node;
        tmp = child<!Left>(node);
    }
    // Rotate at the grandparent: the parent takes its place, black.
    WRITE_ONCE(child<Left>(gparent), tmp);
    WRITE_ONCE(child<!Left>(parent), gparent);
    if (tmp)
        set_parent_colour(tmp, gparent, RB_BLACK);
    rotate_set_parents(gparent, parent, root, RB_RED);
    if (Augmented)
        rotate(gparent, parent);
    return nullptr;
}

template <bool Augmented>
[[gnu::always_inline]] inline void insert_fixup(rb_node* node, rb_root* root, rotate_fn rotate)
{
    while (node) {
        rb_node* parent = red_parent(node);
        if (!parent) {
            // The root: black, no parent.
            set_parent_colour(node, nullptr, RB_BLACK);
            return;
        }
        if (rb_is_black(parent))
            return;
        // A red node is never the root, so the grandparent exists.
        rb_node* gparent = red_parent(parent);
        if (parent == gparent->left)
            node = insert_step<true, Augmented>(node, parent, gparent, root, rotate);
        else
            node = insert_step<false, Augmented>(node, parent, gparent, root, rotate);
    }
}

// One step of the erase fix-up: the position on side `Left` of `parent` is
// missing one black. Returns the parent to examine next, or NULL when done.
template <bool Left, bool Augmented>
[[gnu::always_inline]] inline rb_node* erase_step(rb_node* parent, rb_root* root, rotate_fn rotate)
{
    rb_node* sibling = child<!Left>(parent);
    if (rb_is_red(sibling)) {
        // Rotate at the parent towards the short side; the sibling turns black.
        rb_node* tmp = child<Left>(sibling);
        WRITE_ONCE(child<!Left>(parent), tmp);
        WRITE_ONCE(child<Left>(sibling), parent);
        set_parent_colour(tmp, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        if (Augmented)
            rotate(parent, sibling);
        sibling = tmp;
    }
    rb_node* far = child<!Left>(sibling);
    if (!far || rb_is_black(far)) {
        rb_node* near = child<Left>(sibling);
        if (!near || rb_is_black(near)) {
            // Both nephews black: the sibling turns red and the shortage
            // moves up, unless a red parent can absorb it.
            set_parent_colour(sibling, parent, RB_RED);
            if (rb_is_red(parent)) {
                set_black(parent);
                return nullptr;
            }
            return parent;
        }
        // Rotate at the sibling: its near child takes its place.
        far = child<!Left>(near);
        WRITE_ONCE(child<Left>(sibling), far);
        WRITE_ONCE(child<!Left>(near), sibling);
        WRITE_ONCE(child<!Left>(parent), near);
        if (far)
            set_parent_colour(far, sibling, RB_BLACK);
        if (Augmented)
            rotate(sibling, near);
        far = sibling;
        sibling = near;
    }
    // Rotate at the parent: the sibling takes its place and colour, the
    // parent and the far nephew turn black.
    rb_node* tmp = child<Left>(sibling);
    WRITE_ONCE(child<!Left>(parent), tmp);
    WRITE_ONCE(child<Left>(sibling), parent);
    set_parent_colour(far, sibling, RB_BLACK);
    if (tmp)
        rb_set_parent(tmp, parent);
    rotate_set_parents(parent, sibling, root, RB_BLACK);
    if (Augmented)
        rotate(parent, sibling);
    return nullptr;
}

// Restores the colour rules after a black leaf was removed under `parent`.
template <bool Augmented>
[[gnu::always_inline]] inline void erase_fixup(rb_node* parent, rb_root* root, rotate_fn rotate)
{
    rb_node* node = nullptr;
    while (parent) {
        rb_node* next = node == parent->right ? erase_step<false, Augmented>(parent, root, rotate)
                                              : erase_step<true, Augmented>(parent, root, rotate);
        if (!next)
            return;
        node = next;
        parent = rb_parent(node);
    }
}

const rb_augment_callbacks dummy_callbacks = {
    .propagate = [](rb_node*, rb_node*) {},
    .copy = [](rb_node*, rb_node*) {},
    .rotate = dummy_rotate,
};

rb_node* leftmost_below(rb_node* node)
{
    while (node->left)
        node = node->left;
    return node;
}

rb_node* rightmost_below(rb_node* node)
{
    while (node->right)
        node = node->right;
    return node;
}

// The first node of a post-order walk of the subtree at `node`.
rb_node* deepest_left(rb_node* node)
{
    for (;;) {
        if (node->left)
            node = node->left;
        else if (node->right)
            node = node->right;
        else
            return node;
    }
}

}  // namespace

void rb_insert_color(rb_node* node, rb_root* root) { insert_fixup<false>(node, root, dummy_rotate); }

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*rotate)(rb_node* old, rb_node* new_))
{
    insert_fixup<true>(node, root, rotate);
}

void __rb_erase_color(rb_node* parent, rb_root* root, void (*rotate)(rb_node* old, rb_node* new_))
{
    erase_fixup<true>(parent, root, rotate);
}

void rb_erase(rb_node* node, rb_root* root)
{
    rb_node* rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        erase_fixup<false>(rebalance, root, dummy_rotate);
}

rb_node* rb_first(const rb_root* root)
{
    rb_node* n = root->rb_node;
    return n ? leftmost_below(n) : nullptr;
}

rb_node* rb_last(const rb_root* root)
{
    rb_node* n = root->rb_node;
    return n ? rightmost_below(n) : nullptr;
}

rb_node* rb_next(const rb_node* node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->right)
        return leftmost_below(node->right);
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

rb_node* rb_prev(const rb_node* node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->left)
        return rightmost_below(node->left);
    rb_node* parent;
    while ((parent = rb_parent(node)) && node == parent->left)
        node = parent;
    return parent;
}

rb_node* rb_first_postorder(const rb_root* root)
{
    return root->rb_node ? deepest_left(root->rb_node) : nullptr;
}

rb_node* rb_next_postorder(const rb_node* node)
{
    if (!node)
        return nullptr;
    rb_node* parent = rb_parent(node);
    if (parent && node == parent->left && parent->right)
        return deepest_left(parent->right);
    return parent;
}

void rb_replace_node(rb_node* victim, rb_node* new_, rb_root* root)
{
    rb_node* parent = rb_parent(victim);
    *new_ = *victim;
    if (victim->left)
        rb_set_parent(victim->left, new_);
    if (victim->right)
        rb_set_parent(victim->right, new_);
    __rb_change_child(victim, new_, parent, root);
}

void rb_replace_node_rcu(rb_node* victim, rb_node* new_, rb_root* root)
{
    // One processor: the release store in the child change is the
    // publication point for lock-free readers.
    rb_node* parent = rb_parent(victim);
    *new_ = *victim;
    if (victim->left)
        rb_set_parent(victim->left, new_);
    if (victim->right)
        rb_set_parent(victim->right, new_);
    __rb_change_child_rcu(victim, new_, parent, root);
}

EXPORT_SYMBOL(__rb_erase_color);

}  // namespace orvek
