// Interval trees over page-offset ranges: augmented red-black trees with a
// cached leftmost node in which every node keeps the largest interval end of
// its subtree. Traits name the record's node, its summary word and its
// interval [start, last] (inclusive):
//   static rb_node* node(T*); static T* entry(rb_node*);
//   static unsigned long& subtree_last(T*);
//   static unsigned long start(const T*); static unsigned long last(const T*);
#pragma once

#include <orvek/rbtree_augmented.h>

namespace orvek {

template <typename T, typename Traits>
struct interval_tree {
    static unsigned long compute_last(T* n)
    {
        unsigned long max = Traits::last(n);
        rb_node* rb = Traits::node(n);
        if (rb->left && Traits::subtree_last(Traits::entry(rb->left)) > max)
            max = Traits::subtree_last(Traits::entry(rb->left));
        if (rb->right && Traits::subtree_last(Traits::entry(rb->right)) > max)
            max = Traits::subtree_last(Traits::entry(rb->right));
        return max;
    }
    static void propagate(rb_node* rb, rb_node* stop)
    {
        while (rb != stop) {
            T* n = Traits::entry(rb);
            unsigned long v = compute_last(n);
            if (Traits::subtree_last(n) == v)
                break;
            Traits::subtree_last(n) = v;
            rb = rb_parent(rb);
        }
    }
    static void copy(rb_node* old, rb_node* new_)
    {
        Traits::subtree_last(Traits::entry(new_)) = Traits::subtree_last(Traits::entry(old));
    }
    static void rotate(rb_node* old, rb_node* new_)
    {
        T* o = Traits::entry(old);
        Traits::subtree_last(Traits::entry(new_)) = Traits::subtree_last(o);
        Traits::subtree_last(o) = compute_last(o);
    }
    static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(T* n, rb_root_cached* root)
    {
        rb_node** link = &root->rb_root.rb_node;
        rb_node* parent = nullptr;
        unsigned long start = Traits::start(n), last = Traits::last(n);
        bool leftmost = true;
        while (*link) {
            parent = *link;
            T* p = Traits::entry(parent);
            if (Traits::subtree_last(p) < last)
                Traits::subtree_last(p) = last;
            if (start < Traits::start(p)) {
                link = &parent->left;
            } else {
                link = &parent->right;
                leftmost = false;
            }
        }
        Traits::subtree_last(n) = last;
        rb_link_node(Traits::node(n), parent, link);
        rb_insert_augmented_cached(Traits::node(n), root, leftmost, &callbacks);
    }

    // Places n immediately after prev in the tree's order.
    static void insert_after(T* n, T* prev, rb_root_cached* root)
    {
        rb_node* node = Traits::node(n);
        rb_node* parent = Traits::node(prev);
        rb_node** link;
        unsigned long last = Traits::last(n);
        if (!parent->right) {
            link = &parent->right;
        } else {
            parent = parent->right;
            if (Traits::subtree_last(Traits::entry(parent)) < last)
                Traits::subtree_last(Traits::entry(parent)) = last;
            while (parent->left) {
                parent = parent->left;
                if (Traits::subtree_last(Traits::entry(parent)) < last)
                    Traits::subtree_last(Traits::entry(parent)) = last;
            }
            link = &parent->left;
        }
        // The path from prev up already covers last when prev's own
        // subtree does; raise it where it does not.
        for (rb_node* up = Traits::node(prev); up; up = rb_parent(up))
            if (Traits::subtree_last(Traits::entry(up)) < last)
                Traits::subtree_last(Traits::entry(up)) = last;
        Traits::subtree_last(n) = last;
        rb_link_node(node, parent, link);
        rb_insert_augmented(node, &root->rb_root, &callbacks);
    }

    static void remove(T* n, rb_root_cached* root) { rb_erase_augmented_cached(Traits::node(n), root, &callbacks); }

    // The leftmost node of the subtree at n that overlaps [first, last].
    static T* subtree_search(T* n, unsigned long first, unsigned long last)
    {
        for (;;) {
            rb_node* rb = Traits::node(n);
            if (rb->left) {
                T* left = Traits::entry(rb->left);
                if (first <= Traits::subtree_last(left)) {
                    n = left;
                    continue;
                }
            }
            if (Traits::start(n) <= last) {
                if (first <= Traits::last(n))
                    return n;
                if (rb->right) {
                    n = Traits::entry(rb->right);
                    if (first <= Traits::subtree_last(n))
                        continue;
                }
            }
            return nullptr;
        }
    }

    static T* iter_first(rb_root_cached* root, unsigned long first, unsigned long last)
    {
        if (!root->rb_root.rb_node)
            return nullptr;
        T* n = Traits::entry(root->rb_root.rb_node);
        if (Traits::subtree_last(n) < first)
            return nullptr;
        T* leftmost = Traits::entry(root->leftmost);
        if (Traits::start(leftmost) > last)
            return nullptr;
        return subtree_search(n, first, last);
    }

    static T* iter_next(T* n, unsigned long first, unsigned long last)
    {
        rb_node* rb = Traits::node(n)->right;
        for (;;) {
            if (rb) {
                T* right = Traits::entry(rb);
                if (first <= Traits::subtree_last(right))
                    return subtree_search(right, first, last);
            }
            // Climb while coming up from a right child.
            rb_node* prev;
            do {
                rb = Traits::node(n);
                prev = rb;
                rb = rb_parent(rb);
                if (!rb)
                    return nullptr;
                n = Traits::entry(rb);
            } while (prev == rb->right);
            // n was reached from its left child: check n, then its right.
            if (last < Traits::start(n))
                return nullptr;
            if (first <= Traits::last(n))
                return n;
            rb = rb->right;
        }
    }
};

}  // namespace orvek
