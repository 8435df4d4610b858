// Packet socket fanout: groups that spread the frames one protocol hook
// receives over their member sockets by hash, round robin, CPU, rollover,
// random choice or receive queue, with rollover away from members short of
// receive space.
//
// fanout_mutex covers fanout_list, joins and releases. The member array
// changes under the member's hook_lock with receivers protected by RCU; a
// receiver reads num_members once and indexes below it.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/flow_dissector.h>
#include <orvek/inet_frag.h>
#include <orvek/mutex.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constinit DEFINE_MUTEX(fanout_mutex);
constinit list_head fanout_list = LIST_HEAD_INIT(fanout_list);
constinit u16 next_fanout_id = 0;

constexpr unsigned FANOUT_MAX_MEMBERS = 65536;
constexpr unsigned FANOUT_DEFAULT_MEMBERS = 256;
constexpr u8 FANOUT_FLAG_BITS_UNIQUE = FANOUT_FLAG_UNIQUE_ID >> 8;
constexpr u8 FANOUT_FLAG_BITS_ROLLOVER = FANOUT_FLAG_ROLLOVER >> 8;
constexpr u8 FANOUT_FLAG_BITS_IGNORE_OUTGOING = FANOUT_FLAG_IGNORE_OUTGOING >> 8;
constexpr u8 FANOUT_FLAG_BITS_DEFRAG = FANOUT_FLAG_DEFRAG >> 8;

unsigned scale(u32 hash, unsigned n) { return unsigned((u64(hash) * n) >> 32); }

// A flow that took more than half of the recent history is huge.
bool fanout_flow_is_huge(packet_socket* po, sk_buff* skb)
{
    u32 rxhash = skb_get_hash(skb);
    unsigned count = 0;
    for (u32 h : po->rollover_state->flow_history)
        if (h == rxhash)
            count++;
    unsigned victim = get_random_u32_below(8);
    if (po->rollover_state->flow_history[victim] != rxhash)
        po->rollover_state->flow_history[victim] = rxhash;
    return count > 4;
}

unsigned fanout_demux_rollover(packet_fanout* f, sk_buff* skb, unsigned idx, bool try_self, unsigned num)
{
    packet_socket* po = pkt_sk(f->member_array[idx]);
    packet_socket* po_skip = nullptr;
    int room = ROOM_NONE;
    if (try_self) {
        room = packet_rcv_has_room(po, skb);
        if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
            return idx;
        po_skip = po;
    }
    packet_rollover* r = po->rollover_state;
    unsigned j = unsigned(READ_ONCE(r->last_index));
    if (j > num - 1)
        j = num - 1;
    unsigned i = j;
    do {
        packet_socket* next = pkt_sk(f->member_array[i]);
        if (next != po_skip && !packet_flag(next, PKT_FLAG_PRESSURE) && packet_rcv_has_room(next, skb) == ROOM_NORMAL) {
            if (i != j)
                WRITE_ONCE(r->last_index, int(i));
            atomic_inc(&r->rolled);
            if (room == ROOM_LOW)
                atomic_inc(&r->rolled_huge);
            return i;
        }
        if (++i == num)
            i = 0;
    } while (i != j);
    atomic_inc(&r->roll_failed);
    return idx;
}

// The member the group's program picks: its result modulo the member
// count, 0 without a program.
unsigned int fanout_demux_bpf(packet_fanout* f, sk_buff* skb, unsigned int num)
{
    unsigned int ret = 0;
    rcu_read_guard rcu;
    bpf_prog* prog = rcu_dereference(f->prog);
    if (prog)
        ret = bpf_prog_run_clear_cb(prog, skb) % num;
    return ret;
}

int packet_rcv_fanout(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    auto* f = static_cast<packet_fanout*>(pt->af_packet_priv);
    unsigned num = READ_ONCE(f->num_members);
    if (!net_eq(dev_net(dev), f->group_net) || !num) {
        kfree_skb(skb);
        return 0;
    }
    // IPv4 fragments are reassembled first, so one member sees the whole
    // datagram.
    if (f->group_flags & FANOUT_FLAG_BITS_DEFRAG) {
        skb = ip_check_defrag(dev_net(dev), skb, IP_DEFRAG_AF_PACKET);
        if (!skb)
            return 0;
    }
    unsigned idx = 0;
    switch (f->group_mode) {
    case FANOUT_MODE_HASH:
    default:
        idx = scale(__skb_get_hash_symmetric(skb), num);
        break;
    case FANOUT_MODE_ROUND_ROBIN:
        idx = unsigned(atomic_inc_return(&f->rr_cur)) % num;
        break;
    case FANOUT_MODE_CPU:
        idx = unsigned(netdev_this_cpu()) % num;
        break;
    case FANOUT_MODE_RANDOM:
        idx = get_random_u32_below(num);
        break;
    case FANOUT_MODE_QUEUE:
        idx = unsigned(skb_get_rx_queue(skb)) % num;
        break;
    case FANOUT_MODE_ROLLOVER:
        idx = fanout_demux_rollover(f, skb, 0, false, num);
        break;
    case FANOUT_MODE_CLASSIC_BPF:
    case FANOUT_MODE_EBPF:
        idx = fanout_demux_bpf(f, skb, num);
        break;
    }
    if (f->group_flags & FANOUT_FLAG_BITS_ROLLOVER)
        idx = fanout_demux_rollover(f, skb, idx, true, num);
    packet_socket* po = pkt_sk(f->member_array[idx]);
    return po->rx_hook.func(skb, dev, &po->rx_hook, orig_dev);
}

bool fanout_find_new_id(struct sock* sk, u16* new_id)
{
    u16 id = next_fanout_id;
    unsigned tries = 0;
    do {
        bool used = false;
        packet_fanout* f;
        list_for_each_entry(f, &fanout_list, list)
            if (f->group_id == id && net_eq(f->group_net, sock_net(sk))) {
                used = true;
                break;
            }
        if (!used) {
            *new_id = id;
            next_fanout_id = u16(id + 1);
            return true;
        }
        id++;
    } while (++tries < FANOUT_MAX_MEMBERS);
    return false;
}

packet_fanout* fanout_new_group(struct sock* sk, u16 id, u8 mode, u8 flags, unsigned max_members)
{
    size_t size = sizeof(packet_fanout) + max_members * sizeof(struct sock*);
    auto* f = static_cast<packet_fanout*>(kvzalloc(size, GFP_KERNEL));
    if (!f)
        return nullptr;
    packet_socket* po = pkt_sk(sk);
    f->group_net = sock_net(sk);
    f->max_members = max_members;
    f->group_id = id;
    f->group_mode = mode;
    f->group_flags = flags;
    atomic_set(&f->rr_cur, 0);
    refcount_set(&f->socket_refs, 0);
    f->group_hook.type = po->rx_hook.type;
    f->group_hook.dev = po->rx_hook.dev;
    f->group_hook.func = packet_rcv_fanout;
    f->group_hook.af_packet_priv = f;
    f->group_hook.af_packet_net = f->group_net;
    f->group_hook.id_match = match_fanout_group;
    f->group_hook.ignore_outgoing = (flags & FANOUT_FLAG_BITS_IGNORE_OUTGOING) != 0;
    INIT_LIST_HEAD(&f->group_hook.list);
    list_add(&f->list, &fanout_list);
    return f;
}

}  // namespace

bool match_fanout_group(packet_type* ptype, struct sock* sk)
{
    return sk && sk->sk_family == AF_PACKET && pkt_sk(sk)->fanout_group == ptype->af_packet_priv;
}

void fanout_link(struct sock* sk, packet_socket* po)
{
    packet_fanout* f = po->fanout_group;
    f->member_array[f->num_members] = sk;
    WRITE_ONCE(f->num_members, f->num_members + 1);
    if (f->num_members == 1)
        dev_add_pack(&f->group_hook);
}

void fanout_unlink(struct sock* sk, packet_socket* po)
{
    packet_fanout* f = po->fanout_group;
    unsigned i;
    for (i = 0; i < f->num_members; i++)
        if (f->member_array[i] == sk)
            break;
    BUG_ON(i >= f->num_members);
    f->member_array[i] = f->member_array[f->num_members - 1];
    WRITE_ONCE(f->num_members, f->num_members - 1);
    if (f->num_members == 0)
        __dev_remove_pack(&f->group_hook);
}

int fanout_add(struct sock* sk, u16 id, u16 type_flags, u32 max_members)
{
    packet_socket* po = pkt_sk(sk);
    u8 mode = u8(type_flags & 0xff);
    u8 flags = u8(type_flags >> 8);
    if (mode > FANOUT_MODE_EBPF || (mode == FANOUT_MODE_ROLLOVER && (type_flags & FANOUT_FLAG_ROLLOVER)))
        return -EINVAL;
    mutex_guard g(&fanout_mutex);
    if (po->fanout_group)
        return -EALREADY;
    packet_rollover* rollover = nullptr;
    packet_fanout* match = nullptr;
    int err;
    if (mode == FANOUT_MODE_ROLLOVER || (type_flags & FANOUT_FLAG_ROLLOVER)) {
        rollover = static_cast<packet_rollover*>(kzalloc(sizeof(*rollover), GFP_KERNEL));
        if (!rollover)
            return -ENOMEM;
    }
    if (type_flags & FANOUT_FLAG_UNIQUE_ID) {
        err = -EINVAL;
        if (id)
            goto out;
        err = -ENOMEM;
        if (!fanout_find_new_id(sk, &id))
            goto out;
        flags &= u8(~FANOUT_FLAG_BITS_UNIQUE);
    }
    {
        packet_fanout* f;
        list_for_each_entry(f, &fanout_list, list)
            if (f->group_id == id && net_eq(f->group_net, sock_net(sk))) {
                match = f;
                break;
            }
    }
    err = -EINVAL;
    if (match) {
        if (match->group_flags != flags || (max_members && match->max_members != max_members))
            goto out;
    } else {
        if (max_members > FANOUT_MAX_MEMBERS)
            goto out;
        err = -ENOMEM;
        match = fanout_new_group(sk, id, mode, flags, max_members ? max_members : FANOUT_DEFAULT_MEMBERS);
        if (!match)
            goto out;
    }
    err = -EINVAL;
    spin_lock(&po->hook_lock);
    if (packet_flag(po, PKT_FLAG_RUNNING) && match->group_mode == mode && match->group_hook.type == po->rx_hook.type &&
        match->group_hook.dev == po->rx_hook.dev) {
        err = -ENOSPC;
        if (unsigned(refcount_read(&match->socket_refs)) < match->max_members) {
            __dev_remove_pack(&po->rx_hook);
            WRITE_ONCE(po->fanout_group, match);
            po->rollover_state = rollover;
            rollover = nullptr;
            refcount_set(&match->socket_refs, refcount_read(&match->socket_refs) + 1);
            fanout_link(sk, po);
            err = 0;
        }
    }
    spin_unlock(&po->hook_lock);
    if (err && !refcount_read(&match->socket_refs)) {
        list_del(&match->list);
        kvfree(match);
    }
out:
    kfree(rollover);
    return err;
}

packet_fanout* fanout_release(struct sock* sk)
{
    packet_socket* po = pkt_sk(sk);
    mutex_guard g(&fanout_mutex);
    packet_fanout* f = po->fanout_group;
    if (!f)
        return nullptr;
    po->fanout_group = nullptr;
    if (refcount_dec_and_test(&f->socket_refs)) {
        list_del(&f->list);
        return f;
    }
    return nullptr;
}

namespace {

// Replaces the group's program; the old one goes once no receiver can be
// running it.
void __fanout_set_data_bpf(packet_fanout* f, bpf_prog* new_prog)
{
    bpf_prog* old;
    {
        mutex_guard g(&fanout_mutex);
        old = f->prog;
        rcu_assign_pointer(f->prog, new_prog);
    }
    if (old) {
        synchronize_net();
        bpf_prog_destroy(old);
    }
}

int fanout_set_data_cbpf(packet_socket* po, sockptr_t data, unsigned int len)
{
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_fprog fprog;
    int ret = copy_bpf_fprog_from_user(&fprog, data, int(len));
    if (ret)
        return ret;
    bpf_prog* new_prog;
    ret = bpf_prog_create_from_user(&new_prog, &fprog, nullptr, false);
    if (ret)
        return ret;
    __fanout_set_data_bpf(po->fanout_group, new_prog);
    return 0;
}

int fanout_set_data_ebpf(packet_socket* po, sockptr_t data, unsigned int len)
{
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (len != sizeof(u32))
        return -EINVAL;
    u32 fd;
    if (copy_from_sockptr(&fd, data, len))
        return -EFAULT;
    bpf_prog* new_prog = bpf_prog_get_type_dev(fd, BPF_PROG_TYPE_SOCKET_FILTER, false);
    if (IS_ERR(new_prog))
        return int(PTR_ERR(new_prog));
    __fanout_set_data_bpf(po->fanout_group, new_prog);
    return 0;
}

}  // namespace

void fanout_release_data(packet_fanout* f)
{
    switch (f->group_mode) {
    case FANOUT_MODE_CLASSIC_BPF:
    case FANOUT_MODE_EBPF:
        __fanout_set_data_bpf(f, nullptr);
        break;
    }
}

int fanout_set_data(packet_socket* po, sockptr_t data, unsigned int len)
{
    switch (po->fanout_group->group_mode) {
    case FANOUT_MODE_CLASSIC_BPF:
        return fanout_set_data_cbpf(po, data, len);
    case FANOUT_MODE_EBPF:
        return fanout_set_data_ebpf(po, data, len);
    default:
        return -EINVAL;
    }
}

}  // namespace orvek
