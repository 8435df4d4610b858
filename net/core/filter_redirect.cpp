// Redirect and XDP helpers: redirects of packets and XDP frames to devices
// and maps, their execution after the program, the XDP buffer helpers and
// MTU checks. The per-processor redirect record and generic XDP's redirect
// are in kernel/bpf/net_xdp.cpp until this file takes them.
//
// TODO(interim): no redirect can be recorded, so none is carried out
// (-EINVAL); XDP byte access fails (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/skbuff.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int skb_do_redirect(sk_buff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

int xdp_do_redirect(net_device*, xdp_buff*, bpf_prog*) { return -EINVAL; }

int xdp_do_redirect_frame(net_device*, xdp_buff*, xdp_frame*, bpf_prog*) { return -EINVAL; }

void xdp_do_flush() {}

void bpf_clear_redirect_map(bpf_map*) {}

unsigned int bpf_dispatcher_xdp_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func)
{
    return bpf_func(ctx, insnsi);
}

void* bpf_xdp_pointer(xdp_buff*, u32, u32) { return ERR_PTR<void>(-EINVAL); }

void bpf_xdp_copy_buf(xdp_buff*, unsigned long, void*, unsigned long, bool) {}

unsigned long bpf_xdp_copy(void*, const void*, unsigned long, unsigned long) { return 0; }

int __bpf_xdp_load_bytes(xdp_buff*, u32, void*, u32) { return -EINVAL; }

int __bpf_xdp_store_bytes(xdp_buff*, u32, void*, u32) { return -EINVAL; }

}  // namespace orvek
