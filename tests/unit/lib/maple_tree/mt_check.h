// Test helpers for the maple tree: a structural validator that reads the
// node layout directly, and an interval-map reference model.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/maple_tree.h>
#include <orvek/rcupdate.h>

#include "maple_tree_internal.h"

namespace mt_test {

// The highest index the helpers work with: a walked tree must end its last range exactly here, and
// the model's free ranges stop here.
constexpr unsigned long MAX = 0xfffffffful;

inline void ensure_init()
{
    // A static in an inline function is one object for all files that include this header, so
    // maple_tree_init runs once per program however many tests call in.
    static bool done;
    if (!done) {
        orvek::maple_tree_init();
        done = true;
    }
}

// The + 1 keeps val(0) from being NULL and the shift leaves the low three bits clear: 0, 1, 2 give
// 8, 16, 24.
inline void* val(unsigned long k) { return reinterpret_cast<void*>((k + 1) << 3); }

// Both bounds are inclusive. Equality compares entries by pointer value, so a list read from the
// tree can be compared directly with one from the model.
struct range {
    unsigned long lo, hi;
    void* entry;
    bool operator==(const range&) const = default;
};

// The tree's contents as a list of ranges, read through its node layout.
struct tree_check {
    orvek::maple_tree* mt;
    // When false, nodes below their minimum slot count are accepted; the other checks still run.
    bool occupancy = true;
    std::vector<range> ranges;
    std::string err;
    unsigned height = 0;
    unsigned nodes = 0;

    // Keeps the first message only, since walk may carry on after a failure and later messages can
    // be mere consequences of it.
    void fail(const std::string& what)
    {
        if (err.empty())
            err = what;
    }

    // Checks the subtree under e, which has to cover [min, max], and appends its leaf ranges in
    // index order. The result is the length of the longest NULL range below e, which the calling
    // level compares with the gap stored in its own node. Where the layout cannot be followed any
    // further it notes the failure and returns 0.
    unsigned long walk(orvek::maple_enode* e, unsigned long min, unsigned long max, unsigned depth)
    {
        using namespace orvek;
        maple_node* n = mte_to_node(e);
        maple_type t = mte_node_type(e);
        nodes++;
        if (ma_dead_node(n))
            fail("dead node reachable");
        bool leaf = ma_is_leaf(t);
        if (leaf != (depth == height))
            fail("leaf at depth " + std::to_string(depth) + " of height " + std::to_string(height));
        if (!leaf && t != mt_internal_type(mt))
            fail("internal node of wrong type");
        if (leaf && t != maple_leaf_64)
            fail("leaf of wrong type");
        unsigned long* pivots = ma_pivots(n, t);
        void** slots = ma_slots(n, t);
        // end is the offset of the last used slot, not a count, and has to be bounded before it is
        // used to index slots and gaps_seen.
        unsigned char end = ma_data_end(n, t, pivots, max);
        if (end >= mt_slots[t]) {
            fail("end beyond slots");
            return 0;
        }
        // With N pivots, ends N - 1 and N are exempt, so the recorded end is compared only up to N
        // - 2.
        if (t != maple_arange_64 && end < mt_pivots[t] && ma_meta(n, t)->end != end && end != mt_pivots[t] - 1)
            fail("metadata end mismatch");
        if (occupancy && depth > 1 && end + 1u < mt_min_slots[t])
            fail("node below minimum occupancy: " + std::to_string(end + 1));
        if (!leaf && end == 0 && depth == 1)
            fail("root with a single child");
        unsigned long lo = min, maxgap = 0;
        unsigned long gaps_seen[32] = {};
        for (unsigned i = 0; i <= end; i++) {
            // The last slot may have no pivot of its own (i can equal mt_pivots[t]), so its upper
            // bound has to come from max.
            unsigned long hi = mas_safe_pivot(pivots, i, end, max, t);
            if (hi < lo || hi > max) {
                fail("pivot out of order at " + std::to_string(i));
                return 0;
            }
            if (i < end && hi == max)
                fail("pivot reaches max before the end");
            if (i == end && i < mt_pivots[t] && pivots[i] != max)
                fail("end pivot is not the node max");
            if (leaf) {
                if (!slots[i] && i && !slots[i - 1])
                    fail("neighbouring NULL slots");
                // Together with the neighbour check this keeps a NULL range from being split over
                // two leaves, which would make each leaf report too small a gap.
                if (!slots[i] && i == end && max != MAX)
                    fail("leaf ends on NULL below the tree's end");
                if (!slots[i] && hi - lo + 1 > maxgap)
                    maxgap = hi - lo + 1;
                // ranges grows across the whole walk, so this also compares the first range of a
                // leaf with the last one of the leaf before it.
                if (!ranges.empty() && ranges.back().hi + 1 != lo)
                    fail("ranges not contiguous");
                ranges.push_back({lo, hi, slots[i]});
            } else {
                auto* child = static_cast<maple_enode*>(slots[i]);
                if (!mt_is_child(child)) {
                    fail("internal slot without child");
                    return 0;
                }
                // The parent word depends on the slot offset as well as the node, so a child moved
                // to another slot without an update fails here.
                if (mte_to_node(child)->parent != mt_mk_parent(n, i))
                    fail("bad parent word at depth " + std::to_string(depth + 1));
                unsigned long g = walk(child, lo, hi, depth + 1);
                gaps_seen[i] = g;
                if (g > maxgap)
                    maxgap = g;
            }
            lo = hi + 1;
        }
        if (t == maple_arange_64) {
            unsigned best = 0;
            for (unsigned i = 0; i <= end; i++) {
                if (n->ma64.gap[i] != gaps_seen[i])
                    fail("gap " + std::to_string(i) + " is " + std::to_string(n->ma64.gap[i]) + " want " +
                         std::to_string(gaps_seen[i]));
                // On equal gaps the later offset wins: gaps {4, 9, 9} give 2, and the metadata
                // must name that same slot.
                if (gaps_seen[i] >= gaps_seen[best])
                    best = i;
            }
            if (n->ma64.meta.gap != best)
                fail("metadata gap offset");
        }
        return maxgap;
    }

    // Validates the tree in each form its root can take (NULL, a bare entry, a node) and refills
    // ranges, which entries() then reads. The height is fetched before the walk because walk
    // measures leaf depth against it.
    bool run()
    {
        using namespace orvek;
        ranges.clear();
        err.clear();
        nodes = 0;
        height = mt_height(mt);
        void* root = mt->root;
        if (!root) {
            if (height)
                fail("empty tree with height");
            ranges.push_back({0, MAX, nullptr});
        } else if (!xa_is_node(root)) {
            if (height)
                fail("root entry with height");
            // An entry held directly in the root covers index 0 alone; everything above it is
            // empty.
            ranges.push_back({0, 0, root});
            ranges.push_back({1, MAX, nullptr});
        } else {
            maple_enode* e = mte_safe_root(root);
            if (mte_to_node(e)->parent != mt_mk_root_parent(mt))
                fail("root parent word");
            if (!height)
                fail("node root with height 0");
            walk(e, 0, MAX, 1);
            if (ranges.empty() || ranges.back().hi != MAX)
                fail("ranges do not reach the end");
        }
        return err.empty();
    }

    std::vector<range> entries() const
    {
        std::vector<range> out;
        for (const range& r : ranges)
            if (r.entry)
                out.push_back(r);
        return out;
    }
};

// Reference: non-NULL ranges keyed by their first index.
struct model {
    std::map<unsigned long, range> m;

    // Overwrites [lo, hi] and keeps what sticks out on either side. With [10,15] present, storing
    // 12..13 leaves [10,11], [12,13] and [14,15]. A NULL entry only clears, so the map never holds
    // NULL ranges.
    void store(unsigned long lo, unsigned long hi, void* entry)
    {
        // upper_bound skips a range that starts at or before lo, so the one before it is taken too
        // if it still reaches lo.
        auto it = m.upper_bound(lo);
        if (it != m.begin()) {
            auto prev = std::prev(it);
            if (prev->second.hi >= lo)
                it = prev;
        }
        std::vector<range> keep;
        while (it != m.end() && it->second.lo <= hi) {
            range r = it->second;
            it = m.erase(it);
            if (r.lo < lo)
                keep.push_back({r.lo, lo - 1, r.entry});
            if (r.hi > hi)
                keep.push_back({hi + 1, r.hi, r.entry});
        }
        for (const range& r : keep)
            m[r.lo] = r;
        if (entry)
            m[lo] = {lo, hi, entry};
    }

    // The pointer refers into the map, so a caller must copy the fields before a store that
    // replaces this range.
    const range* find(unsigned long index) const
    {
        auto it = m.upper_bound(index);
        if (it == m.begin())
            return nullptr;
        --it;
        return it->second.hi >= index ? &it->second : nullptr;
    }

    void* load(unsigned long index) const
    {
        const range* r = find(index);
        return r ? r->entry : nullptr;
    }

    bool any_in(unsigned long lo, unsigned long hi) const
    {
        const range* r = find(lo);
        if (r)
            return true;
        auto it = m.upper_bound(lo);
        return it != m.end() && it->second.lo <= hi;
    }

    std::vector<range> entries() const
    {
        std::vector<range> out;
        for (auto& [k, r] : m)
            out.push_back(r);
        return out;
    }

    // The lowest (or highest) window of size within [min, max] free of entries.
    bool empty_area(unsigned long min, unsigned long max, unsigned long size, bool rev, unsigned long* start) const
    {
        // Free ranges are the complement of the entries.
        std::vector<std::pair<unsigned long, unsigned long>> free;
        unsigned long next = 0;
        bool done = false;
        for (auto& [k, r] : m) {
            if (r.lo > next)
                free.push_back({next, r.lo - 1});
            // Stops before r.hi + 1 would step past the end of the index space.
            if (r.hi == MAX) {
                done = true;
                break;
            }
            next = r.hi + 1;
        }
        if (!done)
            free.push_back({next, MAX});
        bool found = false;
        for (auto [a, b] : free) {
            unsigned long s = a > min ? a : min;
            unsigned long e = b < max ? b : max;
            // Compares lengths less one, so no sum can overflow; size must be at least 1. A window
            // [16,19] gives 3, which fits size 4 and fails size 5.
            if (s > e || e - s < size - 1)
                continue;
            if (!rev) {
                *start = s;
                return true;
            }
            *start = e - size + 1;
            // Free ranges are in ascending order, so the last fit to overwrite *start is the
            // highest; without a fit *start is left untouched.
            found = true;
        }
        return found;
    }
};

inline std::string dump(const std::vector<range>& v)
{
    std::ostringstream os;
    for (const range& r : v)
        os << "[" << r.lo << "," << r.hi << "]=" << r.entry << " ";
    return os.str();
}

}  // namespace mt_test
