// The LRU hash map against a model of its lists: not a strict LRU but the
// active, inactive, free and local lists with their reference bits, free
// target, rotation position and scan limits. The model predicts which key
// each insertion evicts; the map must hold exactly the model's keys after
// every command.
#include <orvek/bpf_map_types.h>

#include <map>
#include <random>
#include <set>

#include "real_maps.h"

namespace bpf_lru_model_tests {
namespace {

using namespace bpf_test;
using orvek::u32;

// Circular lists over node numbers, with one sentinel per list.
struct lru_model {
    // The order matters: ACTIVE and INACTIVE must stay 0 and 1, since they index counts and
    // to_free recognises them by type < 2.
    enum { ACTIVE, INACTIVE, FREE, LFREE, LPENDING, NLISTS };
    u32 n;
    // Nodes are numbered 0 to n - 1 and the list sentinels follow from n on, so next and prev have
    // NLISTS more entries than type.
    std::vector<int> next, prev, type;
    std::vector<bool> ref;
    std::vector<long> key_of;  // the key whose element the node is, or -1
    // The inverse of key_of. Both change together: a key in the table names a node whose key_of is
    // that key.
    std::map<u32, int> table;  // key -> node
    u32 counts[2] = {};
    // The place where the next scan of the inactive list resumes: a node on that list, or its
    // sentinel.
    int rotation;
    u32 target_free;
    static constexpr u32 NR_SCANS = 128;

    int head(int list) const { return int(n) + list; }
    explicit lru_model(u32 nodes)
        : n(nodes), next(nodes + NLISTS), prev(nodes + NLISTS), type(nodes, FREE), ref(nodes), key_of(nodes, -1)
    {
        for (int l = 0; l < NLISTS; l++)
            next[head(l)] = prev[head(l)] = head(l);
        // Each node is added at the front, so the highest number ends up first. With 10 nodes and
        // a target of 5, the first refill moves 9, 8, 7, 6, 5 and the first pop returns 5.
        for (u32 i = 0; i < n; i++)
            add(int(i), head(FREE));
        rotation = head(INACTIVE);
        target_free = std::clamp(n / 2, 1u, 128u);
    }
    // Links x directly behind h. With a sentinel as h that is the front of the list, so the newest
    // node is at next[head] and the oldest at prev[head]. The node must not be on a list already.
    void add(int x, int h)
    {
        next[x] = next[h];
        prev[x] = h;
        prev[next[h]] = x;
        next[h] = x;
    }
    void del(int x)
    {
        next[prev[x]] = next[x];
        prev[next[x]] = prev[x];
    }
    void move(int x, int h)
    {
        del(x);
        add(x, h);
    }
    bool empty(int list) const { return next[head(list)] == head(list); }
    static bool local(int t) { return t == LFREE || t == LPENDING; }

    // The table gives the node's element up when it holds one.
    bool evict(int x)
    {
        // A node without a key cannot be evicted, just as the real table refuses an element it
        // does not hold. The lists are untouched here; the caller moves the node.
        if (key_of[x] < 0)
            return false;
        table.erase(u32(key_of[x]));
        key_of[x] = -1;
        return true;
    }
    void to_free(int x, int list, int t)
    {
        // The rotation position steps back before the node leaves the inactive list. Otherwise it
        // would follow the node into a free list and the next scan would start there.
        if (rotation == x)
            rotation = prev[rotation];
        if (type[x] < 2)
            counts[type[x]]--;
        type[x] = t;
        move(x, head(list));
    }
    void move_in(int x, int t)
    {
        // For nodes coming from the pending list, which is not counted, so there is no old count
        // to lower. move_global is the counterpart for nodes already on the active or inactive
        // list.
        counts[t]++;
        type[x] = t;
        ref[x] = false;
        move(x, head(t));
    }
    void move_global(int x, int t)
    {
        if (type[x] != t) {
            counts[type[x]]--;
            counts[t]++;
            type[x] = t;
        }
        // Moving a node uses up its reference: it must be touched again to be spared by a later
        // scan.
        ref[x] = false;
        if (rotation == x)
            rotation = prev[rotation];
        move(x, head(t));
    }
    void rotate()
    {
        // The active list is scanned only while it is longer than the inactive one. Unreferenced
        // nodes are demoted, and referenced ones go back to the front with their bit cleared.
        if (counts[INACTIVE] < counts[ACTIVE]) {
            // Referenced nodes are moved to the front during the scan, so the original first node
            // is remembered as the end. Without it the scan would meet the nodes it has just
            // moved.
            int first = next[head(ACTIVE)];
            u32 i = 0;
            for (int cur = prev[head(ACTIVE)], p; cur != head(ACTIVE); cur = p) {
                p = prev[cur];
                move_global(cur, ref[cur] ? ACTIVE : INACTIVE);
                if (cur == first || ++i == NR_SCANS)
                    break;
            }
        }
        if (empty(INACTIVE))
            return;
        // The scan runs backwards from the rotation position, so the node on its other side is the
        // last of a full round. The sentinel is skipped, as it is not a node.
        int last = next[rotation];
        if (last == head(INACTIVE))
            last = next[last];
        int cur = rotation, nxt = cur;
        u32 i = 0;
        while (i < NR_SCANS) {
            // Passing the sentinel does not count towards the scan limit.
            if (cur == head(INACTIVE)) {
                cur = prev[cur];
                continue;
            }
            // Read before the move, which changes the links of cur. This is also where the next
            // rotation resumes.
            nxt = prev[cur];
            if (ref[cur])
                move_global(cur, ACTIVE);
            if (cur == last)
                break;
            cur = nxt;
            i++;
        }
        rotation = nxt;
    }
    u32 shrink(u32 target, int list, int t)
    {
        u32 freed = 0, i = 0;
        // Goes from the oldest inactive node towards newer ones. Referenced nodes are promoted
        // instead of freed, and nodes the table keeps are passed over but still count towards the
        // limit.
        for (int cur = prev[head(INACTIVE)], p; cur != head(INACTIVE) && i < NR_SCANS; cur = p, i++) {
            p = prev[cur];
            if (ref[cur]) {
                move_global(cur, ACTIVE);
            } else if (evict(cur)) {
                to_free(cur, list, t);
                if (++freed == target)
                    break;
            }
        }
        if (freed)
            return freed;
        // Nothing was freed, so one node is now taken without regard to its reference bit. The
        // scan above may have promoted all inactive nodes, in which case the active list is used.
        int force = empty(INACTIVE) ? ACTIVE : INACTIVE;
        for (int cur = prev[head(force)], p; cur != head(force); cur = p) {
            p = prev[cur];
            if (evict(cur)) {
                to_free(cur, list, t);
                return 1;
            }
        }
        return 0;
    }
    void refill()
    {
        // Pending nodes join the global lists first, oldest first, so that the rotation and the
        // shrink that follow can already consider them.
        for (int cur = prev[head(LPENDING)], p; cur != head(LPENDING); cur = p) {
            p = prev[cur];
            move_in(cur, ref[cur] ? ACTIVE : INACTIVE);
        }
        rotate();
        u32 moved = 0;
        for (int cur = next[head(FREE)], nx; cur != head(FREE) && moved < target_free; cur = nx) {
            nx = next[cur];
            to_free(cur, LFREE, LFREE);
            moved++;
        }
        // Evicts just what the free list could not supply: with a target of 5 and 2 free nodes,
        // shrink is asked for 3.
        if (moved < target_free)
            shrink(target_free - moved, LFREE, LFREE);
    }
    int pop()
    {
        int x = -1;
        if (empty(LFREE))
            refill();
        if (!empty(LFREE)) {
            x = next[head(LFREE)];
            del(x);
        } else {
            // The first pass looks for the oldest unreferenced pending node, and the second
            // ignores the reference bits.
            for (int pass = 0; pass < 2 && x < 0; pass++)
                for (int cur = prev[head(LPENDING)]; cur != head(LPENDING); cur = prev[cur])
                    if ((pass == 1 || !ref[cur]) && evict(cur)) {
                        x = cur;
                        del(x);
                        break;
                    }
        }
        if (x >= 0) {
            type[x] = LPENDING;
            ref[x] = false;
            add(x, head(LPENDING));
        }
        return x;
    }
    void push(int x)
    {
        // A node that is still pending goes back to the local free list. One that has reached the
        // global lists goes to the global free list, and to_free corrects the counts.
        if (type[x] == LPENDING) {
            ref[x] = false;
            move(x, head(LFREE));
            type[x] = LFREE;
            return;
        }
        to_free(x, FREE, FREE);
    }
    // The map's commands.
    bool update(u32 key)
    {
        // A node is taken before the old key is looked up, so even a replacement can evict, and it
        // may evict its own key. With one node, updating key 5 twice evicts 5 first; the lookup
        // below then misses and the new element starts unreferenced.
        int x = pop();
        if (x < 0)
            return false;
        auto old = table.find(key);
        if (old != table.end()) {
            // An element that replaces an existing one starts out referenced, while a newly
            // inserted key does not.
            ref[x] = true;
            int o = old->second;
            key_of[o] = -1;
            push(o);
        }
        table[key] = x;
        key_of[x] = long(key);
        return true;
    }
    void remove(u32 key)
    {
        // The key must be present, since at() throws otherwise. The test calls remove and touch
        // only for keys the model holds.
        int x = table.at(key);
        table.erase(key);
        key_of[x] = -1;
        push(x);
    }
    void touch(u32 key) { ref[table.at(key)] = true; }
};

struct LruModel : RealMaps {};

TEST_F(LruModel, TheModelPredictsEveryEviction)
{
    std::mt19937 rng(2024);
    // The sizes reach both ends of the free target: 1 node gives 1, and 300 nodes give 128 instead
    // of 150. With 300 nodes the lists can also grow beyond the 128 nodes of one scan.
    for (u32 max_entries : {1u, 2u, 10u, 37u, 300u}) {
        SCOPED_TRACE(testing::Message() << "max_entries " << max_entries);
        long fd = create(map_attr(orvek::BPF_MAP_TYPE_LRU_HASH, 4, 8, max_entries));
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        lru_model model(max_entries);
        // About three times as many keys as entries, for example 32 keys for 10 entries, so that
        // insertions have to evict often.
        const u32 key_space = max_entries * 3 + 2;
        std::set<u32> ever;
        for (int step = 0; step < campaign_steps(2000); step++) {
            u32 key = rng() % key_space;
            u32 what = rng() % 10;
            if (what < 5) {
                // Both sides run the same command here. The model's own eviction happens inside
                // update and is compared key by key further down.
                ASSERT_EQ(map_update(fd, u32_bytes(key), u64_bytes(key)), model.update(key) ? 0 : -ENOMEM) << step;
                ever.insert(key);
            } else if (what < 8) {
                // A program's lookup marks the element referenced.
                bool here = model.table.count(key);
                void* v = map->ops->map_lookup_elem(map, &key);
                ASSERT_EQ(v != nullptr, here) << step;
                if (here)
                    model.touch(key);
            } else {
                bool here = model.table.count(key);
                ASSERT_EQ(map_delete(fd, u32_bytes(key)), here ? 0 : -ENOENT) << step;
                if (here)
                    model.remove(key);
            }
            // Small maps are checked after each step, larger ones after every tenth, because a
            // check looks up all keys inserted so far. Evicted keys are in that set too, so a
            // wrong victim shows up as one key missing and another one too many.
            if (step % 10 == 0 || max_entries < 20) {
                // The system call's lookups leave the reference bits alone.
                for (u32 k : ever) {
                    bytes v(8);
                    ASSERT_EQ(map_lookup(fd, u32_bytes(k), v), model.table.count(k) ? 0 : -ENOENT)
                        << "step " << step << " key " << k;
                }
            }
        }
        // The map's own element counter must agree with the model after all the insertions,
        // evictions and deletions.
        EXPECT_EQ(*map->elem_count, orvek::s64(model.table.size()));
        close_fd(fd);
    }
}

}  // namespace
}  // namespace bpf_lru_model_tests
