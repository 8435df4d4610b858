// A flat model of a namespace's main policy database, shared by the
// database tests and the database fuzz target: the live policies in the
// order of their chains, with the keys the lookup's tie rules read.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "xfrm_policy_internal.h"

#include <orvek/flow.h>
#include <orvek/socket_abi.h>

namespace xfrm_test {

using namespace orvek;

// The flat model: live policies with the order keys the lookup's tie
// rules read.
struct model_entry {
    xfrm_policy* p;
    int dir;
    u64 age;        // link order
    bool exact;
    u32 pos;        // last place in the inexact list (kept when exact)
};

struct spd_model {
    struct net* net;
    std::vector<model_entry> all;
    std::vector<xfrm_policy*> exact_order[3], inexact_order[3];
    u8 lbits4 = 32, rbits4 = 32;
    u64 ages = 0;

    bool is_exact(const xfrm_policy* p, int dir) const
    {
        u8 d = dir == 1 ? rbits4 : lbits4, s = dir == 1 ? lbits4 : rbits4;
        return p->selector.dst_prefix_len >= d && p->selector.src_prefix_len >= s;
    }
    model_entry* find(const xfrm_policy* p)
    {
        for (auto& e : all)
            if (e.p == p)
                return &e;
        return nullptr;
    }
    // The chain rule on a flat order.
    static void place(std::vector<xfrm_policy*>& order, xfrm_policy* p, xfrm_policy* replaced)
    {
        auto it = std::find(order.begin(), order.end(), replaced);
        if (replaced && it != order.end() && replaced->priority == p->priority) {
            *it = p;
            return;
        }
        if (replaced && it != order.end())
            order.erase(it);
        auto at = std::find_if(order.begin(), order.end(), [&](xfrm_policy* q) { return q->priority > p->priority; });
        order.insert(at, p);
    }
    void renumber(int dir)
    {
        for (size_t i = 0; i < inexact_order[dir].size(); i++)
            find(inexact_order[dir][i])->pos = u32(i);
    }
    // The live policy an insert of `p` replaces (the insert first reduces
    // the mark value to its mask).
    xfrm_policy* equal_of(const xfrm_policy* p, int dir)
    {
        for (auto& e : all) {
            const xfrm_policy* q = e.p;
            if (e.dir == dir && q->type == p->type && q->if_id == p->if_id &&
                !std::memcmp(&q->selector, &p->selector, sizeof(p->selector)) &&
                q->mark.value == (p->mark.value & p->mark.mask) && q->mark.mask == p->mark.mask)
                return e.p;
        }
        return nullptr;
    }
    // The chain rule as a walk: the new policy goes after the last other
    // policy of no higher priority met before the walk stops, which it
    // does at the equal policy (unless the new priority is higher) or at
    // the first higher priority after it; at the head when there is none.
    static size_t chain_rule_place(const std::vector<xfrm_policy*>& order, const xfrm_policy* p,
                                   const xfrm_policy* replaced)
    {
        size_t at = 0;
        bool found_equal = false;
        for (size_t i = 0; i < order.size(); i++) {
            const xfrm_policy* q = order[i];
            if (q == replaced) {
                found_equal = true;
                if (p->priority > q->priority)
                    continue;
                break;
            }
            if (p->priority >= q->priority) {
                at = i + 1;
                continue;
            }
            if (found_equal)
                break;
        }
        return at;
    }
    // The list is renumbered before the replaced policy leaves it.
    void insert(xfrm_policy* p, int dir, xfrm_policy* replaced)
    {
        bool exact = is_exact(p, dir);
        auto& mine = exact ? exact_order[dir] : inexact_order[dir];
        size_t at = chain_rule_place(mine, p, replaced && find(replaced)->exact == exact ? replaced : nullptr);
        mine.insert(mine.begin() + long(at), p);
        all.push_back({p, dir, ages++, exact, 0});
        if (!exact)
            renumber(dir);
        remove_entry(replaced);
    }
    // Deletions leave the positions as they are.
    void remove_entry(xfrm_policy* p)
    {
        if (!p)
            return;
        auto it = std::find_if(all.begin(), all.end(), [&](const model_entry& e) { return e.p == p; });
        if (it == all.end())
            return;
        for (auto* order : {&exact_order[it->dir], &inexact_order[it->dir]}) {
            auto o = std::find(order->begin(), order->end(), p);
            if (o != order->end())
                order->erase(o);
        }
        all.erase(it);
    }
    void rebuild(u8 l, u8 r)
    {
        lbits4 = l;
        rbits4 = r;
        std::vector<model_entry*> by_age;
        for (auto& e : all)
            by_age.push_back(&e);
        std::sort(by_age.begin(), by_age.end(), [](auto* a, auto* b) { return a->age < b->age; });
        for (int d = 0; d < 3; d++)
            exact_order[d].clear(), inexact_order[d].clear();
        for (model_entry* e : by_age) {
            e->exact = is_exact(e->p, e->dir);
            place(e->exact ? exact_order[e->dir] : inexact_order[e->dir], e->p, nullptr);
        }
        for (int d = 0; d < 3; d++)
            renumber(d);
    }
    // The policy a flow must get: the exact candidate (lowest priority,
    // earliest in chain order) against the inexact one (lowest priority,
    // then pos), an inexact one of equal priority winning when its pos is
    // not above the candidate's.
    xfrm_policy* lookup(const ipv4_flow* fl, int dir, u32 if_id)
    {
        auto matches = [&](xfrm_policy* p) {
            return p->family == AF_INET && p->if_id == if_id && (fl->flowi4_mark & p->mark.mask) == p->mark.value &&
                   p->type == 0 && xfrm_selector_match(&p->selector, fl, AF_INET);
        };
        xfrm_policy* exact = nullptr;
        for (xfrm_policy* p : exact_order[dir])
            if (matches(p)) {
                exact = p;
                break;
            }
        xfrm_policy* inexact = nullptr;
        for (xfrm_policy* p : inexact_order[dir])
            if (matches(p) && (!inexact || p->priority < inexact->priority))
                inexact = p;
        if (!exact || !inexact)
            return exact ? exact : inexact;
        if (inexact->priority < exact->priority ||
            (inexact->priority == exact->priority && find(inexact)->pos <= find(exact)->pos))
            return inexact;
        return exact;
    }
};

}  // namespace xfrm_test
