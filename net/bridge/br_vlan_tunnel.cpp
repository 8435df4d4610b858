// VLAN-to-tunnel mapping on ports with vlan_tunnel: untagged frames that
// arrive with tunnel metadata are given the VLAN of their tunnel id, and
// frames of a mapped VLAN leave untagged with the VLAN's tunnel metadata.
// Configuration runs under RTNL; the data path reads the tunnel table and
// the entries' routes under RCU.
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr u16 TUNNEL_KEY_FLAG = 0x0004;

int br_vlan_tunid_cmp(rhashtable_compare_arg* arg, const void* ptr)
{
    const net_bridge_vlan* v = static_cast<const net_bridge_vlan*>(ptr);
    be64 id;
    memcpy(&id, &v->tinfo.tunnel_id, sizeof id);
    return memcmp(&id, arg->key, sizeof id) != 0;
}

// An IP-tunnel metadata route for transmit onto a bridge tunnel port.
metadata_dst* br_tunnel_dst(be64 tunnel_id, u32 nhid)
{
    metadata_dst* md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!md)
        return nullptr;
    ip_tunnel_info* info = &md->u.tun_info;
    info->key.tun_id = tunnel_id;
    info->key.tun_flags = cpu_to_be16(TUNNEL_KEY_FLAG);
    info->key.nhid = nhid;
    info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE;
    return md;
}

be64 br_tunnel_id(const net_bridge_vlan* v)
{
    be64 id;
    memcpy(&id, &v->tinfo.tunnel_id, sizeof id);
    return id;
}

void br_set_tunnel_id(net_bridge_vlan* v, be64 id) { memcpy(&v->tinfo.tunnel_id, &id, sizeof id); }

metadata_dst* br_tunnel_route(const net_bridge_vlan* v)
{
    return static_cast<metadata_dst*>(rcu_dereference(v->tinfo.tunnel_dst));
}

}  // namespace

const rhashtable_params br_vlan_tunnel_rht_params = {
    .nelem_hint = 3,
    .key_len = sizeof(be64),
    .key_offset = u16(offsetof(net_bridge_vlan, tinfo.tunnel_id)),
    .head_offset = u16(offsetof(net_bridge_vlan, tnode)),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .obj_cmpfn = br_vlan_tunid_cmp,
};

int vlan_tunnel_init(net_bridge_vlan_group* vg) { return rhashtable_init(&vg->tunnel_hash, &br_vlan_tunnel_rht_params); }

void vlan_tunnel_deinit(net_bridge_vlan_group* vg) { rhashtable_destroy(&vg->tunnel_hash); }

void vlan_tunnel_info_del(net_bridge_vlan_group* vg, net_bridge_vlan* v)
{
    metadata_dst* md = static_cast<metadata_dst*>(v->tinfo.tunnel_dst);
    if (!md)
        return;
    rhashtable_remove_fast(&vg->tunnel_hash, &v->tnode, br_vlan_tunnel_rht_params);
    br_set_tunnel_id(v, be64(0));
    WRITE_ONCE(v->tinfo.tunnel_dst, static_cast<void*>(nullptr));
    dst_release(&md->dst);
}

int nbp_vlan_tunnel_info_add(const net_bridge_port* port, u16 vid, u32 tun_id)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    if (!v)
        return -EINVAL;
    if (v->tinfo.tunnel_dst)
        return -EEXIST;
    // A 32-bit id goes in the low half of the 64-bit key.
    const be64 key = cpu_to_be64(u64(tun_id));
    metadata_dst* md = br_tunnel_dst(key, 0);
    if (!md)
        return -EINVAL;
    br_set_tunnel_id(v, key);
    WRITE_ONCE(v->tinfo.tunnel_dst, static_cast<void*>(md));
    int err = rhashtable_lookup_insert_fast(&vg->tunnel_hash, &v->tnode, br_vlan_tunnel_rht_params);
    if (err) {
        br_set_tunnel_id(v, be64(0));
        WRITE_ONCE(v->tinfo.tunnel_dst, static_cast<void*>(nullptr));
        dst_release(&md->dst);
        return err;
    }
    return 0;
}

int nbp_vlan_tunnel_info_delete(const net_bridge_port* port, u16 vid)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    if (!v)
        return -ENOENT;
    vlan_tunnel_info_del(vg, v);
    return 0;
}

void nbp_vlan_tunnel_info_flush(net_bridge_port* port)
{
    ASSERT_RTNL();
    net_bridge_vlan_group* vg = nbp_vlan_group(port);
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist)
        vlan_tunnel_info_del(vg, v);
}

void br_handle_ingress_vlan_tunnel(sk_buff* skb, const net_bridge_port* p, net_bridge_vlan_group* vg)
{
    if (!vg)
        return;
    const ip_tunnel_info* tinfo = skb_tunnel_info(skb);
    if (!tinfo)
        return;
    // A frame tagged already keeps its VLAN.
    if (skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol))
        return;
    be64 key = tinfo->key.tun_id;
    net_bridge_vlan* v =
        static_cast<net_bridge_vlan*>(rhashtable_lookup_fast(&vg->tunnel_hash, &key, br_vlan_tunnel_rht_params));
    if (!v)
        return;
    skb_dst_drop(skb);
    __vlan_hwaccel_put_tag(skb, p->br->vlan_proto, v->vid);
}

int br_handle_egress_vlan_tunnel(sk_buff* skb, const net_bridge_vlan* vlan)
{
    if (!vlan || !u64(br_tunnel_id(vlan)) || !skb_vlan_tag_present(skb))
        return 0;
    skb_dst_drop(skb);
    skb->vlan_all = 0;
    const u32 nhid = BR_INPUT_SKB_CB(skb)->backup_nhid;
    if (nhid) {
        // A frame redirected to a backup port takes that next hop.
        metadata_dst* md = br_tunnel_dst(br_tunnel_id(vlan), nhid);
        if (!md)
            return -ENOMEM;
        skb_dst_set(skb, &md->dst);
        return 0;
    }
    metadata_dst* md = br_tunnel_route(vlan);
    if (md && dst_hold_safe(&md->dst))
        skb_dst_set(skb, &md->dst);
    return 0;
}

}  // namespace orvek
