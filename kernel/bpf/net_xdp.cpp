// The networking BPF helpers the generic XDP run calls: the per-processor
// redirect record, the redirect of a frame, the report of an invalid
// verdict, the bonding masters' redirect and the dispatcher's program change.
//
// TODO(interim): no map or redirect target exists before the BPF maps, so a
// redirect is refused.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/filter.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>

namespace orvek {

constinit atomic_t bpf_master_redirect_enabled_key = {};

namespace {

constinit bpf_redirect_info bpf_redirect_info_cpu0 = {};

}  // namespace

bpf_redirect_info* bpf_net_ctx_get_ri() { return &bpf_redirect_info_cpu0; }

int xdp_do_generic_redirect(net_device*, sk_buff*, xdp_buff*, bpf_prog*)
{
    // No program can have chosen a target: nothing takes the frame.
    return -EINVAL;
}

void bpf_warn_invalid_xdp_action(net_device* dev, bpf_prog* prog, u32 act)
{
    pr_warn_once("XDP program %u on %s returned the invalid verdict %u, frames are lost\n", prog ? prog->aux->id : 0,
                 dev ? netdev_name(dev) : "N/A", act);
}

u32 xdp_master_redirect(xdp_buff*)
{
    // No bonding master registers a redirect yet: the verdict stays.
    return XDP_TX;
}

void bpf_prog_change_xdp(bpf_prog* prev_prog, bpf_prog* prog)
{
    bpf_dispatcher_change_prog(&bpf_dispatcher_xdp, prev_prog, prog);
}

}  // namespace orvek
