// A structural check of the 64-way tree shared by the XArray, the radix
// tree and the IDR: parent links, shifts, counts, mark summaries and the
// shrink rule, with every entry and marked index collected for comparison
// with a model.
#pragma once

#include <map>
#include <set>

#include <gtest/gtest.h>

#include <orvek/xarray.h>

namespace tree_check {

using orvek::xa_node;
using orvek::xarray;

inline bool mark_bit(const xa_node* n, unsigned mark, unsigned slot) { return (n->marks[mark][slot / 32] >> (slot % 32)) & 1; }
inline bool any_mark(const xa_node* n, unsigned mark) { return n->marks[mark][0] | n->marks[mark][1]; }

struct shape {
    size_t nodes = 0;
    std::map<unsigned long, void*> entries;  // every occupied index, zero entries included
    std::set<unsigned long> marked[3];
};

// Reports a broken invariant and leaves the walk (plain tests: the walk
// visits every slot after every step, gtest's macros are too slow here).
#define CHECK(cond, what)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            ADD_FAILURE() << what << " (node shift " << int(n->shift) \
                          << ", base " << base << ")";               \
            return;                                                  \
        }                                                            \
    } while (0)

// Walks the subtree: parent links, shifts, counts, and every node mark bit
// equal to "something below carries the mark" (for a track-free array mark
// 0: "something below is free").
inline void check_node(const xarray* xa, const xa_node* n, const xa_node* parent, unsigned offset, unsigned long base,
                       shape& out, bool idr)
{
    ++out.nodes;
    CHECK(n->parent == parent, "parent link");
    CHECK(n->array == xa, "array link");
    CHECK(n->shift % 6 == 0, "shift");
    if (parent) {
        CHECK(n->offset == offset, "offset in parent");
        CHECK(n->shift + 6u == parent->shift, "shift below parent");
    }
    bool track_free = bool(xa->flags & orvek::XA_FLAGS_TRACK_FREE);
    unsigned count = 0, values = 0;
    for (unsigned i = 0; i < 64; ++i) {
        void* e = n->slots[i];
        unsigned long index = base + (static_cast<unsigned long>(i) << n->shift);
        // An IDR counts allocated slots, which may hold NULL (free tag clear).
        if (e || (idr && n->shift == 0 && !mark_bit(n, 0, i)))
            ++count;
        CHECK(!orvek::xa_is_retry(e), "retry entry left in a live node");
        if (orvek::xa_is_node(e)) {
            CHECK(n->shift != 0, "node below a bottom node");
            const xa_node* child = orvek::xa_to_node(e);
            check_node(xa, child, n, i, index, out, idr);
            for (unsigned m = 0; m < 3; ++m)
                CHECK(mark_bit(n, m, i) == any_mark(child, m), "mark " << m << " summary at slot " << i);
            continue;
        }
        CHECK(n->shift == 0 || !e, "entry above the bottom");
        if (orvek::xa_is_value(e))
            ++values;
        if (e)
            out.entries[index] = e;
        for (unsigned m = 0; m < 3; ++m) {
            if (idr && m == 0) {
                CHECK(!e || !mark_bit(n, 0, i), "free tag on an occupied slot " << i);
                if (!mark_bit(n, 0, i))
                    out.marked[0].insert(index);  // allocated ids
            } else if (track_free && m == 0) {
                CHECK(mark_bit(n, 0, i) == !e, "free mark at slot " << i);
            } else {
                CHECK(e || !mark_bit(n, m, i), "mark " << m << " on an empty slot");
                if (mark_bit(n, m, i))
                    out.marked[m].insert(index);
            }
        }
    }
    CHECK(n->count == count, "count");
    CHECK(n->value_count == values, "value count");
    CHECK(count > 0, "empty node left in the tree");
}

#undef CHECK

inline shape check_array(const xarray* xa, bool idr = false)
{
    shape out;
    void* head = xa->head;
    if (orvek::xa_is_node(head)) {
        const xa_node* top = orvek::xa_to_node(head);
        check_node(xa, top, nullptr, 0, 0, out, idr);
        // A top node that could shrink into the head must have done so.
        // (An IDR keeps its bottom node, where the free tags live.)
        EXPECT_FALSE(top->count == 1 && top->slots[0] &&
                     (orvek::xa_is_node(top->slots[0]) || (top->shift == 0 && !idr)))
            << "top node not shrunk";
        for (unsigned m = 0; m < 3; ++m)
            EXPECT_EQ(orvek::xa_marked(xa, m), any_mark(top, m)) << "array-level mark " << m;
    } else if (head) {
        out.entries[0] = head;
        for (unsigned m = 0; m < 3; ++m)
            if (orvek::xa_marked(xa, m) && !(m == 0 && (xa->flags & orvek::XA_FLAGS_TRACK_FREE)))
                out.marked[m].insert(0);
    }
    return out;
}

}  // namespace tree_check
