// Operation sequences on the initial namespace's policy database: inserts
// (replacing, exclusive, with wanted indices), deletes, finds by index and
// by selector (deleting or not), flushes and rebuilds under new
// thresholds, each followed by a comparison with a flat model: the counts
// per direction, the indices' direction bits, the inexact positions, a
// walk over every policy and lookups of flows the input picks. Each input
// starts and ends with an empty database at the initial thresholds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "net/xfrm/spd_model.h"

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

using xfrm_test::model_entry;
using xfrm_test::spd_model;

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

struct reader {
    const uint8_t* p;
    size_t left;
    bool more() const { return left > 0; }
    u8 byte()
    {
        // Running out of input is not an error: further reads give 0, so a half-read operation
        // still completes, and the four lookups in check_model still run on a flow of zero bytes.
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

// A disagreement with the model ends the run, naming the check.
void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "xfrm_spd: the check at line %d failed\n", line);
        std::abort();
    }
}

u32 pool_addr(u8 b)
{
    static const u32 nets[] = {0x0a000000, 0x0a010000, 0x0a010200, 0xc0a80000};
    return nets[b & 3] | u32((b >> 2) % 3) << 8 | u32((b >> 4) % 3);
}

u32 mask_of(u32 a, u8 plen) { return plen ? a & (~0u << (32 - plen)) : 0; }

// Takes four bytes before allocating. The first holds both prefix lengths (three bits each), the
// interface id (bit 6) and the type (bit 7). The caller gets the allocation's reference and must
// drop it.
xfrm_policy* new_policy(struct net* net, reader& r)
{
    static const u8 plens[] = {0, 8, 16, 20, 24, 30, 32, 32};
    u8 lens = r.byte();
    u8 dplen = plens[lens & 7], splen = plens[(lens >> 3) & 7];
    u32 d = pool_addr(r.byte()), s = pool_addr(r.byte());
    u8 flags = r.byte();
    xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.dst_addr.a4 = cpu_to_be32(mask_of(d, dplen));
    p->selector.dst_prefix_len = dplen;
    p->selector.src_addr.a4 = cpu_to_be32(mask_of(s, splen));
    p->selector.src_prefix_len = splen;
    p->priority = flags & 3;
    // Without bit 2 the policy keeps its protocol and ports unset. The values chosen here, TCP or
    // UDP and port 1000 or 1001, are the ones flow_of produces, so lookups can hit.
    if (flags & 4) {
        p->selector.proto = (flags & 8) ? IPPROTO_UDP : IPPROTO_TCP;
        p->selector.dst_port = cpu_to_be16(u16(1000 + ((flags >> 4) & 1)));
        p->selector.dst_port_mask = cpu_to_be16(0xffff);
    }
    p->mark = {u32((flags >> 5) & 1), u32((flags >> 6) & 1)};
    p->if_id = (lens >> 6) & 1;
    p->type = lens >> 7;
    return p;
}

ipv4_flow flow_of(reader& r)
{
    u8 a = r.byte(), b = r.byte();
    ipv4_flow fl{};
    fl.daddr = cpu_to_be32(pool_addr(a));
    fl.saddr = cpu_to_be32(pool_addr(b));
    fl.flowi4_proto = (b & 0x40) ? IPPROTO_UDP : IPPROTO_TCP;
    fl.fl4_dport = cpu_to_be16(u16(1000 + (a >> 7)));
    fl.fl4_sport = cpu_to_be16(5);
    fl.flowi4_mark = (b >> 7) & 1;
    return fl;
}

int collect(xfrm_policy* p, int dir, int, void* data)
{
    static_cast<std::multiset<std::pair<xfrm_policy*, int>>*>(data)->insert({p, dir});
    return 0;
}

// Takes up to twelve bytes for its lookups, so the state check also moves the input on for the
// next step.
void check_model(spd_model& m, reader& r)
{
    struct net* net = m.net;
    // A pending resize of the hash tables has to finish before they are compared.
    flush_work(&net->xfrm.resize_work);
    // Multisets, so that a policy the walk visits twice shows up as a difference.
    std::multiset<std::pair<xfrm_policy*, int>> seen, want;
    unsigned counts[3] = {};
    for (model_entry& e : m.all) {
        counts[e.dir]++;
        want.insert({e.p, e.dir});
        check((e.p->index & 7) == u32(e.dir));
        // Only inexact policies have their position compared; entries the model marks exact are
        // exempt.
        check(e.exact || e.p->pos == e.pos);
    }
    for (int dir = 0; dir < 3; dir++)
        check(net->xfrm.policy_counts[dir] == counts[dir]);
    struct xfrm_policy_walk walk;
    xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
    int err = xfrm_policy_walk(net, &walk, collect, &seen);
    xfrm_policy_walk_done(&walk, net);
    check(err == (m.all.empty() ? -ENOENT : 0));
    check(seen == want);
    for (int i = 0; i < 4; i++) {
        ipv4_flow fl = flow_of(r);
        u8 sel = r.byte();
        int dir = sel % 3;
        u32 if_id = (sel >> 2) & 1;
        xfrm_policy* got = xfrm_policy_lookup_bytype(net, &fl, AF_INET, u8(dir), if_id);
        check(got == m.lookup(&fl, dir, if_id));
        // A successful lookup returns a reference, which is dropped once the pointer is compared.
        if (got)
            xfrm_pol_put(got);
    }
}

// Both thresholds change under the seqlock's write side, so a reader never mixes an old one with a
// new one. Waiting for the work means the rebuilt tables are in place on return.
void set_thresholds(struct net* net, u8 l, u8 rbits)
{
    write_seqlock(&net->xfrm.threshold_work.lock);
    net->xfrm.threshold_work.local_bits4 = l;
    net->xfrm.threshold_work.remote_bits4 = rbits;
    write_sequnlock(&net->xfrm.threshold_work.lock);
    xfrm_policy_hash_rebuild(net);
    flush_work(&net->xfrm.threshold_work.work);
}

void one_sequence(reader& r)
{
    struct net* net = &init_net;
    spd_model m{net};
    for (int step = 0; step < 64 && r.more(); step++) {
        u8 op = r.byte() % 8;
        if (op <= 2) {
            int dir = op;
            xfrm_policy* p = new_policy(net, r);
            if (!p)
                return;
            u8 idx = r.byte();
            bool exclusive = idx & 1;
            // Bit 1 asks for an index, built from the upper six bits with the direction in the low
            // three. For idx = 0x16 and direction 1 that is 5 << 3 | 1 = 41. A result of 0 counts
            // as no request.
            u32 wanted = (idx & 2) ? (u32(idx >> 2) << 3 | u32(dir)) : 0;
            p->index = wanted;
            xfrm_policy* equal = m.equal_of(p, dir);
            bool taken = false;
            for (model_entry& e : m.all)
                taken |= e.p->index == wanted;
            // Read before the insert, which may release the policy being replaced.
            u32 old_index = equal ? equal->index : 0;
            int err = xfrm_policy_insert(dir, p, exclusive);
            if (exclusive && equal) {
                check(err == -EEXIST);
                // The refused policy never entered the database, so it is marked dead here before
                // its reference goes.
                p->walk.dead = 1;
                xfrm_pol_put(p);
            } else {
                check(err == 0);
                check(!equal || p->index == old_index);
                // A requested index is only guaranteed when nothing is replaced and no policy
                // already had it; a replacement inherits the old index instead.
                check(equal || !wanted || taken || p->index == wanted);
                m.insert(p, dir, equal);
                xfrm_pol_put(p);
            }
        } else if (op <= 5) {
            u8 sel = r.byte();
            if (m.all.empty())
                continue;
            // A copy, since remove_entry changes the vector while e is still needed.
            model_entry e = m.all[sel % m.all.size()];
            bool del = (sel >> 6) & 1;
            if (op == 3) {
                // The extra reference keeps the policy alive for the second delete, which must
                // find it already gone.
                xfrm_pol_hold(e.p);
                check(xfrm_policy_delete(e.p, e.dir) == 0);
                check(xfrm_policy_delete(e.p, e.dir) == -ENOENT);
                m.remove_entry(e.p);
                xfrm_pol_put(e.p);
            } else if (op == 4) {
                // Starts at a value neither outcome expects, so a call that leaves it unset fails
                // the check.
                int err = 1;
                // Bit 7 asks in the next direction, 2 wrapping to 0. The index carries its own
                // direction, so that search must find nothing.
                int dir = (sel >> 7) ? (e.dir + 1) % 3 : e.dir;
                xfrm_policy* got = xfrm_policy_byid(net, &e.p->mark, e.p->if_id, e.p->type, dir, e.p->index, del, &err);
                if (dir != e.dir) {
                    check(!got && err == -ENOENT);
                } else {
                    check(got == e.p && err == 0);
                    if (del)
                        m.remove_entry(e.p);
                    xfrm_pol_put(got);
                }
            } else {
                int err = 1;
                xfrm_selector s = e.p->selector;
                bool miss = sel >> 7;
                if (miss)
                    s.src_port = cpu_to_be16(7);
                xfrm_policy* got = xfrm_policy_bysel_ctx(net, &e.p->mark, e.p->if_id, e.p->type, e.dir, &s, nullptr, del,
                                                         &err);
                check(err == 0 && got == (miss ? nullptr : e.p));
                if (got) {
                    if (del)
                        m.remove_entry(e.p);
                    xfrm_pol_put(got);
                }
            }
        } else if (op == 6) {
            u8 type = r.byte() & 1;
            bool any = false;
            // Collected first, because removing entries while looping over m.all would upset the
            // iteration, and the types must be read before the flush releases the policies.
            std::vector<xfrm_policy*> gone;
            for (model_entry& e : m.all) {
                if (e.p->type == type) {
                    any = true;
                    gone.push_back(e.p);
                }
            }
            check(xfrm_policy_flush(net, type, true) == (any ? 0 : -ESRCH));
            for (xfrm_policy* p : gone)
                m.remove_entry(p);
        } else {
            static const u8 bits[] = {32, 24, 16, 8, 0, 32, 20, 30};
            u8 b = r.byte();
            // For b = 0x0b the low three bits give 8 local bits and the next three give 24 remote
            // bits.
            u8 l = bits[b & 7], rb = bits[(b >> 3) & 7];
            set_thresholds(net, l, rb);
            m.rebuild(l, rb);
        }
        check_model(m, r);
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->size};
    one_sequence(r);
    struct net* net = &init_net;
    // The initial namespace outlives each input, so both types are emptied here. The results are
    // ignored, as a type with no policies gives -ESRCH.
    xfrm_policy_flush(net, 0, true);
    xfrm_policy_flush(net, 1, true);
    set_thresholds(net, 32, 32);
    flush_work(&net->xfrm.resize_work);
    {
        // The inexact flush runs with the policy lock held, and the scope releases it before the
        // final check and settle.
        spin_bh_guard guard(&net->xfrm.policy_lock);
        __xfrm_policy_inexact_flush(net);
    }
    check(list_empty(&net->xfrm.all_policies));
    fuzz::settle();
}

void setup(void*) {}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
