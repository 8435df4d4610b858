// Intrusive red-black trees: the kernel's ordered index.
//
// The caller embeds an `rb_node` in its record, walks down from the root with
// its own comparison, links the new node at the place found (`rb_link_node`)
// and then calls `rb_insert_color` to restore the colour rules. The library
// never compares keys. The tree has no lock: the owner's lock protects every
// change.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

#include <cstdint>

namespace orvek {

constexpr uintptr_t RB_RED = 0;
constexpr uintptr_t RB_BLACK = 1;

// Three machine words in this order. `parent_colour` holds the parent's
// address with the colour in bit 0 (0 red, 1 black); a value below 4 means no
// parent. A node whose `parent_colour` holds its own address is cleared: it is
// in no tree.
struct alignas(sizeof(long)) rb_node {
    uintptr_t parent_colour;
    rb_node* right;
    rb_node* left;
};
static_assert(sizeof(rb_node) == 3 * sizeof(void*));

struct rb_root {
    struct rb_node* rb_node;
};

// A tree that also remembers its smallest node.
struct rb_root_leftmost {
    struct rb_root rb_root;
    rb_node* leftmost;
};
using rb_root_cached = rb_root_leftmost;

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

inline rb_node* rb_parent(const rb_node* node)
{
    return reinterpret_cast<rb_node*>(node->parent_colour & ~uintptr_t{3});
}
inline uintptr_t rb_colour(const rb_node* node) { return node->parent_colour & 1; }
inline bool rb_is_red(const rb_node* node) { return !rb_colour(node); }
inline bool rb_is_black(const rb_node* node) { return rb_colour(node); }

inline bool RB_EMPTY_ROOT(const rb_root* root) { return READ_ONCE(root->rb_node) == nullptr; }
inline bool RB_EMPTY_NODE(const rb_node* node)
{
    return node->parent_colour == reinterpret_cast<uintptr_t>(node);
}
inline void RB_CLEAR_NODE(rb_node* node) { node->parent_colour = reinterpret_cast<uintptr_t>(node); }

// Links a new red leaf under `parent` at `*link` (the parent's child pointer,
// or the root pointer when the tree is empty). Call rb_insert_color next.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link)
{
    node->parent_colour = reinterpret_cast<uintptr_t>(parent);
    node->left = node->right = nullptr;
    *link = node;
}
// The same for trees read under RCU: the link store publishes the node.
inline void rb_link_node_rcu(rb_node* node, rb_node* parent, rb_node** link)
{
    node->parent_colour = reinterpret_cast<uintptr_t>(parent);
    node->left = node->right = nullptr;
    smp_store_release(link, node);
}

ORVEK_C_BEGIN
// Rebalances after a red leaf was linked.
void rb_insert_color(rb_node* node, rb_root* root);
// Unlinks `node` and rebalances; the node's own fields are left as they were.
void rb_erase(rb_node* node, rb_root* root);

rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
// In-order successor and predecessor; NULL at the ends and for a cleared node.
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);

// Post-order walk (children before their parent), for freeing a whole tree.
rb_node* rb_first_postorder(const rb_root* root);
rb_node* rb_next_postorder(const rb_node* node);

// Puts `new_` in `victim`'s place without rebalancing; `new_` must sort in
// the same place. The RCU form publishes `new_` with its last store.
void rb_replace_node(rb_node* victim, rb_node* new_, rb_root* root);
void rb_replace_node_rcu(rb_node* victim, rb_node* new_, rb_root* root);
ORVEK_C_END

// ---- trees that remember their leftmost node -------------------------------

#define rb_first_cached(root) ((root)->leftmost)

// Rebalances after linking; `leftmost` says the descent only went left.
inline void rb_insert_color_cached(rb_node* node, rb_root_leftmost* root, bool leftmost)
{
    if (leftmost)
        root->leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

// Erases `node`; returns the new leftmost node when `node` was it, else NULL.
inline rb_node* rb_erase_cached(rb_node* node, rb_root_leftmost* root)
{
    rb_node* leftmost = nullptr;
    if (root->leftmost == node)
        leftmost = root->leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
    return leftmost;
}

inline void rb_replace_node_cached(rb_node* victim, rb_node* new_, rb_root_leftmost* root)
{
    if (root->leftmost == victim)
        root->leftmost = new_;
    rb_replace_node(victim, new_, &root->rb_root);
}

// ---- typed helpers ------------------------------------------------------------

// Inserts `node` into the tree ordered by less(a, b); equal nodes go after
// the ones already present. Returns the node when it became the leftmost.
template <typename Less>
inline rb_node* rb_add_cached(rb_node* node, rb_root_leftmost* tree, Less less)
{
    rb_node** link = &tree->rb_root.rb_node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color_cached(node, tree, leftmost);
    return leftmost ? node : nullptr;
}

template <typename Less>
inline void rb_add(rb_node* node, rb_root* tree, Less less)
{
    rb_node** link = &tree->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = less(node, parent) ? &parent->left : &parent->right;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
}

// Finds a node for which cmp(key, node) is 0; cmp < 0 means key sorts before.
template <typename Key, typename Cmp>
inline rb_node* rb_find(const Key& key, const rb_root* tree, Cmp cmp)
{
    rb_node* node = tree->rb_node;
    while (node) {
        int c = cmp(key, node);
        if (c < 0)
            node = node->left;
        else if (c > 0)
            node = node->right;
        else
            return node;
    }
    return nullptr;
}

inline rb_node* rb_step(rb_node* node) { return rb_next(node); }

// Range over the records of a tree in order, for range-for:
//     for (foo& f : rb_entries<&foo::node>(&root)) ...
// The body may erase the current record (see intrusive_iterator).
template <auto Member>
class rb_entries {
public:
    using iterator = intrusive_iterator<Member, rb_step>;
    explicit rb_entries(const rb_root* root) : root_(root) {}
    iterator begin() const { return iterator(rb_first(root_), nullptr); }
    iterator end() const { return iterator(nullptr, nullptr); }

private:
    const rb_root* root_;
};

}  // namespace orvek

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                           \
    ({                                                                             \
        __typeof__(ptr) ____ptr = (ptr);                                           \
        ____ptr ? rb_entry(____ptr, type, member) : nullptr;                       \
    })
// Post-order walk over records, safe against freeing the current one.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                              \
    for (pos = rb_entry_safe(::orvek::rb_first_postorder(root), __typeof__(*pos), field);      \
         pos && ({                                                                             \
             n = rb_entry_safe(::orvek::rb_next_postorder(&pos->field), __typeof__(*pos), field); \
             true;                                                                             \
         });                                                                                   \
         pos = n)
