// A test ESP transform (RFC 4303 framing with the null cipher), registered
// as the IPv4 and IPv6 ESP type and ESP handler for the data-path tests. Its check
// value is either 8 bytes of FNV-1a over the state's key and the protected
// bytes (no real protection, but a corrupted byte is always caught) or,
// with `esp_ctl.hmac` set, HMAC-SHA-256-128 (RFC 4868) under the key bytes
// 0, 1, ..., 31, which other ESP implementations verify.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/skbuff.h>
#include <orvek/xfrm.h>

#include "hmac_sha256.h"

namespace xfrm_test {

using namespace orvek;

constexpr unsigned ESP_HLEN = 8;
constexpr unsigned ESP_ICV = 8;

inline u64 esp_icv(u64 key, const u8* p, size_t n)
{
    u64 h = 1469598103934665603ull ^ key;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// The state's key lives in its `data` word.
inline u64 esp_key(const xfrm_state* x) { return u64(reinterpret_cast<unsigned long>(x->data)); }

// What the test type does: complete at once, or leave the packet to the
// test (asynchronous mode) and answer -EINPROGRESS.
struct esp_control {
    bool async = false;
    sk_buff* pending_in = nullptr;
    int pending_in_result = 0;
    sk_buff* pending_out = nullptr;
    int fail_output_at = 0;  // the output call that fails (1 the first), 0 none
    int outputs = 0;
    bool hmac = false;  // HMAC-SHA-256-128 check values
    int callbacks_ok = 0;
    int callbacks_drop = 0;
    bool drop_saw_secpath = false;
};
inline esp_control esp_ctl;

inline unsigned esp_icv_len() { return esp_ctl.hmac ? 16 : ESP_ICV; }

// The check value of n protected bytes into out (esp_icv_len() bytes).
inline void esp_check_value(u64 key, const u8* p, size_t n, u8* out)
{
    if (esp_ctl.hmac) {
        u8 key[32], full[32];
        for (int i = 0; i < 32; i++)
            key[i] = u8(i);
        hmac_sha256(key, 32, p, n, full);
        std::memcpy(out, full, 16);
        return;
    }
    const u64 h = esp_icv(key, p, n);
    std::memcpy(out, &h, 8);
}

inline int esp_test_input(xfrm_state* x, sk_buff* skb)
{
    const unsigned icv = esp_icv_len();
    if (skb_linearize(skb) || skb->len < ESP_HLEN + 2 + icv)
        return -EINVAL;
    const unsigned n = skb->len;
    u8* d = skb->data;
    u8 want[16];
    esp_check_value(esp_key(x), d, n - icv, want);
    if (std::memcmp(want, d + n - icv, icv))
        return -EBADMSG;
    const unsigned padlen = d[n - icv - 2];
    const int nexthdr = d[n - icv - 1];
    if (ESP_HLEN + 2 + padlen + icv > n)
        return -EINVAL;
    skb_trim(skb, n - icv - 2 - padlen);
    skb_pull(skb, ESP_HLEN);
    // Transport mode: the IP header is to end where the payload starts.
    if (x->props.mode == XFRM_MODE_TUNNEL || x->props.mode == XFRM_MODE_BEET)
        skb_reset_transport_header(skb);
    else
        skb_set_transport_header(skb, -int(skb->transport_header - skb->network_header));
    if (esp_ctl.async) {
        esp_ctl.pending_in = skb;
        esp_ctl.pending_in_result = nexthdr;
        return -EINPROGRESS;
    }
    return nexthdr;
}

// The gap for the header is at the transport header; the link-layer mark
// points at the byte naming the protocol that follows.
inline int esp_test_output(xfrm_state* x, sk_buff* skb)
{
    if (++esp_ctl.outputs == esp_ctl.fail_output_at)
        return -ENOBUFS;
    u8* proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP;
    const unsigned plen = skb->len;
    const unsigned padlen = (4 - (plen + 2) % 4) % 4;
    const unsigned icv = esp_icv_len();
    u8* t = static_cast<u8*>(skb_put(skb, padlen + 2 + icv));
    for (unsigned i = 0; i < padlen; i++)
        t[i] = u8(i + 1);
    t[padlen] = u8(padlen);
    t[padlen + 1] = nexthdr;
    u8* esph = skb_transport_header(skb);
    std::memcpy(esph, &x->id.spi, 4);
    put_unaligned_be32(XFRM_SKB_CB(skb)->seq_low, esph + 4);
    skb_push(skb, unsigned(skb->data - esph));
    esp_check_value(esp_key(x), esph, skb->len - icv, skb->data + skb->len - icv);
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    if (esp_ctl.async) {
        esp_ctl.pending_out = skb;
        return -EINPROGRESS;
    }
    return 0;
}

inline int esp_test_init_state(xfrm_state* x, void*)
{
    // A tunnel's outer header is the state's family's.
    const int outer = x->props.family == AF_INET6 ? 40 : 20;
    x->props.header_len = int(ESP_HLEN) + (x->props.mode == XFRM_MODE_TUNNEL ? outer : 0);
    x->props.trailer_len = int(2 + 3 + 16);
    return 0;
}
inline void esp_test_destructor(xfrm_state*) {}

inline const xfrm_type esp_test_type = {
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = esp_test_init_state,
    .destructor = esp_test_destructor,
    .input = esp_test_input,
    .output = esp_test_output,
    .reject = nullptr,
};

inline int esp_test_rcv(sk_buff* skb) { return xfrm4_rcv(skb); }
inline int esp_test_rcv_spi(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    return xfrm_input(skb, nexthdr, spi, encap_type);
}
inline int esp_test_cb(sk_buff* skb, int err)
{
    if (err)
        esp_ctl.callbacks_drop++, esp_ctl.drop_saw_secpath = skb_sec_path(skb) != nullptr;
    else
        esp_ctl.callbacks_ok++;
    return 0;
}
inline int esp_test_err(sk_buff*, u32) { return 0; }

// The whole ESP datagram (header, payload, trailer, check value) for a
// state's SPI and key.
inline std::vector<u8> esp_frame(be32 spi, u32 seq, u64 key, const std::vector<u8>& payload, u8 nexthdr)
{
    std::vector<u8> f(ESP_HLEN);
    std::memcpy(f.data(), &spi, 4);
    put_unaligned_be32(seq, f.data() + 4);
    f.insert(f.end(), payload.begin(), payload.end());
    const unsigned padlen = (4 - (payload.size() + 2) % 4) % 4;
    for (unsigned i = 0; i < padlen; i++)
        f.push_back(u8(i + 1));
    f.push_back(u8(padlen));
    f.push_back(nexthdr);
    const size_t n = f.size();
    f.resize(n + esp_icv_len());
    esp_check_value(key, f.data(), n, f.data() + n);
    return f;
}

}  // namespace xfrm_test
