// Packet buffers for the socket tests with bytes in every layer: the linear
// part, page fragments and frag-list members.
#pragma once

#include <cstring>
#include <string>

#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>

namespace socktest {

using namespace orvek;

// A buffer holding text in its linear part.
inline sk_buff* text_skb(const std::string& s)
{
    sk_buff* skb = alloc_skb(unsigned(s.size()) + 16, GFP_KERNEL);
    std::memcpy(skb_put(skb, unsigned(s.size())), s.data(), s.size());
    return skb;
}

// Adds a page fragment holding text at offset off of a fresh page.
inline void add_frag(sk_buff* skb, const std::string& s, unsigned off)
{
    page* p = alloc_page(GFP_KERNEL);
    std::memcpy(static_cast<char*>(page_address(p)) + off, s.data(), s.size());
    skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, int(off), int(s.size()), 4096);
}

// Chains a buffer onto the frag list.
inline void add_frag_list(sk_buff* skb, sk_buff* part)
{
    sk_buff** tail = &skb_shinfo(skb)->frag_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = part;
    skb->len += part->len;
    skb->data_len += part->len;
    skb->truesize += part->truesize;
}

// "head" in the linear part, "frag-one" and "frag-two" in fragments and
// "tail-part" in a frag-list buffer: 29 bytes.
inline const std::string kModel = "headfrag-onefrag-twotail-part";
inline sk_buff* three_layer_skb()
{
    sk_buff* skb = text_skb("head");
    add_frag(skb, "frag-one", 100);
    add_frag(skb, "frag-two", 4000);  // near the end of its page
    add_frag_list(skb, text_skb("tail-part"));
    return skb;
}

}  // namespace socktest
