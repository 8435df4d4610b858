// The ICMP errors the IPv4 layer asks for, recorded instead of sent, for
// tests of the layer's own decisions (which error, about which packet). A
// test executable that includes this wraps __icmp_send at link time and
// defines the wrapper with ORVEK_RECORD_ICMP_SEND() in one of its sources.
#pragma once

#include <orvek/ip.h>
#include <orvek/string.h>

#include <vector>

namespace testsupport {

struct icmp_record {
    int type;
    int code;
    orvek::be32 info;
    unsigned int opt_len;          // options length of the packet's options record
    unsigned int quoted_len;       // bytes of quoted valid
    unsigned char quoted[60 + 8];  // the offending header and 8 bytes after it
};

constexpr unsigned int ICMP_RECORD_SLOTS = 64;

inline std::vector<icmp_record>& icmp_records()
{
    static std::vector<icmp_record> v;
    return v;
}

inline void record_icmp_send(orvek::sk_buff* skb_in, int type, int code, orvek::be32 info, const orvek::ip_opts* opt)
{
    using namespace orvek;
    icmp_record r{};
    r.type = type;
    r.code = code;
    r.info = info;
    r.opt_len = opt ? opt->opt_len : 0;
    if (skb_in && skb_network_header(skb_in) >= skb_in->head &&
        skb_network_header(skb_in) + sizeof(iphdr) <= skb_tail_pointer(skb_in)) {
        unsigned avail = unsigned(skb_tail_pointer(skb_in) - skb_network_header(skb_in));
        r.quoted_len = avail < sizeof(r.quoted) ? avail : unsigned(sizeof(r.quoted));
        orvek::memcpy(r.quoted, skb_network_header(skb_in), r.quoted_len);
    }
    auto& v = icmp_records();
    if (v.size() == ICMP_RECORD_SLOTS)
        v.erase(v.begin());
    v.push_back(r);
}

// Copies out the errors recorded since the last call (oldest first, at most
// max) and forgets them all; returns the count.
inline unsigned int icmp_record_take(icmp_record* out, unsigned int max)
{
    auto& v = icmp_records();
    unsigned int i = 0;
    for (; i < v.size() && i < max; i++)
        out[i] = v[i];
    v.clear();
    return i;
}

}  // namespace testsupport

// The link-time wrapper of orvek::__icmp_send (the executable links with
// -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE).
#define ORVEK_RECORD_ICMP_SEND()                                                                              \
    extern "C" void __wrap__ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE(                     \
        orvek::sk_buff* skb_in, int type, int code, orvek::be32 info, const orvek::ip_opts* opt)              \
    {                                                                                                         \
        testsupport::record_icmp_send(skb_in, type, code, info, opt);                                         \
    }
