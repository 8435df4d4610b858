// Generic radix trees over whole zeroed pages.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/generic-radix-tree.h>
#include <orvek/page_alloc.h>

namespace orvek {

namespace {

// Stores data in zeroed pages found by byte offset, through interior pages of child pointers. The
// root word carries both the top page's address and the tree's depth, so one compare-and-exchange
// changes the two together. Lookups take no lock; __genradix_ptr_alloc adds levels at the top and
// missing pages below, and the loser of a race adopts the winner's page. Pages leave the tree only
// through __genradix_free, which callers must keep apart from other use.
constexpr unsigned NODE_SHIFT = 12;
constexpr unsigned ARY_SHIFT = 10;
constexpr unsigned ARY = 1u << ARY_SHIFT;
// Pages are page-aligned, so the low two bits of a root pointer are free to hold a depth of 0 to
// 3.
constexpr unsigned long DEPTH_MASK = 3;

union genradix_node {
    genradix_node* children[ARY];
    u8 data[GENRADIX_PAGE_SIZE];
};
static_assert(sizeof(genradix_node) == GENRADIX_PAGE_SIZE);

// Depth d addresses offsets below 2^(12 + 10d).
constexpr unsigned depth_shift(unsigned depth) { return NODE_SHIFT + ARY_SHIFT * depth; }
constexpr u64 depth_size(unsigned depth) { return 1ull << depth_shift(depth); }

genradix_node* root_node(void* r) { return reinterpret_cast<genradix_node*>(reinterpret_cast<unsigned long>(r) & ~DEPTH_MASK); }
unsigned root_depth(void* r) { return reinterpret_cast<unsigned long>(r) & DEPTH_MASK; }

// ilog2 is undefined for 0, hence the first test. Offset 4095 fits depth 0 (11 < 12); 4096 needs
// depth 1.
bool fits(size_t offset, unsigned depth) { return !offset || static_cast<unsigned>(ilog2(offset)) < depth_shift(depth); }

genradix_node* alloc_node(gfp_t gfp) { return reinterpret_cast<genradix_node*>(__get_free_pages(gfp | __GFP_ZERO, 0)); }
void free_node(genradix_node* n) { free_pages(reinterpret_cast<unsigned long>(n), 0); }

template <typename T>
bool cas_release(T** slot, T*& expected, T* desired)
{
    // On failure expected receives the slot's current value, which both callers use to carry on.
    return try_cmpxchg(slot, &expected, desired);
}

void free_recurse(genradix_node* n, unsigned level)
{
    if (level)
        for (unsigned i = 0; i < ARY; i++)
            if (n->children[i])
                free_recurse(n->children[i], level - 1);
    free_node(n);
}

}  // namespace

void* __genradix_ptr(genradix* radix, size_t offset)
{
    void* r = smp_load_acquire(&radix->root);
    genradix_node* n = root_node(r);
    unsigned level = root_depth(r);
    if (!n || !fits(offset, level))
        return nullptr;
    while (level) {
        level--;
        // In a tree of depth 1, offset 0x5010 picks child 5 and leaves 0x10 within the page.
        n = smp_load_acquire(&n->children[offset >> depth_shift(level)]);
        offset &= depth_size(level) - 1;
        if (!n)
            return nullptr;
    }
    return &n->data[offset];
}

void* __genradix_ptr_alloc(genradix* radix, size_t offset, gfp_t gfp_mask)
{
    void* v = smp_load_acquire(&radix->root);
    genradix_node* n;
    genradix_node* new_node = nullptr;
    unsigned level;

    // Grow the tree until it is deep enough for offset.
    for (;;) {
        void* r = v;
        n = root_node(r);
        level = root_depth(r);
        if (n && fits(offset, level))
            break;
        if (!new_node) {
            new_node = alloc_node(gfp_mask);
            if (!new_node)
                return nullptr;
        }
        // The old tree becomes child 0 of the new root, since every offset it covered has index 0
        // one level up; existing data pages stay where they are.
        new_node->children[0] = n;
        void* new_root = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(new_node) | (n ? level + 1 : 0));
        // After a lost race children[0] is cleared again, because the spare may end up as a data
        // page, which must be all zero.
        if (cas_release(&radix->root, v, new_root)) {
            v = new_root;
            new_node = nullptr;
        } else {
            // Another writer changed the root: retry with what it installed.
            new_node->children[0] = nullptr;
        }
    }

    while (level--) {
        genradix_node** p = &n->children[offset >> depth_shift(level)];
        offset &= depth_size(level) - 1;
        n = smp_load_acquire(p);
        if (!n) {
            if (!new_node) {
                new_node = alloc_node(gfp_mask);
                if (!new_node)
                    return nullptr;
            }
            genradix_node* expected = nullptr;
            if (cas_release(p, expected, new_node)) {
                n = new_node;
                new_node = nullptr;
            } else {
                n = expected;  // the winner's page; ours stays spare
            }
        }
    }
    if (new_node)
        free_node(new_node);
    return &n->data[offset];
}

void* __genradix_iter_peek(genradix_iter* iter, genradix* radix, size_t objs_per_page)
{
    if (iter->offset == ~size_t(0))
        return nullptr;
restart:
    void* r = smp_load_acquire(&radix->root);
    genradix_node* n = root_node(r);
    unsigned level = root_depth(r);
    if (!n || !fits(iter->offset, level))
        return nullptr;
    while (level) {
        level--;
        unsigned i = (iter->offset >> depth_shift(level)) & (ARY - 1);
        while (!smp_load_acquire(&n->children[i])) {
            size_t objs_per_ptr = static_cast<size_t>(depth_size(level));
            if (iter->offset + objs_per_ptr < iter->offset) {
                iter->offset = ~size_t(0);
                iter->pos = ~size_t(0);
                return nullptr;
            }
            i++;
            // Jumps to the start of the next subtree: a missing page at 0x5010 moves offset to
            // 0x6000, and pos to 6 * objs_per_page.
            iter->offset = (iter->offset + objs_per_ptr) & ~(objs_per_ptr - 1);
            iter->pos = (iter->offset >> NODE_SHIFT) * objs_per_page;
            // The next slot belongs to another parent, so the walk starts again from the root.
            if (i == ARY)
                goto restart;
        }
        n = n->children[i];
    }
    return &n->data[iter->offset & (GENRADIX_PAGE_SIZE - 1)];
}

int __genradix_prealloc(genradix* radix, size_t size, gfp_t gfp_mask)
{
    for (size_t offset = 0; offset < size; offset += GENRADIX_PAGE_SIZE) {
        // Pages already added stay in the tree when a later one fails.
        if (!__genradix_ptr_alloc(radix, offset, gfp_mask))
            return -ENOMEM;
        if (offset + GENRADIX_PAGE_SIZE < offset)
            break;  // the last page of the address space
    }
    return 0;
}

void __genradix_free(genradix* radix)
{
    // Detaching the root first makes a second call find an empty tree.
    void* r = xchg(&radix->root, nullptr);
    if (root_node(r))
        free_recurse(root_node(r), root_depth(r));
}

}  // namespace orvek
