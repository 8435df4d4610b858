// XDP buffers, frames and memory models: the records a receive buffer is
// described by before a packet buffer exists, the per-receive-queue
// registration with its memory model, the registry that maps a model id to
// its allocator, and the returns of buffers and frames to that allocator.
// Registration runs in process context; returns run in the data path.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>
#include <orvek/xdp_mem.h>

namespace orvek {

struct bpf_prog;
struct net_device;
struct netdev_bpf;
struct page_pool;
struct sk_buff;
struct xdp_md;

// Registration states of a receive queue.
enum xdp_rxq_info_reg_state : u32 {
    REG_STATE_NEW = 0,
    REG_STATE_REGISTERED = 1,
    REG_STATE_UNREGISTERED = 2,
    REG_STATE_UNUSED = 3,  // the driver will never register this queue
};

struct xdp_rxq_info {
    net_device* dev;
    u32 queue_index;
    u32 reg_state;
    xdp_mem_info mem;
    unsigned int napi_id;
    u32 frag_size;
};

struct xdp_txq_info {
    net_device* dev;
};

// Buffer and frame flags.
constexpr u32 XDP_FLAGS_HAS_FRAGS = 1u << 0;
constexpr u32 XDP_FLAGS_FRAGS_PF_MEMALLOC = 1u << 1;

struct xdp_buff {
    void* data;
    void* data_end;
    void* data_meta;
    void* data_hard_start;
    xdp_rxq_info* rxq;
    xdp_txq_info* txq;
    u32 frame_sz;  // from the hard start to the end of the buffer
    u32 flags;
};

// A frame, stored at the hard start of the buffer it describes.
struct xdp_frame {
    void* data;
    u16 len;
    u16 headroom;  // between the end of this record and data
    u32 metasize;  // low 8 bits used
    xdp_mem_info mem;
    net_device* dev_rx;
    u32 frame_sz;
    u32 flags;
};
static_assert(sizeof(void*) != 4 || sizeof(xdp_frame) == 32);

// The shared information of a frame's buffer, which ends the buffer the
// frame record starts.
inline skb_shared_info* xdp_frame_shinfo(const xdp_frame* xdpf)
{
    auto* hard_start = reinterpret_cast<unsigned char*>(const_cast<xdp_frame*>(xdpf));
    return reinterpret_cast<skb_shared_info*>(hard_start + xdpf->frame_sz - SKB_SHINFO_SIZE);
}

// The largest frame record plus data a single page holds beside its shared
// information.
constexpr unsigned XDP_FRAME_MAX = 4096 - 256;

// The headroom a frame keeps before its data, which a program may grow the
// frame into.
constexpr unsigned XDP_PACKET_HEADROOM = 256;

constexpr unsigned XDP_BULK_QUEUE_SIZE = 16;
struct xdp_mem_allocator;
struct xdp_frame_bulk {
    int count;
    xdp_mem_allocator* xa;
    void* q[XDP_BULK_QUEUE_SIZE];
};
inline void xdp_frame_bulk_init(xdp_frame_bulk* bq)
{
    bq->count = 0;
    bq->xa = nullptr;
}

// XDP feature bits of a device.
constexpr u32 NETDEV_XDP_ACT_BASIC = 1u << 0;
constexpr u32 NETDEV_XDP_ACT_REDIRECT = 1u << 1;
constexpr u32 NETDEV_XDP_ACT_NDO_XMIT = 1u << 2;
constexpr u32 NETDEV_XDP_ACT_XSK_ZEROCOPY = 1u << 3;
constexpr u32 NETDEV_XDP_ACT_HW_OFFLOAD = 1u << 4;
constexpr u32 NETDEV_XDP_ACT_RX_SG = 1u << 5;
constexpr u32 NETDEV_XDP_ACT_NDO_XMIT_SG = 1u << 6;
constexpr u32 NETDEV_XDP_ACT_MASK = 0x7f;

// A driver's record of the program it runs and the flags it was attached
// with.
struct xdp_attachment_info {
    bpf_prog* prog;
    u32 flags;
};

ORVEK_C_BEGIN
// Drops the program the record holds and keeps the request's program and
// flags (the request's reference passes to the record).
void xdp_attachment_setup(xdp_attachment_info* info, netdev_bpf* bpf);
// Registration of a receive queue: 0, -ENODEV without a device, -EINVAL for
// a queue declared unused.
int __xdp_rxq_info_reg(xdp_rxq_info* xdp_rxq, net_device* dev, u32 queue_index, unsigned int napi_id,
                       u32 frag_size);
int xdp_rxq_info_reg(xdp_rxq_info* xdp_rxq, net_device* dev, u32 queue_index, unsigned int napi_id);
void xdp_rxq_info_unreg(xdp_rxq_info* xdp_rxq);
void xdp_rxq_info_unused(xdp_rxq_info* xdp_rxq);
bool xdp_rxq_info_is_reg(xdp_rxq_info* xdp_rxq);
int xdp_rxq_info_reg_mem_model(xdp_rxq_info* xdp_rxq, u32 type, void* allocator);
void xdp_rxq_info_unreg_mem_model(xdp_rxq_info* xdp_rxq);
// A memory model: -EOPNOTSUPP for an unknown type, -EINVAL for a page pool
// model without a pool; without an allocator nothing is registered.
int xdp_reg_mem_model(xdp_mem_info* mem, u32 type, void* allocator);
void xdp_unreg_mem_model(xdp_mem_info* mem);

// Returns one buffer of a frame or of a buffer's fragments to its memory
// model's allocator.
void __xdp_return(void* data, const xdp_mem_info* mem, bool napi_direct);
void xdp_return_frame(xdp_frame* xdpf);
void xdp_return_frame_rx_napi(xdp_frame* xdpf);
void xdp_return_buff(xdp_buff* xdp);
// Batched returns of page-pool frames; the caller holds the RCU read lock
// from the first frame to the flush.
void xdp_return_frame_bulk(xdp_frame* xdpf, xdp_frame_bulk* bq);
void xdp_flush_frame_bulk(xdp_frame_bulk* bq);

// Copies into a fresh page (memory type 1); null when it does not fit or
// no page is free.
xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp);
xdp_frame* xdpf_clone(xdp_frame* xdpf);
sk_buff* __xdp_build_skb_from_frame(xdp_frame* xdpf, sk_buff* skb, net_device* dev);
sk_buff* xdp_build_skb_from_frame(xdp_frame* xdpf, net_device* dev);
int xdp_alloc_skb_bulk(void** skbs, int n_skb, gfp_t gfp);

// Keeps val & 0x7f as the device's features and tells the chain when they
// changed on a registered device (the caller then holds RTNL).
void xdp_set_features_flag(net_device* dev, u32 val);
void xdp_features_set_redirect_target(net_device* dev, bool support_sg);
void xdp_features_clear_redirect_target(net_device* dev);
void xdp_warn(const char* msg, const char* func, const int line);

// The XDP metadata kfuncs, by index, and their generic bodies (a driver's
// readers stand in for them in programs bound to its device).
enum : int {
    XDP_METADATA_KFUNC_RX_TIMESTAMP = 0,
    XDP_METADATA_KFUNC_RX_HASH = 1,
};
// The type id of metadata kfunc number index: 0 while the kernel has no
// type information of its own.
u32 bpf_xdp_metadata_kfunc_id(int index);
// Whether a kernel type id names one of the metadata kfuncs (the ones a
// device-bound program resolves to its driver's readers).
bool bpf_dev_bound_kfunc_id(u32 btf_id);
int bpf_xdp_metadata_rx_timestamp(const xdp_md* ctx, u64* timestamp);
int bpf_xdp_metadata_rx_hash(const xdp_md* ctx, u32* hash, u32* rss_type);
ORVEK_C_END

}  // namespace orvek
