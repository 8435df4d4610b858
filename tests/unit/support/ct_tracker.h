// A connection tracker for one test: installed as the tracking hook for the
// object's lifetime, with one entry whose first reference is the test's. It
// counts the entries it is asked to destroy, and gives packets the entry's
// word with a reference of their own.
#pragma once

#include <orvek/netfilter.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>

namespace test_support {

struct ct_tracker {
    static inline int destroyed = 0;
    static inline orvek::nf_conntrack* last = nullptr;
    static void destroy(orvek::nf_conntrack* ct)
    {
        destroyed++;
        last = ct;
    }
    // A packet made for another (an ICMP error) joins its connection.
    static void attach(orvek::sk_buff* nskb, const orvek::sk_buff* skb)
    {
        orvek::nf_conntrack_get(orvek::skb_nfct(skb));
        nskb->ct_ref = skb->ct_ref;
    }
    static constexpr struct orvek::nf_ct_hook hook = {
        .update = nullptr, .destroy = destroy, .get_tuple_skb = nullptr, .attach = attach, .set_closing = nullptr};

    const struct orvek::nf_ct_hook* saved = orvek::nf_ct_hook;
    alignas(8) orvek::nf_conntrack entry;

    ct_tracker()
    {
        destroyed = 0;
        last = nullptr;
        orvek::refcount_set(&entry.use, 1);
        orvek::nf_ct_hook = &hook;
    }
    ~ct_tracker() { orvek::nf_ct_hook = saved; }
    ct_tracker(const ct_tracker&) = delete;
    ct_tracker& operator=(const ct_tracker&) = delete;

    // The word of a packet in the entry's connection (state 2), counted for
    // that packet.
    unsigned long packet_ref()
    {
        orvek::refcount_inc(&entry.use);
        return reinterpret_cast<unsigned long>(&entry) | 2;
    }
    unsigned refs() const { return orvek::refcount_read(&entry.use); }
};

}  // namespace test_support
