// Generic netlink: the family registry (ids, multicast group numbers), the
// operation walk, request dispatch with attribute parsing and permission
// checks, dumps, subscriptions, and the per-namespace kernel socket.
//
// Locking: genl_cb_rwsem is read around every received buffer and bind
// check and written by registration; the global mutex serialises the
// handlers of families without parallel_ops and registration; the netlink
// table lock comes last.
#include "af_netlink.h"
#include "genetlink_internal.h"

#include <orvek/bitmap.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/genetlink.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Keeps the generic netlink families in genl_family_ids and routes requests to them. Registration
// checks the operation tables, takes an id and multicast group numbers, and then announces the
// family. A request enters at genl_rcv, finds its family by message type, passes the header and
// permission checks of genl_family_rcv_msg and ends in a doit or a dump. A dump's state is built
// by genl_start, used by genl_dumpit at each step and freed by genl_done. Full, small and split
// operation tables are all brought to the split form before use.
DEFINE_MUTEX(genl_family_mutex);
DECLARE_RWSEM(genl_cb_rwsem);
DEFINE_IDR(genl_family_ids);

namespace {

// Groups 0, 1, 16, 17 and 18 are taken from the start.
unsigned long mc_group_start = 0x3 | (1ul << GENL_ID_CTRL) | (1ul << GENL_ID_VFS_DQUOT) | (1ul << GENL_ID_PMCRAID);
// Points at the static word until the first growth moves the bits to the heap.
// genl_allocate_reserve_groups tells the two cases apart by this address, since krealloc may be
// given only heap memory.
unsigned long* genl_mcgrp_bitmap = &mc_group_start;
unsigned long genl_mcgrp_words = 1;

constinit const nla_policy genl_reject_all_policy[2] = {{.kind = nla_kind_reject}, {.kind = nla_kind_reject}};

struct genl_net {
    struct sock* genl_sock;
};
unsigned int genl_net_id;
// genl_net_id is not usable until the per-namespace registration has run; while this is false,
// genl_sock_of returns null instead of using it.
bool genl_pernet_ready;

}  // namespace

void genl_lock() { mutex_lock(&genl_family_mutex); }
void genl_unlock() { mutex_unlock(&genl_family_mutex); }

struct sock* genl_sock_of(const net* net)
{
    if (!genl_pernet_ready)
        return nullptr;
    return static_cast<genl_net*>(net_generic(net, genl_net_id))->genl_sock;
}

const genl_family* genl_family_find_byid(unsigned int id)
{
    return static_cast<const genl_family*>(idr_find(&genl_family_ids, id));
}

const genl_family* genl_family_find_byname(const char* name)
{
    int id = 0;
    for (void* p; (p = idr_get_next(&genl_family_ids, &id)) != nullptr; id++) {
        auto* family = static_cast<const genl_family*>(p);
        if (strcmp(family->name, name) == 0)
            return family;
    }
    return nullptr;
}

// ---- The operation walk -------------------------------------------------------------

namespace {

// A policy or maxattr of the operation wins over the family's. Each is defaulted on its own, so an
// operation with just a maxattr still takes the family's policy.
void genl_op_from_full(const genl_family* family, unsigned i, genl_ops* op)
{
    *op = family->ops[i];
    if (!op->maxattr)
        op->maxattr = family->maxattr;
    if (!op->policy)
        op->policy = family->policy;
}

void genl_op_from_small(const genl_family* family, unsigned i, genl_ops* op)
{
    memset(op, 0, sizeof(*op));
    op->doit = family->small_ops[i].doit;
    op->dumpit = family->small_ops[i].dumpit;
    op->cmd = family->small_ops[i].cmd;
    op->internal_flags = family->small_ops[i].internal_flags;
    op->flags = family->small_ops[i].flags;
    op->validate = family->small_ops[i].validate;
    op->maxattr = family->maxattr;
    op->policy = family->policy;
}

// Takes the one direction named by flags, do or dump, out of a combined entry. The result carries
// that bit in its own flags, which genl_validate_ops relies on. If the entry lacks the callback,
// op is cleared and -ENOENT returned.
int genl_cmd_full_to_split(genl_split_ops* op, const genl_family* family, const genl_ops* full, u8 flags)
{
    if ((flags & GENL_CMD_CAP_DO && !full->doit) || (flags & GENL_CMD_CAP_DUMP && !full->dumpit)) {
        memset(op, 0, sizeof(*op));
        return -ENOENT;
    }
    if (flags & GENL_CMD_CAP_DUMP) {
        op->start = full->start;
        op->dumpit = full->dumpit;
        op->done = full->done;
    } else {
        op->pre_doit = family->pre_doit;
        op->doit = full->doit;
        op->post_doit = family->post_doit;
    }
    // With maxattr 0 the parser skips the attributes altogether, and the dump callback sees a null
    // attrs.
    if (flags & GENL_CMD_CAP_DUMP && full->validate & GENL_DONT_VALIDATE_DUMP) {
        op->policy = nullptr;
        op->maxattr = 0;
    } else {
        op->policy = full->policy;
        op->maxattr = full->maxattr;
    }
    op->cmd = full->cmd;
    op->internal_flags = full->internal_flags;
    op->flags = full->flags;
    op->validate = full->validate;
    op->flags |= flags;
    return 0;
}

// Without a policy of their own, commands from resv_start_op upward get one that rejects
// attributes; lower commands keep the null policy.
void genl_reject_all_if_unset(const genl_family* family, genl_split_ops* op, u32 cmd)
{
    if (!op->policy && cmd >= family->resv_start_op) {
        op->policy = genl_reject_all_policy;
        op->maxattr = 1;
    }
}

// The full or small operation's form, policy defaults applied.
int genl_get_cmd_full(u32 cmd, u8 flag, const genl_family* family, genl_split_ops* op)
{
    genl_ops full;
    for (unsigned i = 0; i < family->n_ops; i++) {
        if (family->ops[i].cmd == cmd) {
            genl_op_from_full(family, i, &full);
            int err = genl_cmd_full_to_split(op, family, &full, flag);
            if (!err)
                genl_reject_all_if_unset(family, op, cmd);
            return err;
        }
    }
    for (unsigned i = 0; i < family->n_small_ops; i++) {
        if (family->small_ops[i].cmd == cmd) {
            genl_op_from_small(family, i, &full);
            int err = genl_cmd_full_to_split(op, family, &full, flag);
            if (!err)
                genl_reject_all_if_unset(family, op, cmd);
            return err;
        }
    }
    return 1;  // not a full or small operation
}

}  // namespace

// Looks in the full and small tables first. A command found there without the wanted direction is
// final: -ENOENT comes back and the split table is not searched. Only the result 1 leads on to it.
// Split entries carry one direction each, hence the match on flag as well as on cmd.
int genl_get_cmd(u32 cmd, u8 flag, const genl_family* family, genl_split_ops* op)
{
    int err = genl_get_cmd_full(cmd, flag, family, op);
    if (err <= 0)
        return err;
    for (unsigned i = 0; i < family->n_split_ops; i++) {
        if (family->split_ops[i].cmd == cmd && family->split_ops[i].flags & flag) {
            *op = family->split_ops[i];
            return 0;
        }
    }
    memset(op, 0, sizeof(*op));
    return -ENOENT;
}

bool genl_op_iter_init(const genl_family* family, genl_op_iter* iter)
{
    iter->family = family;
    iter->cmd_idx = 0;
    iter->entry_idx = 0;
    iter->flags = 0;
    return iter->family->n_ops + iter->family->n_small_ops + iter->family->n_split_ops;
}

// Yields one command per call with its do and dump forms side by side. entry_idx runs through the
// three tables as if they were one, and cmd_idx counts the commands yielded. For split entries 5
// do, 5 dump, 6 dump, the first call moves entry_idx from 0 to 2 and gives both forms of 5; the
// second gives an empty doit and the dump of 6.
bool genl_op_iter_next(genl_op_iter* iter)
{
    const genl_family* family = iter->family;
    bool legacy_op = true;
    genl_ops op;
    if (iter->entry_idx < family->n_ops) {
        genl_op_from_full(family, unsigned(iter->entry_idx), &op);
    } else if (iter->entry_idx < family->n_ops + family->n_small_ops) {
        genl_op_from_small(family, unsigned(iter->entry_idx - family->n_ops), &op);
    } else if (iter->entry_idx < family->n_ops + family->n_small_ops + family->n_split_ops) {
        legacy_op = false;
        // Split entries: a do entry may be followed by the command's dump.
        const genl_split_ops* e = &family->split_ops[iter->entry_idx - family->n_ops - family->n_small_ops];
        if (e->flags & GENL_CMD_CAP_DO) {
            iter->doit = *e;
            int next = iter->entry_idx + 1;
            if (next < family->n_ops + family->n_small_ops + family->n_split_ops &&
                family->split_ops[next - family->n_ops - family->n_small_ops].cmd == e->cmd &&
                family->split_ops[next - family->n_ops - family->n_small_ops].flags & GENL_CMD_CAP_DUMP) {
                iter->dumpit = family->split_ops[next - family->n_ops - family->n_small_ops];
                iter->entry_idx++;
            } else {
                memset(&iter->dumpit, 0, sizeof(iter->dumpit));
            }
        } else {
            memset(&iter->doit, 0, sizeof(iter->doit));
            iter->dumpit = *e;
        }
    } else {
        return false;
    }
    iter->entry_idx++;
    if (legacy_op) {
        iter->cmd = op.cmd;
        // A form the operation lacks stays empty, without a policy.
        if (!genl_cmd_full_to_split(&iter->doit, family, &op, GENL_CMD_CAP_DO))
            genl_reject_all_if_unset(family, &iter->doit, op.cmd);
        if (!genl_cmd_full_to_split(&iter->dumpit, family, &op, GENL_CMD_CAP_DUMP))
            genl_reject_all_if_unset(family, &iter->dumpit, op.cmd);
    } else {
        // An empty form has cmd 0 and two present forms share the same cmd, so the OR gives the
        // command in each case.
        iter->cmd = iter->doit.cmd | iter->dumpit.cmd;
        genl_split_ops* forms[2] = {&iter->doit, &iter->dumpit};
        for (genl_split_ops* f : forms) {
            if (f->flags && !f->policy) {
                f->policy = genl_reject_all_policy;
                f->maxattr = 1;
            }
        }
    }
    iter->flags = iter->doit.flags | iter->dumpit.flags;
    iter->cmd_idx++;
    return true;
}

int genl_op_iter_idx(const genl_op_iter* iter) { return iter->cmd_idx; }

// ---- Registration -------------------------------------------------------------------

namespace {

// The first loop checks commands through the iterator, whatever their layout; the second checks
// the raw order of the split entries, on which the iterator's pairing depends.
int genl_validate_ops(const genl_family* family)
{
    if (WARN_ON(family->n_ops && !family->ops) || WARN_ON(family->n_small_ops && !family->small_ops) ||
        WARN_ON(family->n_split_ops && !family->split_ops))
        return -EINVAL;
    genl_op_iter i, j;
    for (genl_op_iter_init(family, &i); genl_op_iter_next(&i);) {
        if (!(i.flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP)))
            return -EINVAL;
        // From resv_start_op upward no relaxed validation is accepted, so genl_cmd_full_to_split
        // cannot drop the policy of such a command's dump.
        if (WARN_ON(i.cmd >= family->resv_start_op && (i.doit.validate || i.dumpit.validate)))
            return -EINVAL;
        // Compares with the commands before this one. A split dump entry placed ahead of its do
        // entry is caught here too, because the iterator does not pair them and yields the same
        // cmd twice.
        genl_op_iter_init(family, &j);
        while (genl_op_iter_next(&j) && j.cmd_idx < i.cmd_idx) {
            if (i.cmd == j.cmd)
                return -EINVAL;
        }
    }
    if (family->n_split_ops) {
        if (genl_split_op_check(&family->split_ops[0]))
            return -EINVAL;
    }
    // Neighbours with equal cmd must be a do entry followed by its dump, alike in internal_flags
    // and in all flags but the two direction bits.
    for (unsigned k = 1; k < family->n_split_ops; k++) {
        const genl_split_ops* a = &family->split_ops[k - 1];
        const genl_split_ops* b = &family->split_ops[k];
        if (genl_split_op_check(b))
            return -EINVAL;
        if (a->cmd < b->cmd)
            continue;
        // The table is sorted by command.
        if (WARN_ON(a->cmd > b->cmd))
            return -EINVAL;
        if (a->internal_flags != b->internal_flags ||
            ((a->flags ^ b->flags) & ~(GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP))) {
            WARN_ON(1);
            return -EINVAL;
        }
        if ((a->flags & GENL_CMD_CAP_DO) && (b->flags & GENL_CMD_CAP_DUMP))
            continue;
        WARN_ON(1);
        return -EINVAL;
    }
    return 0;
}

// Takes a run of n_groups free group numbers: first fit from the first
// clear bit, restarting after any taken bit inside the run, growing the
// bitmap when the run would reach past it.
int genl_allocate_reserve_groups(int n_groups, int* first_id)
{
    unsigned long n = unsigned(n_groups);
    // On the starting bitmap the first clear bit is 2. A run of 14 fits in 2 to 15; a run of 15
    // meets the taken bit 16, restarts at 17, 18 and then 19, and gets 19 to 33.
    unsigned long id = find_first_zero_bit(genl_mcgrp_bitmap, genl_mcgrp_words * BITS_PER_LONG);
    for (;;) {
        // Growing before the bits are tested keeps the scan below inside the bitmap. A failed
        // allocation leaves the old bitmap and its size in force.
        while (id + n > genl_mcgrp_words * BITS_PER_LONG) {
            unsigned long grow = BITS_TO_LONGS(n);
            unsigned long nlen = genl_mcgrp_words + grow;
            if (genl_mcgrp_bitmap == &mc_group_start) {
                auto* fresh = static_cast<unsigned long*>(kcalloc(nlen, sizeof(unsigned long), GFP_KERNEL));
                if (!fresh)
                    return -ENOMEM;
                fresh[0] = mc_group_start;
                genl_mcgrp_bitmap = fresh;
            } else {
                auto* grown =
                    static_cast<unsigned long*>(krealloc(genl_mcgrp_bitmap, nlen * sizeof(unsigned long), GFP_KERNEL));
                if (!grown)
                    return -ENOMEM;
                for (unsigned long i = genl_mcgrp_words; i < nlen; i++)
                    grown[i] = 0;
                genl_mcgrp_bitmap = grown;
            }
            genl_mcgrp_words = nlen;
        }
        unsigned long i = id;
        while (i < id + n && !test_bit(i, genl_mcgrp_bitmap))
            i++;
        if (i == id + n)
            break;
        id = i + 1;
    }
    for (unsigned long i = id; i < id + n; i++)
        set_bit(i, genl_mcgrp_bitmap);
    *first_id = int(id);
    return 0;
}

// Needs family->id to be set, because some fixed ids also fix the group number. Families with a
// fixed number bypass the allocator and may declare exactly one group; others take a free run. The
// kernel sockets are then widened to the bitmap's size so that the new numbers can be subscribed
// to.
int genl_validate_assign_mc_groups(genl_family* family)
{
    int n_groups = family->n_mcgrps;
    int first_id = 0;
    bool groups_allocated = false;
    if (!n_groups)
        return 0;
    for (int i = 0; i < n_groups; i++) {
        const genl_multicast_group* grp = &family->mcgrps[i];
        if (WARN_ON(grp->name[0] == '\0'))
            return -EINVAL;
        if (WARN_ON(!memchr(grp->name, '\0', GENL_NAMSIZ)))
            return -EINVAL;
    }
    if (family->id == GENL_ID_CTRL) {
        first_id = GENL_ID_CTRL;
        BUG_ON(n_groups != 1);
    } else if (strcmp(family->name, "NET_DM") == 0) {
        first_id = 1;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_VFS_DQUOT) {
        first_id = GENL_ID_VFS_DQUOT;
        BUG_ON(n_groups != 1);
    } else if (family->id == GENL_ID_PMCRAID) {
        first_id = GENL_ID_PMCRAID;
        BUG_ON(n_groups != 1);
    } else {
        groups_allocated = true;
        int err = genl_allocate_reserve_groups(n_groups, &first_id);
        if (err)
            return err;
    }
    family->mcgrp_offset = unsigned(first_id);
    // Before the initial namespace's socket exists (boot) there is nothing
    // to widen.
    if (!genl_sock_of(&init_net))
        return 0;
    int err = 0;
    // A family visible in all namespaces needs the wider count on each kernel socket. The table
    // lock is held over the whole walk, hence the call that expects it to be held. Other families
    // are reachable only in the initial namespace.
    if (family->netnsok) {
        netlink_table_grab();
        rcu_read_lock();
        net* n;
        list_for_each_entry_rcu(n, &net_namespace_list, list)
        {
            struct sock* gs = genl_sock_of(n);
            if (!gs)
                continue;
            err = __netlink_change_ngroups(gs, unsigned(genl_mcgrp_words * BITS_PER_LONG));
            if (err) {
                // No rollback of the other namespaces' counts is needed:
                // a larger count is harmless.
                break;
            }
        }
        rcu_read_unlock();
        netlink_table_ungrab();
    } else {
        err = netlink_change_ngroups(genl_sock_of(&init_net), unsigned(genl_mcgrp_words * BITS_PER_LONG));
    }
    // Only numbers from the allocator are given back; the fixed ones stay reserved.
    if (groups_allocated && err) {
        for (int i = 0; i < family->n_mcgrps; i++)
            clear_bit(family->mcgrp_offset + unsigned(i), genl_mcgrp_bitmap);
    }
    return err;
}

// Subscribers are removed from the kernel sockets before the numbers are freed. In the other order
// a later family could get a number that still has this family's listeners.
void genl_unregister_mc_groups(const genl_family* family)
{
    netlink_table_grab();
    rcu_read_lock();
    net* n;
    list_for_each_entry_rcu(n, &net_namespace_list, list)
    {
        struct sock* gs = genl_sock_of(n);
        if (!gs)
            continue;
        for (int i = 0; i < family->n_mcgrps; i++)
            __netlink_clear_multicast_users(gs, family->mcgrp_offset + unsigned(i));
    }
    rcu_read_unlock();
    netlink_table_ungrab();
    for (int i = 0; i < family->n_mcgrps; i++) {
        unsigned grp_id = family->mcgrp_offset + unsigned(i);
        // Group 1 keeps its bit, so the allocator does not hand it to another family.
        if (grp_id != 1)
            clear_bit(grp_id, genl_mcgrp_bitmap);
        genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], int(grp_id));
    }
}

}  // namespace

int genl_split_op_check(const genl_split_ops* op)
{
    if (WARN_ON(hweight8(u8(op->flags & (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP))) != 1))
        return -EINVAL;
    return 0;
}

// The id comes first because the group numbering looks at it; if the numbering fails, the id is
// given back. The events go out after both locks are released, when the family can already be
// found.
int genl_register_family(genl_family* family)
{
    int err = genl_validate_ops(family);
    if (err)
        return err;
    // end is inclusive while idr_alloc_cyclic takes an exclusive bound, hence the end + 1 below. A
    // family with a fixed id gets start equal to end, a range of one.
    int start = GENL_START_ALLOC, end = GENL_MAX_ID;
    {
        rwsem_write_guard w(&genl_cb_rwsem);
        mutex_guard g(&genl_family_mutex);
        if (genl_family_find_byname(family->name))
            return -EEXIST;
        if (family == &genl_ctrl) {
            start = end = GENL_ID_CTRL;
        } else if (strcmp(family->name, "pmcraid") == 0) {
            start = end = GENL_ID_PMCRAID;
        } else if (strcmp(family->name, "VFS_DQUOT") == 0) {
            start = end = GENL_ID_VFS_DQUOT;
        }
        family->id = idr_alloc_cyclic(&genl_family_ids, family, start, end + 1, GFP_KERNEL);
        if (family->id < 0)
            return family->id;
        err = genl_validate_assign_mc_groups(family);
        if (err) {
            idr_remove(&genl_family_ids, unsigned(family->id));
            return err;
        }
    }
    genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
    for (int i = 0; i < family->n_mcgrps; i++)
        genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], int(family->mcgrp_offset) + i);
    return 0;
}

// The inner block releases genl_cb_rwsem but not the global mutex, which is held through the wait
// and dropped after it. Once the id is removed under the write lock, no newly received message can
// reach the family.
int genl_unregister_family(const genl_family* family)
{
    {
        rwsem_write_guard cb_lock(&genl_cb_rwsem);
        genl_lock();
        if (!genl_family_find_byid(unsigned(family->id))) {
            genl_unlock();
            return -ENOENT;
        }
        genl_unregister_mc_groups(family);
        idr_remove(&genl_family_ids, unsigned(family->id));
    }
    // A release in progress must not call into the family once it is gone.
    wait_event(genl_sk_destroy_waitq, atomic_read(&genl_sk_destroy_count) == 0);
    genl_unlock();
    genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
    return 0;
}

// Writes both headers and returns the place right after them, 16 + 4 = 20 bytes into the message,
// where the family's own header begins, or the attributes if hdrsize is 0. The family id serves as
// message type, which genl_rcv_msg looks up. Null means the message did not fit.
void* genlmsg_put(sk_buff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HDRLEN + int(family->hdrsize), flags);
    if (nlh == nullptr)
        return nullptr;
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    hdr->cmd = cmd;
    hdr->version = u8(family->version);
    hdr->reserved = 0;
    return reinterpret_cast<u8*>(nlh) + NLMSG_HDRLEN + GENL_HDRLEN;
}

// ---- Dispatch -----------------------------------------------------------------------

namespace {

// A null result is ambiguous: with *errp at 0 the operation takes no attributes, otherwise the
// call failed. Callers must therefore test *errp. On success they own the returned array and have
// to free it.
nlattr** genl_family_rcv_msg_attrs_parse(const genl_split_ops* ops, const genl_family* family,
                                         nlmsghdr* nlh, netlink_ext_ack* extack, int hdrlen, bool lenient,
                                         int* errp)
{
    *errp = 0;
    if (!ops->maxattr)
        return nullptr;
    auto** attrbuf = static_cast<nlattr**>(kmalloc_array(ops->maxattr + 1, sizeof(nlattr*), GFP_KERNEL));
    if (!attrbuf) {
        *errp = -ENOMEM;
        return nullptr;
    }
    if (nlh->nlmsg_len < unsigned(nlmsg_msg_size(hdrlen))) {
        nl_set_err_msg(extack, "Invalid header length");
        kfree(attrbuf);
        *errp = -EINVAL;
        return nullptr;
    }
    int err = __nla_parse(attrbuf, int(ops->maxattr), nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen),
                          ops->policy, lenient ? nla_validate_liberal : nla_validate_strict, extack);
    if (err) {
        kfree(attrbuf);
        *errp = err;
        return nullptr;
    }
    (void)family;
    return attrbuf;
}

// Carries the arguments of genl_family_rcv_msg_dumpit into genl_start through cb->data. It sits on
// the caller's stack and is valid only during __netlink_dump_start.
struct genl_start_context {
    const genl_family* family;
    nlmsghdr* nlh;
    netlink_ext_ack* extack;
    const genl_split_ops* ops;
    int hdrlen;
};

// Replaces the stack context in cb->data with a heap genl_dumpit_info that lasts until genl_done.
// If the family's start fails, everything is freed here, because __netlink_dump_start does not
// call done after a failed start.
int genl_start(netlink_callback* cb)
{
    auto* ctx = static_cast<genl_start_context*>(cb->data);
    const genl_split_ops* ops = ctx->ops;
    nlattr** attrs = nullptr;
    int rc = 0;
    if (!(ops->validate & GENL_DONT_VALIDATE_DUMP) && ctx->nlh->nlmsg_len < unsigned(nlmsg_msg_size(ctx->hdrlen)))
        return -EINVAL;
    attrs = genl_family_rcv_msg_attrs_parse(ops, ctx->family, ctx->nlh, ctx->extack, ctx->hdrlen,
                                            ops->validate & GENL_DONT_VALIDATE_DUMP_STRICT, &rc);
    if (rc)
        return rc;
    auto* info = static_cast<genl_dumpit_info*>(kzalloc(sizeof(genl_dumpit_info), GFP_KERNEL));
    if (!info) {
        kfree(attrs);
        return -ENOMEM;
    }
    // ops points to a local variable of genl_family_rcv_msg, and later steps run after that has
    // returned, so the operation is copied.
    info->op = *ops;
    info->info.family = ctx->family;
    info->info.snd_seq = cb->nlh->nlmsg_seq;
    info->info.snd_portid = NETLINK_CB(cb->skb).portid;
    info->info.nlhdr = cb->nlh;
    info->info.genlhdr = static_cast<genlmsghdr*>(nlmsg_data(cb->nlh));
    info->info.attrs = attrs;
    info->info._net = sock_net(cb->skb->sk);
    info->info.extack = cb->extack;
    cb->data = info;
    if (ops->start) {
        if (!ctx->family->parallel_ops)
            genl_lock();
        rc = ops->start(cb);
        if (!ctx->family->parallel_ops)
            genl_unlock();
    }
    if (rc) {
        kfree(attrs);
        kfree(info);
        cb->data = nullptr;
    }
    return rc;
}

// netlink_dump keeps extack on its own stack, so the pointer is refreshed at each step before the
// family's callback runs. The return value steers netlink_dump: positive asks for another step,
// zero or below ends the dump with that result.
int genl_dumpit(sk_buff* skb, netlink_callback* cb)
{
    auto* info = static_cast<genl_dumpit_info*>(cb->data);
    const genl_split_ops* ops = &info->op;
    info->info.extack = cb->extack;
    int rc;
    if (!info->info.family->parallel_ops)
        genl_lock();
    rc = ops->dumpit(skb, cb);
    if (!info->info.family->parallel_ops)
        genl_unlock();
    return rc;
}

int genl_done(netlink_callback* cb)
{
    auto* info = static_cast<genl_dumpit_info*>(cb->data);
    const genl_split_ops* ops = &info->op;
    int rc = 0;
    info->info.extack = cb->extack;
    if (ops->done) {
        if (!info->info.family->parallel_ops)
            genl_lock();
        rc = ops->done(cb);
        if (!info->info.family->parallel_ops)
            genl_unlock();
    }
    kfree(info->info.attrs);
    kfree(info);
    return rc;
}

int genl_family_rcv_msg_dumpit(const genl_family* family, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack,
                               const genl_split_ops* ops, int hdrlen, net* net)
{
    genl_start_context ctx = {family, nlh, extack, ops, hdrlen};
    netlink_dump_request c{};
    c.module = family->module;
    c.data = &ctx;
    c.start = genl_start;
    c.dump = genl_dumpit;
    c.done = genl_done;
    c.extack = extack;
    // genl_start and the first genl_dumpit run inside the call below and take the mutex
    // themselves, so keeping it would deadlock. They take it with nl_cb_mutex already held, an
    // order that other code must follow. It is locked again afterwards because genl_rcv_msg
    // unlocks it at the end.
    if (!family->parallel_ops)
        genl_unlock();
    int err = __netlink_dump_start(genl_sock_of(net), skb, nlh, &c);
    if (!family->parallel_ops)
        genl_lock();
    return err;
}

int genl_family_rcv_msg_doit(const genl_family* family, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack,
                             const genl_split_ops* ops, int hdrlen, net* net)
{
    int err;
    nlattr** attrbuf = genl_family_rcv_msg_attrs_parse(ops, family, nlh, extack, hdrlen,
                                                       ops->validate & GENL_DONT_VALIDATE_STRICT, &err);
    if (err)
        return err;
    genl_info info{};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.family = family;
    info.nlhdr = nlh;
    info.genlhdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    info.attrs = attrbuf;
    info._net = net;
    info.extack = extack;
    // A failing pre_doit skips both doit and post_doit, so it must undo its own work. post_doit
    // runs even if doit failed, and doit's result is the one returned.
    if (ops->pre_doit) {
        err = ops->pre_doit(ops, skb, &info);
        if (err)
            goto out;
    }
    err = ops->doit(skb, &info);
    if (ops->post_doit)
        ops->post_doit(ops, skb, &info);
out:
    kfree(attrbuf);
    return err;
}

// Applies only from resv_start_op upward; lower commands pass whatever their reserved field and
// flag bits hold.
int genl_header_check(const genl_family* family, nlmsghdr* nlh, genlmsghdr* hdr, netlink_ext_ack* extack)
{
    if (hdr->cmd < family->resv_start_op)
        return 0;
    if (hdr->reserved) {
        nl_set_err_msg(extack, "genlmsghdr.reserved field is not 0");
        return -EINVAL;
    }
    u16 flags = nlh->nlmsg_flags;
    // NLM_F_DUMP is two bits. Both together mean a dump and are removed; one alone stays and fails
    // the test below as ambiguous.
    if ((flags & NLM_F_DUMP) == NLM_F_DUMP)
        flags &= ~NLM_F_DUMP;
    if (flags & ~(NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO)) {
        nl_set_err_msg(extack, "ambiguous or reserved bits set in nlmsg_flags");
        return -EINVAL;
    }
    return 0;
}

int genl_family_rcv_msg(const genl_family* family, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    net* net = sock_net(skb->sk);
    auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
    genl_split_ops op;
    // A family without netnsok is invisible outside the initial namespace.
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;
    int hdrlen = GENL_HDRLEN + int(family->hdrsize);
    // hdr is read only after this test, since a shorter message could end before the generic
    // header or the family's own one.
    if (nlh->nlmsg_len < unsigned(nlmsg_msg_size(hdrlen)))
        return -EINVAL;
    if (genl_header_check(family, nlh, hdr, extack))
        return -EINVAL;
    u8 flags = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO;
    if (genl_get_cmd(hdr->cmd, flags, family, &op))
        return -EOPNOTSUPP;
    // This check wants the capability for the system as a whole, the next one in the user
    // namespace that owns the network namespace, so a container's administrator can pass only the
    // second.
    if ((op.flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if ((op.flags & GENL_UNS_ADMIN_PERM) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (flags & GENL_CMD_CAP_DUMP)
        return genl_family_rcv_msg_dumpit(family, skb, nlh, extack, &op, hdrlen, net);
    return genl_family_rcv_msg_doit(family, skb, nlh, extack, &op, hdrlen, net);
}

// nlmsg_type is the family id. The result goes back to netlink_rcv_skb, which builds the reply
// from it; the -EINTR of a started dump passes through and suppresses that reply.
int genl_rcv_msg(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    const genl_family* family = genl_family_find_byid(nlh->nlmsg_type);
    if (family == nullptr)
        return -ENOENT;
    if (!family->parallel_ops)
        genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh, extack);
    if (!family->parallel_ops)
        genl_unlock();
    return err;
}

// The read lock covers the whole buffer, so a family found here cannot be unregistered while its
// handler runs. For the same reason a handler must not register or unregister a family: the write
// lock would wait for this very read lock.
void genl_rcv(sk_buff* skb)
{
    rwsem_read_guard r(&genl_cb_rwsem);
    netlink_rcv_skb(skb, genl_rcv_msg);
}

// Turns a global group number back into a family's own index by subtracting mcgrp_offset. With
// offset 19 and 3 groups, 21 is index 2 and 22 does not match. A group with both flags set needs
// both capabilities, and a number that belongs to no family returns 0.
int genl_bind(net* net, int group)
{
    int ret = 0;
    rwsem_read_guard r(&genl_cb_rwsem);
    int id = 0;
    for (void* p; (p = idr_get_next(&genl_family_ids, &id)) != nullptr; id++) {
        auto* family = static_cast<const genl_family*>(p);
        const genl_multicast_group* grp;
        if (group < int(family->mcgrp_offset) || group >= int(family->mcgrp_offset) + family->n_mcgrps)
            continue;
        grp = &family->mcgrps[group - int(family->mcgrp_offset)];
        if ((grp->flags & GENL_MCAST_CAP_NET_ADMIN) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            ret = -EPERM;
        if ((grp->flags & GENL_MCAST_CAP_SYS_ADMIN) && !ns_capable(net->user_ns, CAP_SYS_ADMIN))
            ret = -EPERM;
        break;
    }
    return ret;
}

int genl_pernet_init(net* net)
{
    netlink_kernel_cfg cfg{};
    cfg.input = genl_rcv;
    cfg.flags = NETLINK_CFG_NONROOT_RECV;
    cfg.bind = genl_bind;
    struct sock* sk = __netlink_kernel_create(net, NETLINK_GENERIC, nullptr, &cfg);
    if (!sk && net_eq(net, &init_net))
        panic("GENL: Cannot initialize generic netlink\n");
    if (!sk)
        return -ENOMEM;
    static_cast<genl_net*>(net_generic(net, genl_net_id))->genl_sock = sk;
    return 0;
}

void genl_pernet_exit(net* net)
{
    auto* gn = static_cast<genl_net*>(net_generic(net, genl_net_id));
    netlink_kernel_release(gn->genl_sock);
    // With the pointer null, the walks over the namespaces skip this one.
    gn->genl_sock = nullptr;
}

constinit pernet_operations genl_pernet_ops = {
    .init = genl_pernet_init,
    .exit = genl_pernet_exit,
    .id = &genl_net_id,
    .size = sizeof(genl_net),
};

// Runs after the socket layer's start-up, which the kernel sockets need.
int genl_init()
{
    // The controller is registered while genl_pernet_ready is still false, so its group gets its
    // number without an attempt to widen sockets that do not exist yet.
    int err = genl_register_family(&genl_ctrl);
    if (err < 0)
        panic("GENL: Cannot register controller: %d\n", err);
    genl_pernet_ready = false;
    err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        panic("GENL: Cannot register controller: %d\n", err);
    genl_pernet_ready = true;
    return 0;
}
postcore_initcall(genl_init);

}  // namespace

// group is an index into the family's own list: with mcgrp_offset 19, index 1 goes out on group
// 20. NLM_F_ECHO in the request decides whether the requester gets a copy of its own; without a
// request header it does not.
void genl_notify(const genl_family* family, sk_buff* skb, genl_info* info, u32 group, gfp_t flags)
{
    net* net = genl_info_net(info);
    struct sock* sk = genl_sock_of(net);
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return;
    group = family->mcgrp_offset + group;
    nlmsg_notify(sk, skb, info->snd_portid, group, info->nlhdr ? info->nlhdr->nlmsg_flags & NLM_F_ECHO : 0, flags);
}

// The loop runs one namespace behind: prev gets a clone once another namespace follows it, and the
// last one gets skb itself, so three namespaces with sockets take two clones. A namespace without
// listeners is passed over, and -ESRCH is returned only if none had any. Another error stops the
// walk, even after earlier deliveries.
int genlmsg_multicast_allns(const genl_family* family, sk_buff* skb, u32 portid, unsigned int group)
{
    if (WARN_ON_ONCE(group >= family->n_mcgrps))
        return -EINVAL;
    group = family->mcgrp_offset + group;
    net *n, *prev = nullptr;
    bool delivered = false;
    int err = 0;
    {
        rcu_read_guard rcu;
        list_for_each_entry_rcu(n, &net_namespace_list, list) {
            if (prev && genl_sock_of(prev)) {
                sk_buff* tmp = skb_clone(skb, GFP_ATOMIC);
                if (!tmp) {
                    err = -ENOMEM;
                    goto error;
                }
                NETLINK_CB(tmp).dst_group = group;
                err = netlink_broadcast(genl_sock_of(prev), tmp, portid, group, GFP_ATOMIC);
                if (!err)
                    delivered = true;
                else if (err != -ESRCH)
                    goto error;
            }
            prev = n;
        }
        if (prev && genl_sock_of(prev)) {
            NETLINK_CB(skb).dst_group = group;
            err = netlink_broadcast(genl_sock_of(prev), skb, portid, group, GFP_ATOMIC);
        } else {
            kfree_skb(skb);
            err = -ESRCH;
        }
    }
    if (!err)
        delivered = true;
    else if (err != -ESRCH)
        return err;
    return delivered ? 0 : -ESRCH;
// Only clones have been given away when this is reached, so skb itself still has to be freed.
error:
    kfree_skb(skb);
    return err;
}

}  // namespace orvek
