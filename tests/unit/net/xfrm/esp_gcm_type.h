// A test ESP transform with real protection: RFC 4303 framing over the
// image's rfc4106(gcm(aes)) (RFC 4106: a 20-byte key whose last 4 bytes are
// the salt, an 8-byte explicit IV, a 16-byte check value). The associated
// data is SPI and sequence number, with the upper 32 bits of an extended
// sequence number between them on states with ESN (RFC 4303 section 2.2.1,
// RFC 4106 section 5). A state with a UDP encapsulation template carries
// its ESP packets behind a UDP header (RFC 3948) on output.
//
// The state's `data` is the AEAD transform itself, which is what the
// framework's payload-MTU computation reads for an ESP state.
//
// In asynchronous mode the transform does its work at once but leaves the
// packet to the test and answers -EINPROGRESS, as a crypto engine that
// completes later would; the test completes it through the resume entries.
#pragma once

#include <cstring>

#include <orvek/byteorder.h>
#include <orvek/crypto/aead.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/scatterlist.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/udp.h>
#include <orvek/xfrm.h>

namespace xfrm_test {

using namespace orvek;

constexpr unsigned GCM_ESP_HLEN = 8;  // SPI, sequence number
constexpr unsigned GCM_IV = 8;
constexpr unsigned GCM_ICV = 16;
constexpr unsigned GCM_KEY = 20;  // AES-128 key and salt

struct gcm_control {
    // The key the next state's initialisation takes.
    u8 key[GCM_KEY] = {};
    bool async = false;
    sk_buff* pending_in = nullptr;
    int pending_in_result = 0;
    sk_buff* pending_out = nullptr;
    int init_errors = 0;
};
inline gcm_control gcm_ctl;

inline crypto_aead* gcm_aead(const xfrm_state* x) { return static_cast<crypto_aead*>(x->data); }
inline bool gcm_esn(const xfrm_state* x) { return x->props.flags & XFRM_STATE_ESN; }

// A flat buffer in kernel memory, which the crypto layer's lists map.
struct gcm_buffer {
    u8* p;
    explicit gcm_buffer(unsigned n) : p(static_cast<u8*>(kzalloc(n, GFP_ATOMIC))) {}
    ~gcm_buffer() { kfree(p); }
    u8& operator[](unsigned i) { return p[i]; }
};

// Runs the AEAD over one flat buffer: aad | iv | text (| tag on decrypt).
inline int gcm_run(crypto_aead* aead, bool encrypt, u8* buf, unsigned aadlen, unsigned textlen)
{
    aead_request* req = aead_request_alloc(aead, GFP_ATOMIC);
    if (!req)
        return -ENOMEM;
    scatterlist sg;
    const unsigned total = aadlen + GCM_IV + textlen + (encrypt ? GCM_ICV : 0);
    sg_init_one(&sg, buf, total);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_crypt(req, &sg, &sg, textlen, buf + aadlen);
    aead_request_set_ad(req, aadlen + GCM_IV);
    const int err = encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    aead_request_free(req);
    return err;
}

inline int gcm_init_state(xfrm_state* x, void*)
{
    crypto_aead* aead = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
    if (IS_ERR(aead)) {
        gcm_ctl.init_errors++;
        return int(PTR_ERR(aead));
    }
    int err = crypto_aead_setkey(aead, gcm_ctl.key, GCM_KEY);
    if (!err)
        err = crypto_aead_setauthsize(aead, GCM_ICV);
    if (err) {
        crypto_free_aead(aead);
        gcm_ctl.init_errors++;
        return err;
    }
    x->data = aead;
    int hlen = int(GCM_ESP_HLEN + GCM_IV);
    if (x->props.mode == XFRM_MODE_TUNNEL)
        hlen += 20;
    if (x->encap)
        hlen += 8;
    x->props.header_len = hlen;
    x->props.trailer_len = int(3 + 2 + GCM_ICV);
    return 0;
}

inline void gcm_destructor(xfrm_state* x)
{
    if (x->data)
        crypto_free_aead(gcm_aead(x));
    x->data = nullptr;
}

// The data is at the ESP header.
inline int gcm_input(xfrm_state* x, sk_buff* skb)
{
    const unsigned n = skb->len;
    if (skb_linearize(skb) || n < GCM_ESP_HLEN + GCM_IV + 2 + GCM_ICV)
        return -EINVAL;
    u8* d = skb->data;
    const bool esn = gcm_esn(x);
    const unsigned aadlen = esn ? 12 : 8;
    const unsigned textlen = n - GCM_ESP_HLEN - GCM_IV;  // with the tag
    gcm_buffer buf(aadlen + GCM_IV + textlen);
    if (!buf.p)
        return -ENOMEM;
    std::memcpy(&buf[0], d, 4);
    if (esn) {
        std::memcpy(&buf[4], &XFRM_SKB_CB(skb)->seq_high, 4);  // big-endian already
        std::memcpy(&buf[8], d + 4, 4);
    } else {
        std::memcpy(&buf[4], d + 4, 4);
    }
    std::memcpy(&buf[aadlen], d + GCM_ESP_HLEN, GCM_IV + textlen);
    const int err = gcm_run(gcm_aead(x), false, buf.p, aadlen, textlen);
    if (err)
        return err == -EBADMSG ? -EBADMSG : -EINVAL;
    const unsigned plain = textlen - GCM_ICV;
    std::memcpy(d + GCM_ESP_HLEN + GCM_IV, &buf[aadlen + GCM_IV], plain);
    const u8* trailer = d + GCM_ESP_HLEN + GCM_IV + plain - 2;
    const unsigned padlen = trailer[0];
    const int nexthdr = trailer[1];
    if (padlen + 2 > plain)
        return -EINVAL;
    skb_trim(skb, n - GCM_ICV - 2 - padlen);
    skb_pull(skb, GCM_ESP_HLEN + GCM_IV);
    if (x->props.mode == XFRM_MODE_TUNNEL || x->props.mode == XFRM_MODE_BEET)
        skb_reset_transport_header(skb);
    else
        skb_set_transport_header(skb, -int(skb->transport_header - skb->network_header));
    if (gcm_ctl.async) {
        gcm_ctl.pending_in = skb;
        gcm_ctl.pending_in_result = nexthdr;
        return -EINPROGRESS;
    }
    return nexthdr;
}

// The mode output left a gap from the transport header to the data for the
// UDP header (encapsulated states), ESP header and IV; the link-layer mark
// points at the byte naming the protocol that follows.
inline int gcm_output(xfrm_state* x, sk_buff* skb)
{
    if (skb_linearize(skb))
        return -ENOMEM;
    const unsigned padlen = (4 - (skb->len + 2) % 4) % 4;
    const unsigned tail = padlen + 2 + GCM_ICV;
    // The trailer is written in place: the data must be this packet's own.
    if (skb_cloned(skb) || skb_tailroom(skb) < int(tail)) {
        const int more = int(tail) - skb_tailroom(skb);
        const int err = pskb_expand_head(skb, 0, more > 0 ? more : 0, GFP_ATOMIC);
        if (err)
            return err;
    }
    u8* proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = x->encap ? IPPROTO_UDP : IPPROTO_ESP;
    const unsigned plen = skb->len;
    u8* t = static_cast<u8*>(skb_put(skb, padlen + 2));
    for (unsigned i = 0; i < padlen; i++)
        t[i] = u8(i + 1);
    t[padlen] = u8(padlen);
    t[padlen + 1] = nexthdr;
    u8* esph = skb->data - GCM_ESP_HLEN - GCM_IV;
    const u32 lo = XFRM_SKB_CB(skb)->seq_low, hi = XFRM_SKB_CB(skb)->seq_high;
    std::memcpy(esph, &x->id.spi, 4);
    put_unaligned_be32(lo, esph + 4);
    // The explicit IV is the 64-bit sequence number: unique per key.
    put_unaligned_be32(hi, esph + 8);
    put_unaligned_be32(lo, esph + 12);
    const bool esn = gcm_esn(x);
    const unsigned aadlen = esn ? 12 : 8;
    const unsigned textlen = plen + padlen + 2;
    gcm_buffer buf(aadlen + GCM_IV + textlen + GCM_ICV);
    if (!buf.p)
        return -ENOMEM;
    std::memcpy(&buf[0], esph, 4);
    if (esn) {
        put_unaligned_be32(hi, &buf[4]);
        put_unaligned_be32(lo, &buf[8]);
    } else {
        put_unaligned_be32(lo, &buf[4]);
    }
    std::memcpy(&buf[aadlen], esph + 8, GCM_IV);
    std::memcpy(&buf[aadlen + GCM_IV], skb->data, textlen);
    const int err = gcm_run(gcm_aead(x), true, buf.p, aadlen, textlen);
    if (err)
        return err;
    std::memcpy(skb->data, &buf[aadlen + GCM_IV], textlen);
    std::memcpy(skb_put(skb, GCM_ICV), &buf[aadlen + GCM_IV + textlen], GCM_ICV);
    if (x->encap) {
        u8* uh = skb_transport_header(skb);
        std::memcpy(uh, &x->encap->encap_sport, 2);
        std::memcpy(uh + 2, &x->encap->encap_dport, 2);
        put_unaligned_be16(u16(skb_tail_pointer(skb) - uh), uh + 4);
        put_unaligned_be16(0, uh + 6);
    }
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    if (gcm_ctl.async) {
        gcm_ctl.pending_out = skb;
        return -EINPROGRESS;
    }
    return 0;
}

inline const xfrm_type esp_gcm_type = {
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT | XFRM_TYPE_AEAD_DATA,
    .init_state = gcm_init_state,
    .destructor = gcm_destructor,
    .input = gcm_input,
    .output = gcm_output,
    .reject = nullptr,
};

inline int gcm_rcv(sk_buff* skb) { return xfrm4_rcv(skb); }
inline int gcm_rcv_spi(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    return xfrm_input(skb, nexthdr, spi, encap_type);
}
inline int gcm_cb(sk_buff*, int) { return 0; }
inline int gcm_err(sk_buff*, u32) { return 0; }

}  // namespace xfrm_test
