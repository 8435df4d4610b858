// Tunnel metadata helpers, the transform states a packet was received
// through, event output of packets, and the networking kfuncs (packet
// dynamic pointers, socket destruction) with their registration.
//
// A packet's tunnel information lives in its metadata route or in the
// lightweight-tunnel state of its route. Programs read it in the tunnel
// key record below; to set it they attach the shared per-processor
// metadata route (made when the first program asking for the set helpers
// loads) and rewrite it in place.
#include <orvek/af_unix.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/init.h>
#include <orvek/ipv6.h>
#include <orvek/sock.h>
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/flow.h>
#include <orvek/ip_tunnels.h>
#include <orvek/percpu.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/xdp.h>
#include <orvek/xfrm.h>

#include "filter_pkt.h"

namespace orvek {

namespace {

using namespace bpf_helper_args;

// The program-visible tunnel key record.
struct bpf_tunnel_key {
    u32 tunnel_id;
    u32 remote_ip[4];  // IPv4 in remote_ip[0], host order; IPv6 in wire order
    u8 tunnel_tos;
    u8 tunnel_ttl;
    u16 tunnel_ext;  // tunnel flags on a get with BPF_F_TUNINFO_FLAGS, else 0
    u32 tunnel_label;
    u32 local_ip[4];
};
static_assert(sizeof(bpf_tunnel_key) == 44);
static_assert(offsetof(bpf_tunnel_key, tunnel_ext) == 22);
static_assert(offsetof(bpf_tunnel_key, tunnel_label) == 24);
static_assert(offsetof(bpf_tunnel_key, local_ip) == 28);

// The older record sizes: up to the IPv4 remote, the TTL, the reserved
// field and the label.
constexpr u32 KEY_SIZE_V4 = 8;
constexpr u32 KEY_SIZE_TTL = 22;
constexpr u32 KEY_SIZE_EXT = 24;
constexpr u32 KEY_SIZE_LABEL = 28;

constexpr u64 BPF_F_TUNINFO_IPV6 = 0x1;
constexpr u64 BPF_F_ZERO_CSUM_TX = 0x2;
constexpr u64 BPF_F_DONT_FRAGMENT = 0x4;
constexpr u64 BPF_F_SEQ_NUMBER = 0x8;
constexpr u64 BPF_F_NO_TUNNEL_KEY = 0x10;
constexpr u64 BPF_F_TUNINFO_FLAGS = 0x10;

constexpr u16 TUNNEL_CSUM = 0x1;
constexpr u16 TUNNEL_KEY = 0x4;
constexpr u16 TUNNEL_SEQ = 0x8;
constexpr u16 TUNNEL_DONT_FRAGMENT = 0x100;
constexpr u16 TUNNEL_NOCACHE = 0x2000;

// Event output: the map index in the low word, the packet bytes to add
// in bits 32-51.
constexpr u64 BPF_F_INDEX_MASK = 0xffffffffull;
constexpr u64 BPF_F_CTXLEN_MASK = 0xfffffull << 32;

u16 tunnel_flags(const ip_tunnel_key& key) { return be16_to_cpu(key.tun_flags); }
void set_tunnel_flags(ip_tunnel_key& key, u16 flags) { key.tun_flags = cpu_to_be16(flags); }

int get_tunnel_key(const sk_buff* skb, void* to_arg, u32 size, u64 flags)
{
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    if (!info || (flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_TUNINFO_FLAGS)))
        return -EINVAL;
    bool ipv6 = info->mode & IP_TUNNEL_INFO_IPV6;
    if (ipv6 != bool(flags & BPF_F_TUNINFO_IPV6))
        return -EPROTO;
    switch (size) {
    case sizeof(bpf_tunnel_key):
    case KEY_SIZE_TTL:
    case KEY_SIZE_EXT:
    case KEY_SIZE_LABEL:
        break;
    case KEY_SIZE_V4:
        // The short record has no room for an IPv6 address.
        if (!ipv6)
            break;
        return -EINVAL;
    default:
        return -EINVAL;
    }
    bpf_tunnel_key key{};
    key.tunnel_id = u32(be64_to_cpu(info->key.tun_id));
    key.tunnel_tos = info->key.tos;
    key.tunnel_ttl = info->key.ttl;
    key.tunnel_ext = (flags & BPF_F_TUNINFO_FLAGS) ? tunnel_flags(info->key) : 0;
    if (ipv6) {
        // IPv6 addresses keep their wire byte order; only IPv4 ones and
        // the label are turned into host order.
        memcpy(key.remote_ip, &info->key.u.ipv6.src, sizeof(key.remote_ip));
        memcpy(key.local_ip, &info->key.u.ipv6.dst, sizeof(key.local_ip));
        key.tunnel_label = be32_to_cpu(info->key.label);
    } else {
        key.remote_ip[0] = be32_to_cpu(info->key.u.ipv4.src);
        key.local_ip[0] = be32_to_cpu(info->key.u.ipv4.dst);
    }
    memcpy(to_arg, &key, size);
    return 0;
}

u64 bpf_skb_get_tunnel_key(u64 ctx, u64 to, u64 size, u64 flags, u64)
{
    int err = get_tunnel_key(arg_ptr<sk_buff>(ctx), arg_ptr(to), u32(size), flags);
    if (err)
        memset(arg_ptr(to), 0, u32(size));
    return err_ret(err);
}

u64 bpf_skb_set_tunnel_key(u64 ctx, u64 from, u64 size_arg, u64 flags, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 size = u32(size_arg);
    if (flags & ~(BPF_F_TUNINFO_IPV6 | BPF_F_ZERO_CSUM_TX | BPF_F_DONT_FRAGMENT | BPF_F_SEQ_NUMBER |
                  BPF_F_NO_TUNNEL_KEY))
        return err_ret(-EINVAL);
    bpf_tunnel_key key{};
    switch (size) {
    case KEY_SIZE_V4:
    case KEY_SIZE_TTL:
    case KEY_SIZE_EXT:
    case KEY_SIZE_LABEL:
    case sizeof(bpf_tunnel_key):
        memcpy(&key, arg_ptr(from), size);
        break;
    default:
        return err_ret(-EINVAL);
    }
    if ((!(flags & BPF_F_TUNINFO_IPV6) && key.tunnel_label) || key.tunnel_ext)
        return err_ret(-EINVAL);

    metadata_dst* md = this_cpu_ptr(bpf_skb_tunnel_md_dst);
    skb_dst_drop(skb);
    dst_hold(&md->dst);
    skb_dst_set(skb, &md->dst);

    ip_tunnel_info* info = &md->u.tun_info;
    memset(info, 0, sizeof(*info));
    info->mode = IP_TUNNEL_INFO_TX;
    u16 tflags = TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE;
    if (flags & BPF_F_DONT_FRAGMENT)
        tflags |= TUNNEL_DONT_FRAGMENT;
    if (flags & BPF_F_ZERO_CSUM_TX)
        tflags &= u16(~TUNNEL_CSUM);
    if (flags & BPF_F_SEQ_NUMBER)
        tflags |= TUNNEL_SEQ;
    if (flags & BPF_F_NO_TUNNEL_KEY)
        tflags &= u16(~TUNNEL_KEY);
    set_tunnel_flags(info->key, tflags);
    info->key.tun_id = cpu_to_be64(u64(key.tunnel_id));
    info->key.tos = key.tunnel_tos;
    info->key.ttl = key.tunnel_ttl;
    if (flags & BPF_F_TUNINFO_IPV6) {
        info->mode |= IP_TUNNEL_INFO_IPV6;
        memcpy(&info->key.u.ipv6.dst, key.remote_ip, sizeof(key.remote_ip));
        memcpy(&info->key.u.ipv6.src, key.local_ip, sizeof(key.local_ip));
        info->key.label = cpu_to_be32(key.tunnel_label & IPV6_FLOWLABEL_MASK);
    } else {
        info->key.u.ipv4.dst = cpu_to_be32(key.remote_ip[0]);
        info->key.u.ipv4.src = cpu_to_be32(key.local_ip[0]);
        info->key.flow_flags = FLOWI_FLAG_ANYSRC;
    }
    return 0;
}

u64 bpf_skb_get_tunnel_opt(u64 ctx, u64 to_arg, u64 size_arg, u64, u64)
{
    const sk_buff* skb = arg_ptr<sk_buff>(ctx);
    auto* to = arg_ptr<u8>(to_arg);
    u32 size = u32(size_arg);
    const ip_tunnel_info* info = skb_tunnel_info(skb);
    int err;
    if (!info || !(tunnel_flags(info->key) & TUNNEL_OPTIONS_PRESENT)) {
        err = -ENOENT;
    } else if (size < info->options_len) {
        err = -ENOMEM;
    } else {
        memcpy(to, ip_tunnel_info_opts(info), info->options_len);
        memset(to + info->options_len, 0, size - info->options_len);
        return info->options_len;
    }
    memset(to, 0, size);
    return err_ret(err);
}

u64 bpf_skb_set_tunnel_opt(u64 ctx, u64 from, u64 size_arg, u64, u64)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 size = u32(size_arg);
    ip_tunnel_info* info = const_cast<ip_tunnel_info*>(skb_tunnel_info(skb));
    const metadata_dst* md = this_cpu_ptr(bpf_skb_tunnel_md_dst);
    if (!md || !info || info != &md->u.tun_info || (size & 3))
        return err_ret(-EINVAL);
    if (size > IP_TUNNEL_OPTS_MAX)
        return err_ret(-ENOMEM);
    info->options_len = u8(size);
    if (size) {
        memcpy(ip_tunnel_info_opts(info), arg_ptr(from), size);
        set_tunnel_flags(info->key, tunnel_flags(info->key) | TUNNEL_OPTIONS_PRESENT);
    }
    return 0;
}

// ---- Transform states ------------------------------------------------------------------------------

// The program-visible record of one state.
struct bpf_xfrm_state {
    u32 reqid;
    u32 spi;  // network order
    u16 family;
    u16 ext;  // reserved, 0
    u32 remote_ip[4];  // IPv4 in the first word
};
static_assert(sizeof(bpf_xfrm_state) == 28);

u64 bpf_skb_get_xfrm_state(u64 ctx, u64 index, u64 to_arg, u64 size_arg, u64 flags)
{
    const sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u32 size = u32(size_arg);
    void* to = arg_ptr(to_arg);
    const sec_path* sp = skb_sec_path(skb);
    if (!sp || u32(index) >= u32(sp->depth) || flags || size != sizeof(bpf_xfrm_state)) {
        memset(to, 0, size);
        return err_ret(-EINVAL);
    }
    const xfrm_state* x = sp->states[u32(index)];
    bpf_xfrm_state rec{};
    rec.reqid = x->props.reqid;
    rec.spi = u32(x->id.spi);
    rec.family = x->props.family;
    // Both forms keep the address bytes as they are (network order).
    if (rec.family == AF_INET6)
        memcpy(rec.remote_ip, &x->props.saddr.a6, 16);
    else
        memcpy(rec.remote_ip, &x->props.saddr.a4, 4);
    memcpy(to, &rec, sizeof rec);
    return 0;
}

// ---- Event output -----------------------------------------------------------------------------------

u64 bpf_skb_event_output(u64 ctx, u64 map, u64 flags, u64 meta, u64 meta_size)
{
    sk_buff* skb = arg_ptr<sk_buff>(ctx);
    u64 skb_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
    if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
        return err_ret(-EINVAL);
    if (!skb || skb_size > skb->len)
        return err_ret(-EFAULT);
    return bpf_event_output(arg_ptr<bpf_map>(map), flags, arg_ptr(meta), meta_size, skb, skb_size, bpf_skb_copy);
}

u64 bpf_xdp_event_output(u64 ctx, u64 map, u64 flags, u64 meta, u64 meta_size)
{
    xdp_buff* xdp = arg_ptr<xdp_buff>(ctx);
    u64 xdp_size = (flags & BPF_F_CTXLEN_MASK) >> 32;
    if (flags & ~(BPF_F_CTXLEN_MASK | BPF_F_INDEX_MASK))
        return err_ret(-EINVAL);
    if (!xdp || xdp_size > xdp_buff_len(xdp))
        return err_ret(-EFAULT);
    return bpf_event_output(arg_ptr<bpf_map>(map), flags, arg_ptr(meta), meta_size, xdp, xdp_size, bpf_xdp_copy);
}

}  // namespace

unsigned long bpf_skb_copy(void* dst_buff, const void* skb_arg, unsigned long off, unsigned long len)
{
    const auto* skb = static_cast<const sk_buff*>(skb_arg);
    if (off <= skb_headlen(skb) && len <= skb_headlen(skb) - off) {
        memcpy(dst_buff, skb->data + off, len);
        return 0;
    }
    if (skb_copy_bits(skb, int(off), dst_buff, int(len)))
        return len;
    return 0;
}

// ---- Kernel functions ------------------------------------------------------------------------------

ORVEK_C_BEGIN

// A packet-buffer dynamic pointer over the whole packet; reads and writes
// through it go to the packet load and store helpers.
int bpf_dynptr_from_skb(sk_buff* skb, u64 flags, bpf_dynptr_kern* ptr)
{
    if (flags) {
        bpf_dynptr_set_null(ptr);
        return -EINVAL;
    }
    bpf_dynptr_init(ptr, skb, BPF_DYNPTR_TYPE_SKB, 0, skb->len);
    return 0;
}

// The variant the verifier substitutes in programs that may not write the
// packet.
int bpf_dynptr_from_skb_rdonly(sk_buff* skb, u64 flags, bpf_dynptr_kern* ptr)
{
    int err = bpf_dynptr_from_skb(skb, flags, ptr);
    if (err)
        return err;
    bpf_dynptr_set_rdonly(ptr);
    return 0;
}

int bpf_dynptr_from_xdp(xdp_buff* xdp, u64 flags, bpf_dynptr_kern* ptr)
{
    if (flags) {
        bpf_dynptr_set_null(ptr);
        return -EINVAL;
    }
    bpf_dynptr_init(ptr, xdp, BPF_DYNPTR_TYPE_XDP, 0, xdp_buff_len(xdp));
    return 0;
}

// Aborts a TCP or UDP socket the way a diagnostics request does.
int bpf_sock_destroy(sock_common* sock)
{
    auto* sk = reinterpret_cast<struct sock*>(sock);
    if (!sk->sk_prot || !sk->sk_prot->diag_destroy ||
        (sk_fullsock(sk) && sk->sk_protocol != IPPROTO_TCP && sk->sk_protocol != IPPROTO_UDP))
        return -EOPNOTSUPP;
    return sk->sk_prot->diag_destroy(sk, ECONNABORTED);
}

// Rewrites the path of a local-family address; the length becomes the
// path's and the family's.
int bpf_sock_addr_set_sun_path(bpf_sock_addr_kern* sa_kern, const u8* sun_path, u32 sun_path__sz)
{
    if (sa_kern->sk->sk_family != AF_UNIX || sun_path__sz == 0 || sun_path__sz > UNIX_PATH_MAX)
        return -EINVAL;
    auto* un = reinterpret_cast<sockaddr_un*>(sa_kern->uaddr);
    memcpy(un->sun_path, sun_path, sun_path__sz);
    sa_kern->uaddrlen = offsetof(sockaddr_un, sun_path) + sun_path__sz;
    return 0;
}

ORVEK_C_END

namespace {

// The kfunc sets of the packet, XDP and socket-address programs. The
// image carries no kernel type information, so no kfunc has an id and the
// sets are empty: registering them changes nothing until it does.
constinit btf_id_flags_set bpf_kfunc_check_set_skb_ids = {0, 0};
constinit btf_id_flags_set bpf_kfunc_check_set_xdp_ids = {0, 0};
constinit btf_id_flags_set bpf_kfunc_check_set_sock_addr_ids = {0, 0};

const btf_kfunc_id_set bpf_kfunc_set_skb = {nullptr, &bpf_kfunc_check_set_skb_ids, nullptr};
const btf_kfunc_id_set bpf_kfunc_set_xdp = {nullptr, &bpf_kfunc_check_set_xdp_ids, nullptr};
const btf_kfunc_id_set bpf_kfunc_set_sock_addr = {nullptr, &bpf_kfunc_check_set_sock_addr_ids, nullptr};

// The packet program types, in registration order: traffic-control
// classifier and action, sk_skb, socket filter, cgroup packet, the
// lightweight-tunnel output, input, transmit and segment-6 local types,
// netfilter.
constexpr u32 skb_kfunc_prog_types[] = {3, 4, 14, 1, 8, 11, 10, 12, 19, 32};
constexpr u32 XDP_PROG_TYPE = 6;
constexpr u32 SOCK_ADDR_PROG_TYPE = 18;

}  // namespace

int bpf_kfunc_init()
{
    int ret = 0;
    for (u32 type : skb_kfunc_prog_types) {
        ret = register_btf_kfunc_id_set(type, &bpf_kfunc_set_skb);
        if (ret)
            return ret;
    }
    ret = register_btf_kfunc_id_set(XDP_PROG_TYPE, &bpf_kfunc_set_xdp);
    if (ret)
        return ret;
    return register_btf_kfunc_id_set(SOCK_ADDR_PROG_TYPE, &bpf_kfunc_set_sock_addr);
}
late_initcall(bpf_kfunc_init);

// ---- Prototypes -----------------------------------------------------------------------------------

const bpf_func_proto bpf_skb_get_tunnel_key_proto = {
    .func = bpf_skb_get_tunnel_key,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE, ARGK_ANY},
};

const bpf_func_proto bpf_skb_set_tunnel_key_proto = {
    .func = bpf_skb_set_tunnel_key,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY},
};

const bpf_func_proto bpf_skb_get_tunnel_opt_proto = {
    .func = bpf_skb_get_tunnel_opt,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_skb_set_tunnel_opt_proto = {
    .func = bpf_skb_set_tunnel_opt,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_skb_get_xfrm_state_proto = {
    .func = bpf_skb_get_xfrm_state,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_ANY, ARGK_MEM | KIND_UNINIT | KIND_WRITE, ARGK_MEM_SIZE, ARGK_ANY},
};

const bpf_func_proto bpf_skb_event_output_proto = {
    .func = bpf_skb_event_output,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MAP, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO},
};

const bpf_func_proto bpf_xdp_event_output_proto = {
    .func = bpf_xdp_event_output,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_CTX, ARGK_MAP, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO},
};

}  // namespace orvek
