// Generic XDP and the attachment of XDP programs to devices.
//
// The generic run gives a program the received frame as a flat buffer at the
// start of the receive core, for devices whose driver runs no XDP itself; its
// verdict drops, passes, sends back or redirects the frame.
//
// Attachment keeps, per device, one slot for each mode (generic, driver,
// hardware) holding a link or a bare program. Slots change under RTNL only;
// the generic program the receive core reads is published with RCU. A slot
// holds one program reference of its own (a link holds its own instead), and
// the mode's control operation keeps a second one for as long as it runs it.
#include <orvek/bitops.h>
#include <orvek/bpf.h>
#include <orvek/bpf_offload.h>
#include <orvek/filter.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "dev_internal.h"

namespace orvek {

namespace {

// The room the buffer's frame size counts for the shared information.
constexpr unsigned XDP_SHINFO_ROOM = 256;

void set_err_msg(netlink_ext_ack* extack, const char* msg)
{
    if (extack)
        extack->_msg = msg;
}

}  // namespace

// ---- The generic run -----------------------------------------------------------------------------

namespace {

// The receive queue whose information the buffer carries.
netdev_rx_queue* netif_get_rxqueue(sk_buff* skb)
{
    net_device* dev = skb->dev;
    netdev_rx_queue* rxqueue = dev->rx_queues;
    if (skb_rx_queue_recorded(skb)) {
        u16 index = skb_get_rx_queue(skb);
        if (unlikely(index >= dev->real_num_rx_queues)) {
            WARN_ONCE(dev->num_rx_queues > 1, "%s received packet on queue %u, but number of RX queues is %u\n",
                      dev->name, unsigned(index), dev->real_num_rx_queues);
            return rxqueue;
        }
        rxqueue += index;
    }
    return rxqueue;
}

bool netif_is_bond_slave(const net_device* dev)
{
    return (dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING);
}

// Reallocates a frame a program cannot see as one flat buffer with full
// headroom: 0, or -ENOMEM.
int generic_xdp_make_linear(sk_buff* skb)
{
    if (!skb_cloned(skb) && !skb_is_nonlinear(skb) && skb_headroom(skb) >= XDP_PACKET_HEADROOM)
        return 0;
    int hroom = int(XDP_PACKET_HEADROOM) - int(skb_headroom(skb));
    int troom = int(skb->tail - skb->end) + int(skb->data_len);
    // The head grows in cache-friendly steps of 64 bytes.
    int nhead = hroom > 0 ? (hroom + 63) & ~63 : 0;
    int ntail = troom > 0 ? troom + 128 : 0;
    if (pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC))
        return -ENOMEM;
    return skb_linearize(skb);
}

}  // namespace

namespace {

// The buffer over a linear frame: data at the link header, the frame's
// headroom before it, its shared information counted after the end. The
// transmit queue is the caller's: a device map's egress program runs with
// one naming the device the packet is about to leave on.
void generic_xdp_init_buff(sk_buff* skb, xdp_buff* xdp, unsigned mac_len)
{
    unsigned char* hard_start = skb->data - skb_headroom(skb);
    xdp->frame_sz = u32(skb_end_pointer(skb) - hard_start) + XDP_SHINFO_ROOM;
    xdp->rxq = &netif_get_rxqueue(skb)->xdp_rxq;
    xdp->flags = 0;
    xdp->data_hard_start = hard_start;
    xdp->data = hard_start + skb_headroom(skb) - mac_len;
    xdp->data_end = static_cast<u8*>(xdp->data) + skb_headlen(skb) + mac_len;
    xdp->data_meta = xdp->data;
}

// What the Ethernet classification of a frame depends on.
struct generic_xdp_eth_class {
    bool host, group;
    be16 type;
};
generic_xdp_eth_class generic_xdp_classify(const void* data, const net_device* dev)
{
    auto* eth = static_cast<const ethhdr*>(data);
    return {ether_addr_equal(eth->h_dest, dev->dev_addr), is_multicast_ether_addr(eth->h_dest), eth->h_proto};
}

// Follows the program's moves of the data start (head adjustment) and of
// the data end (tail adjustment): the link header stays at the buffer's
// data, and the tail at its end so that the linear length is tail minus
// data.
void generic_xdp_apply_moves(sk_buff* skb, const xdp_buff* xdp, const void* orig_data, const void* orig_data_end)
{
    int off = int(static_cast<const u8*>(xdp->data) - static_cast<const u8*>(orig_data));
    if (off != 0) {
        if (off > 0)
            skb_pull(skb, unsigned(off));
        else
            skb_push(skb, unsigned(-off));
        skb->mac_header = u16(skb->mac_header + off);
        skb_reset_network_header(skb);
    }
    off = int(static_cast<const u8*>(xdp->data_end) - static_cast<const u8*>(orig_data_end));
    if (off != 0) {
        skb->tail = static_cast<unsigned char*>(xdp->data_end);
        skb->len = unsigned(int(skb->len) + off);
    }
}

}  // namespace

u32 bpf_prog_run_generic_xdp(sk_buff* skb, xdp_buff* xdp, bpf_prog* xdp_prog)
{
    unsigned mac_len = unsigned(skb->data - skb_mac_header(skb));
    generic_xdp_init_buff(skb, xdp, mac_len);
    void* orig_data = xdp->data;
    void* orig_data_end = xdp->data_end;
    generic_xdp_eth_class before = generic_xdp_classify(xdp->data, skb->dev);

    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (ri->map_id || ri->map_type) {
        ri->map_id = 0;
        ri->map_type = 0;
    }
    u32 act = bpf_prog_run_xdp(xdp_prog, xdp);
    if (atomic_read(&bpf_master_redirect_enabled_key) > 0 && act == XDP_TX && netif_is_bond_slave(skb->dev))
        act = xdp_master_redirect(xdp);

    generic_xdp_apply_moves(skb, xdp, orig_data, orig_data_end);
    // A rewritten Ethernet header classifies the frame anew.
    generic_xdp_eth_class after = generic_xdp_classify(xdp->data, skb->dev);
    if (after.type != before.type || after.host != before.host || after.group != before.group) {
        skb_push(skb, ETH_HLEN);
        skb->pkt_type = PACKET_HOST;
        skb->protocol = eth_type_trans(skb, skb->dev);
    }

    if (act == XDP_REDIRECT || act == XDP_TX) {
        skb_push(skb, mac_len);
    } else if (act == XDP_PASS) {
        unsigned metalen = unsigned(static_cast<u8*>(xdp->data) - static_cast<u8*>(xdp->data_meta));
        if (metalen)
            skb_shinfo(skb)->meta_len = u8(metalen);
    }
    return act;
}

void generic_xdp_tx(sk_buff* skb, bpf_prog*)
{
    net_device* dev = skb->dev;
    bool taken = false;
    netdev_queue* txq = netdev_core_pick_tx(dev, skb, nullptr);
    bool lockless = dev->features & NETIF_F_LLTX;
    if (!lockless)
        __netif_tx_lock(txq, netdev_this_cpu());
    if (!netif_xmit_frozen_or_drv_stopped(txq)) {
        this_softnet()->xmit.more = false;
        int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
        if (dev_xmit_complete(rc)) {
            taken = true;
            if (rc == NETDEV_TX_OK)
                txq_trans_update(txq);
        }
    }
    if (!lockless)
        __netif_tx_unlock(txq);
    if (!taken) {
        dev_core_stats_inc(dev, &netdev_core_stats::tx_dropped);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
}

int do_xdp_generic(bpf_prog* xdp_prog, sk_buff* skb)
{
    if (!xdp_prog || skb->redirected)
        return XDP_PASS;
    if (generic_xdp_make_linear(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return XDP_DROP;
    }
    xdp_buff xdp;
    xdp.txq = nullptr;
    u32 act = bpf_prog_run_generic_xdp(skb, &xdp, xdp_prog);
    switch (act) {
    case XDP_PASS:
        return XDP_PASS;
    case XDP_REDIRECT:
        if (xdp_do_generic_redirect(skb->dev, skb, &xdp, xdp_prog))
            kfree_skb_reason(skb, SKB_DROP_REASON_XDP);
        break;
    case XDP_TX:
        generic_xdp_tx(skb, xdp_prog);
        break;
    case XDP_ABORTED:
    case XDP_DROP:
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        break;
    default:
        bpf_warn_invalid_xdp_action(skb->dev, xdp_prog, act);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        break;
    }
    return XDP_DROP;
}

// ---- Generic mode's control operation -----------------------------------------------------------

namespace {

// Receive offload on the device would hand generic programs merged frames.
void dev_disable_gro_hw(net_device* dev)
{
    dev->wanted_features &= ~NETIF_F_GRO_HW;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_GRO_HW))
        netdev_WARN(dev, "failed to disable GRO_HW!\n");
}

}  // namespace

int generic_xdp_install(net_device* dev, netdev_bpf* xdp)
{
    if (xdp->command != XDP_SETUP_PROG)
        return -EINVAL;
    bpf_prog* old = rcu_dereference_protected(dev->xdp_prog, true);
    bpf_prog* prog = xdp->prog;
    rcu_assign_pointer(dev->xdp_prog, prog);
    if (old)
        bpf_prog_put(old);
    if (old && !prog) {
        atomic_dec(&netdev_keys.generic_xdp);
    } else if (prog && !old) {
        atomic_inc(&netdev_keys.generic_xdp);
        dev_disable_lro(dev);
        dev_disable_gro_hw(dev);
    }
    return 0;
}

// ---- The per-device slots -----------------------------------------------------------------------

namespace {

bpf_xdp_mode dev_xdp_mode(const net_device* dev, u32 flags)
{
    if (flags & XDP_FLAGS_HW_MODE)
        return XDP_MODE_HW;
    if (flags & XDP_FLAGS_DRV_MODE)
        return XDP_MODE_DRV;
    if (flags & XDP_FLAGS_SKB_MODE)
        return XDP_MODE_SKB;
    return dev->netdev_ops && dev->netdev_ops->ndo_bpf ? XDP_MODE_DRV : XDP_MODE_SKB;
}

bpf_op_t dev_xdp_bpf_op(const net_device* dev, bpf_xdp_mode mode)
{
    if (mode == XDP_MODE_SKB)
        return generic_xdp_install;
    return dev->netdev_ops ? dev->netdev_ops->ndo_bpf : nullptr;
}

bpf_xdp_link* dev_xdp_link(const net_device* dev, bpf_xdp_mode mode) { return dev->xdp_state[mode].link; }

// The program of a mode: the link's when a link holds the slot.
bpf_prog* dev_xdp_prog(const net_device* dev, bpf_xdp_mode mode)
{
    const bpf_xdp_link* link = dev_xdp_link(dev, mode);
    return link ? link->link.prog : dev->xdp_state[mode].prog;
}

void dev_xdp_set_link(net_device* dev, bpf_xdp_mode mode, bpf_xdp_link* link)
{
    dev->xdp_state[mode].link = link;
    dev->xdp_state[mode].prog = nullptr;
}

void dev_xdp_set_prog(net_device* dev, bpf_xdp_mode mode, bpf_prog* prog)
{
    dev->xdp_state[mode].link = nullptr;
    dev->xdp_state[mode].prog = prog;
}

bool dev_xdp_upper_has_prog(net_device* dev)
{
    rcu_read_guard rcu;
    list_head* iter = &dev->adj_upper;
    bool found = false;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(dev, &iter)) {
        if (dev_xdp_prog_count(upper) > 0) {
            found = true;
            break;
        }
    }
    return found;
}

}  // namespace

u8 dev_xdp_prog_count(net_device* dev)
{
    u8 count = 0;
    for (int i = 0; i < __MAX_XDP_MODE; i++)
        if (dev->xdp_state[i].prog || dev->xdp_state[i].link)
            count++;
    return count;
}

u32 dev_xdp_prog_id(net_device* dev, bpf_xdp_mode mode)
{
    bpf_prog* prog = dev_xdp_prog(dev, mode);
    return prog ? prog->aux->id : 0;
}

int dev_xdp_install(net_device* dev, bpf_xdp_mode mode, bpf_op_t bpf_op, netlink_ext_ack* extack, u32 flags,
                    bpf_prog* prog)
{
    bpf_prog* prev_prog = dev_xdp_prog(dev, mode);
    netdev_bpf xdp = {};
    xdp.command = mode == XDP_MODE_HW ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
    xdp.extack = extack;
    xdp.flags = flags;
    xdp.prog = prog;
    // The driver's own reference.
    if (prog)
        bpf_prog_inc(prog);
    int err = bpf_op(dev, &xdp);
    if (err) {
        if (prog)
            bpf_prog_put(prog);
        return err;
    }
    if (mode != XDP_MODE_HW)
        bpf_prog_change_xdp(prev_prog, prog);
    return 0;
}

void dev_xdp_uninstall(net_device* dev)
{
    for (int i = 0; i < __MAX_XDP_MODE; i++) {
        auto mode = bpf_xdp_mode(i);
        bpf_op_t bpf_op = dev_xdp_bpf_op(dev, mode);
        if (!bpf_op)
            continue;
        bpf_prog* prog = dev_xdp_prog(dev, mode);
        if (!prog)
            continue;
        WARN_ON(dev_xdp_install(dev, mode, bpf_op, nullptr, 0, nullptr));
        bpf_xdp_link* link = dev_xdp_link(dev, mode);
        if (link)
            link->dev = nullptr;
        else
            bpf_prog_put(prog);
        dev_xdp_set_link(dev, mode, nullptr);
    }
}

// ---- Attachment ---------------------------------------------------------------------------------

namespace {

// The refusals that depend on the request alone, then on the device's
// slots; 0 when the request may go on.
int dev_xdp_check_request(net_device* dev, netlink_ext_ack* extack, bpf_xdp_link* link, bpf_prog* new_prog,
                          bpf_prog* old_prog, u32 flags)
{
    if (link && (new_prog || old_prog))
        return -EINVAL;
    if (link && (flags & ~XDP_FLAGS_MODES)) {
        set_err_msg(extack, "Invalid XDP flags for BPF link attachment");
        return -EINVAL;
    }
    unsigned num_modes = __sw_hweight32(flags & XDP_FLAGS_MODES);
    if (num_modes > 1) {
        set_err_msg(extack, "Only one XDP mode flag can be set");
        return -EINVAL;
    }
    if (!num_modes && dev_xdp_prog_count(dev) > 1) {
        set_err_msg(extack, "More than one program loaded, unset mode is ambiguous");
        return -EINVAL;
    }
    if (old_prog && !(flags & XDP_FLAGS_REPLACE)) {
        set_err_msg(extack, "XDP_FLAGS_REPLACE is not specified");
        return -EINVAL;
    }
    return 0;
}

// The refusals of the program to be attached in mode.
int dev_xdp_check_prog(net_device* dev, netlink_ext_ack* extack, bpf_prog* new_prog, bpf_prog* cur_prog,
                       bpf_xdp_mode mode, u32 flags)
{
    bool offload = mode == XDP_MODE_HW;
    bpf_xdp_mode other_mode = mode == XDP_MODE_SKB ? XDP_MODE_DRV : XDP_MODE_SKB;
    if ((flags & XDP_FLAGS_UPDATE_IF_NOEXIST) && cur_prog) {
        set_err_msg(extack, "XDP program already attached");
        return -EBUSY;
    }
    if (!offload && dev_xdp_prog(dev, other_mode)) {
        set_err_msg(extack, "Native and generic XDP can't be active at the same time");
        return -EEXIST;
    }
    if (!offload && bpf_prog_is_offloaded(new_prog->aux)) {
        set_err_msg(extack, "Using offloaded program without HW_MODE flag is not supported");
        return -EINVAL;
    }
    if (bpf_prog_is_dev_bound(new_prog->aux) && !bpf_offload_dev_match(new_prog, dev)) {
        set_err_msg(extack, "Program bound to different device");
        return -EINVAL;
    }
    if (bpf_prog_is_dev_bound(new_prog->aux) && mode == XDP_MODE_SKB) {
        set_err_msg(extack, "Can't attach device-bound programs in generic mode");
        return -EINVAL;
    }
    if (new_prog->expected_attach_type == BPF_XDP_DEVMAP) {
        set_err_msg(extack, "BPF_XDP_DEVMAP programs can not be attached to a device");
        return -EINVAL;
    }
    if (new_prog->expected_attach_type == BPF_XDP_CPUMAP) {
        set_err_msg(extack, "BPF_XDP_CPUMAP programs can not be attached to a device");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int dev_xdp_attach(net_device* dev, netlink_ext_ack* extack, bpf_xdp_link* link, bpf_prog* new_prog,
                   bpf_prog* old_prog, u32 flags)
{
    ASSERT_RTNL();
    int err = dev_xdp_check_request(dev, extack, link, new_prog, old_prog, flags);
    if (err)
        return err;
    bpf_xdp_mode mode = dev_xdp_mode(dev, flags);
    if (dev_xdp_link(dev, mode)) {
        set_err_msg(extack, "Can't replace active BPF XDP link");
        return -EBUSY;
    }
    if (dev_xdp_upper_has_prog(dev)) {
        set_err_msg(extack, "Cannot attach when an upper device already has a program");
        return -EEXIST;
    }
    bpf_prog* cur_prog = dev_xdp_prog(dev, mode);
    if (link && cur_prog) {
        set_err_msg(extack, "Can't replace active XDP program with BPF link");
        return -EBUSY;
    }
    if ((flags & XDP_FLAGS_REPLACE) && cur_prog != old_prog) {
        set_err_msg(extack, "Active program does not match expected");
        return -EEXIST;
    }
    if (link)
        new_prog = link->link.prog;
    if (new_prog) {
        err = dev_xdp_check_prog(dev, extack, new_prog, cur_prog, mode, flags);
        if (err)
            return err;
    }
    if (new_prog != cur_prog) {
        bpf_op_t bpf_op = dev_xdp_bpf_op(dev, mode);
        if (!bpf_op) {
            set_err_msg(extack, "Underlying driver does not support XDP in native mode");
            return -EOPNOTSUPP;
        }
        err = dev_xdp_install(dev, mode, bpf_op, extack, flags, new_prog);
        if (err)
            return err;
    }
    if (link)
        dev_xdp_set_link(dev, mode, link);
    else
        dev_xdp_set_prog(dev, mode, new_prog);
    if (cur_prog)
        bpf_prog_put(cur_prog);
    return 0;
}

int dev_change_xdp_fd(net_device* dev, netlink_ext_ack* extack, int fd, int expected_fd, u32 flags)
{
    ASSERT_RTNL();
    bpf_xdp_mode mode = dev_xdp_mode(dev, flags);
    bpf_prog* new_prog = nullptr;
    bpf_prog* old_prog = nullptr;
    int err;
    if (fd >= 0) {
        new_prog = bpf_prog_get_type_dev(u32(fd), BPF_PROG_TYPE_XDP, mode != XDP_MODE_SKB);
        if (IS_ERR(new_prog))
            return int(PTR_ERR(new_prog));
    }
    if (expected_fd >= 0) {
        old_prog = bpf_prog_get_type_dev(u32(expected_fd), BPF_PROG_TYPE_XDP, mode != XDP_MODE_SKB);
        if (IS_ERR(old_prog)) {
            err = int(PTR_ERR(old_prog));
            old_prog = nullptr;
            goto out;
        }
    }
    err = dev_xdp_attach(dev, extack, nullptr, new_prog, old_prog, flags);
out:
    if (err && new_prog)
        bpf_prog_put(new_prog);
    if (old_prog)
        bpf_prog_put(old_prog);
    return err;
}

// ---- XDP links ----------------------------------------------------------------------------------

namespace {

bpf_xdp_link* xdp_link_of(const bpf_link* link)
{
    return reinterpret_cast<bpf_xdp_link*>(const_cast<bpf_link*>(link));
}

// Uninstalls the link's program: -EINVAL when the slot holds another
// attachment.
int dev_xdp_detach_link(net_device* dev, bpf_xdp_link* link)
{
    ASSERT_RTNL();
    bpf_xdp_mode mode = dev_xdp_mode(dev, link->flags);
    if (dev_xdp_link(dev, mode) != link)
        return -EINVAL;
    bpf_op_t bpf_op = dev_xdp_bpf_op(dev, mode);
    WARN_ON(dev_xdp_install(dev, mode, bpf_op, nullptr, 0, nullptr));
    dev_xdp_set_link(dev, mode, nullptr);
    return 0;
}

u32 xdp_link_ifindex(const bpf_link* link)
{
    rtnl_lock();
    net_device* dev = xdp_link_of(link)->dev;
    u32 ifindex = dev ? u32(dev->ifindex) : 0;
    rtnl_unlock();
    return ifindex;
}

}  // namespace

void bpf_xdp_link_release(bpf_link* link)
{
    bpf_xdp_link* xdp_link = xdp_link_of(link);
    rtnl_lock();
    if (xdp_link->dev) {
        WARN_ON(dev_xdp_detach_link(xdp_link->dev, xdp_link));
        xdp_link->dev = nullptr;
    }
    rtnl_unlock();
}

int bpf_xdp_link_detach(bpf_link* link)
{
    bpf_xdp_link_release(link);
    return 0;
}

void bpf_xdp_link_dealloc(bpf_link* link) { kfree(xdp_link_of(link)); }

void bpf_xdp_link_show_fdinfo(const bpf_link* link, seq_file* seq)
{
    seq_printf(seq, "ifindex:\t%u\n", xdp_link_ifindex(link));
}

int bpf_xdp_link_fill_link_info(const bpf_link* link, bpf_link_info* info)
{
    info->xdp.ifindex = xdp_link_ifindex(link);
    return 0;
}

int bpf_xdp_link_update(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog)
{
    bpf_xdp_link* xdp_link = xdp_link_of(link);
    int err = 0;
    rtnl_lock();
    if (!xdp_link->dev) {
        err = -ENOLINK;
    } else if (old_prog && link->prog != old_prog) {
        err = -EPERM;
    } else if (link->prog->type != new_prog->type ||
               link->prog->expected_attach_type != new_prog->expected_attach_type) {
        err = -EINVAL;
    } else if (link->prog == new_prog) {
        // Already running: the caller's extra reference goes.
        bpf_prog_put(new_prog);
    } else {
        bpf_xdp_mode mode = dev_xdp_mode(xdp_link->dev, xdp_link->flags);
        bpf_op_t bpf_op = dev_xdp_bpf_op(xdp_link->dev, mode);
        err = dev_xdp_install(xdp_link->dev, mode, bpf_op, nullptr, xdp_link->flags, new_prog);
        if (!err) {
            bpf_prog* prev = xchg(&link->prog, new_prog);
            bpf_prog_put(prev);
        }
    }
    rtnl_unlock();
    return err;
}

const bpf_link_ops bpf_xdp_link_lops = {
    .release = bpf_xdp_link_release,
    .dealloc = bpf_xdp_link_dealloc,
    .detach = bpf_xdp_link_detach,
    .update_prog = bpf_xdp_link_update,
    .show_fdinfo = bpf_xdp_link_show_fdinfo,
    .fill_link_info = bpf_xdp_link_fill_link_info,
};

int bpf_xdp_link_attach(const union bpf_attr* attr, bpf_prog* prog)
{
    struct net* net = current->nsproxy->net_ns;
    bpf_link_primer primer;
    int err;
    rtnl_lock();
    net_device* dev = dev_get_by_index(net, int(attr->link_create.target_ifindex));
    if (!dev) {
        rtnl_unlock();
        return -EINVAL;
    }
    auto* link = static_cast<bpf_xdp_link*>(kzalloc(sizeof(bpf_xdp_link), GFP_KERNEL));
    if (!link) {
        err = -ENOMEM;
        goto unlock;
    }
    bpf_link_init(&link->link, BPF_LINK_TYPE_XDP, &bpf_xdp_link_lops, prog);
    link->dev = dev;
    link->flags = attr->link_create.flags;
    err = bpf_link_prime(&link->link, &primer);
    if (err) {
        kfree(link);
        goto unlock;
    }
    err = dev_xdp_attach(dev, nullptr, link, nullptr, nullptr, link->flags);
    rtnl_unlock();
    if (err) {
        link->dev = nullptr;
        bpf_link_cleanup(&primer);
        dev_put(dev);
        return err;
    }
    err = bpf_link_settle(&primer);
    dev_put(dev);
    return err;
unlock:
    rtnl_unlock();
    dev_put(dev);
    return err;
}

}  // namespace orvek
