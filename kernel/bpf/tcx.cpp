// The traffic-control program hooks of devices (tcx): attach, detach and
// query at ingress and egress, links of type 11, and the removal of a
// device's programs at unregistration.
//
// A device's tcx_ingress and tcx_egress point at the active generation of
// the hook's program array; the hook record is found through its control
// block. Every change publishes the new generation (or null when the hook
// empties), waits a grace period, then completes the array's update. Each
// attached program holds one user of the tcx and ingress/egress keys.
#include <orvek/bpf_abi.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/tcx.h>

namespace orvek {

namespace {

bool is_ingress(u32 attach_type) { return attach_type == BPF_TCX_INGRESS; }

// Needs the RTNL lock, under which both pointers are changed, so a plain read is enough. Null
// means that the hook has no record.
bpf_mprog_entry* tcx_entry_fetch(net_device* dev, bool ingress)
{
    ASSERT_RTNL();
    return static_cast<bpf_mprog_entry*>(ingress ? dev->tcx_ingress : dev->tcx_egress);
}

// rcu_assign_pointer makes the contents of the generation visible before the pointer to it, so an
// RCU reader does not meet a half-built array. A null entry empties the hook.
void tcx_entry_update(net_device* dev, bpf_mprog_entry* entry, bool ingress)
{
    ASSERT_RTNL();
    if (ingress)
        rcu_assign_pointer(dev->tcx_ingress, static_cast<void*>(entry));
    else
        rcu_assign_pointer(dev->tcx_egress, static_cast<void*>(entry));
}

// Waits until the readers that may still be using the previous generation have left. Code that
// publishes a generation runs this before it finishes the update or drops programs. It sleeps, so
// it cannot be used in atomic context.
void tcx_entry_sync() { synchronize_rcu(); }

// Both generations share one control block, so either of them leads to the same record.
tcx_hook* tcx_hook_of(bpf_mprog_entry* entry) { return container_of(entry->control, tcx_hook, control); }

// An empty program array is not enough to give up a hook: while mini_qdisc_active is set, the
// record has to stay published.
bool tcx_entry_is_active(bpf_mprog_entry* entry)
{
    ASSERT_RTNL();
    return bpf_mprog_count(entry) > 0 || tcx_hook_of(entry)->mini_qdisc_active;
}

void tcx_hook_free_rcu(rcu_head* head) { kfree(container_of(head, tcx_hook, rcu)); }

// Frees the whole record, entry included, after a grace period. The device must no longer point at
// it.
void tcx_entry_free(bpf_mprog_entry* entry) { call_rcu(&tcx_hook_of(entry)->rcu, tcx_hook_free_rcu); }

// The active generation of a hook, creating its record when it has none.
bpf_mprog_entry* tcx_entry_fetch_or_create(net_device* dev, bool ingress, bool* created)
{
    bpf_mprog_entry* entry = tcx_entry_fetch(dev, ingress);
    *created = false;
    // A new record is not published here. The caller does that once its attach has succeeded, or
    // frees the record when the attach fails and *created is true.
    if (!entry) {
        auto* hook = static_cast<tcx_hook*>(kzalloc(sizeof(tcx_hook), GFP_KERNEL));
        if (!hook)
            return nullptr;
        bpf_mprog_control_init(&hook->control);
        entry = &hook->control.entry_a;
        *created = true;
    }
    return entry;
}

void tcx_skeys_inc(bool ingress)
{
    tcx_inc();
    if (ingress)
        net_inc_ingress_queue();
    else
        net_inc_egress_queue();
}

// Gives the keys back in the reverse order of tcx_skeys_inc.
void tcx_skeys_dec(bool ingress)
{
    if (ingress)
        net_dec_ingress_queue();
    else
        net_dec_egress_queue();
    tcx_dec();
}

// Publishes the result of a removal: the new generation, or null when the
// hook is left inactive. Returns whether null was published.
bool tcx_publish_removal(net_device* dev, bpf_mprog_entry* entry_new, bool ingress)
{
    // The new generation already lacks the removed program, so its count decides. If the last
    // program goes and no mini qdisc is active, the count is 0 and null is published.
    bool gone = !tcx_entry_is_active(entry_new);
    tcx_entry_update(dev, gone ? nullptr : entry_new, ingress);
    tcx_entry_sync();
    // Drops a single user, so this function fits the removal of exactly one program.
    tcx_skeys_dec(ingress);
    return gone;
}

tcx_link* tcx_link_of(const bpf_link* link) { return container_of(const_cast<bpf_link*>(link), tcx_link, link); }

// Takes the RTNL lock itself, so it must not be called with the lock held. 0 stands for a link
// that no longer has a device.
u32 tcx_link_ifindex(const bpf_link* link)
{
    rtnl_lock();
    net_device* dev = tcx_link_of(link)->dev;
    u32 ifindex = dev ? u32(dev->ifindex) : 0;
    rtnl_unlock();
    return ifindex;
}

// Detaches the program and cuts the link from its device. dev is already null after a failed
// attach, an earlier release or the device's uninstall, and the call then does nothing.
void tcx_link_release(bpf_link* link)
{
    tcx_link* tcx = tcx_link_of(link);
    rtnl_lock();
    net_device* dev = tcx->dev;
    if (dev) {
        bool ingress = is_ingress(tcx->attach_type);
        bpf_mprog_entry* entry = tcx_entry_fetch(dev, ingress);
        bpf_mprog_entry* entry_new = nullptr;
        // A link with a device is expected in that hook's array, so a failure means inconsistent
        // state. It warns once and leaves the link as it is.
        if (WARN_ON_ONCE(!entry || bpf_mprog_detach(entry, &entry_new, link->prog, link, 0, 0, 0))) {
            rtnl_unlock();
            return;
        }
        bool gone = tcx_publish_removal(dev, entry_new, ingress);
        // Works on the old generation, so it comes after the grace period and before the record
        // holding that generation is handed over for freeing.
        bpf_mprog_finish_update(entry);
        if (gone)
            tcx_entry_free(entry);
        tcx->dev = nullptr;
    }
    rtnl_unlock();
}

// The link object lives on without a device, and a later tcx_link_update gets -ENOLINK.
int tcx_link_detach(bpf_link* link)
{
    tcx_link_release(link);
    return 0;
}

void tcx_link_dealloc(bpf_link* link) { kfree(tcx_link_of(link)); }

// On success the caller's reference on nprog is used up. On an error it is not put here and stays
// with the caller.
int tcx_link_update(bpf_link* link, bpf_prog* nprog, bpf_prog* oprog)
{
    tcx_link* tcx = tcx_link_of(link);
    int ret = 0;
    rtnl_lock();
    net_device* dev = tcx->dev;
    if (!dev) {
        ret = -ENOLINK;
    } else if (oprog && link->prog != oprog) {
        ret = -EPERM;
    } else if (link->prog == nprog) {
        // The link already holds a reference on this program, so the one passed in is surplus.
        bpf_prog_put(nprog);
    } else {
        bool ingress = is_ingress(tcx->attach_type);
        bpf_mprog_entry* entry = tcx_entry_fetch(dev, ingress);
        bpf_mprog_entry* entry_new = nullptr;
        if (!entry) {
            ret = -ENOENT;
        } else {
            oprog = link->prog;
            // The current program's id names the entry to replace, so the link keeps its position
            // in the array.
            ret = bpf_mprog_attach(entry, &entry_new, nprog, link, oprog, BPF_ATTACH_REPLACE | BPF_ATTACH_ID,
                                   oprog->aux->id, 0);
            if (!ret) {
                // A replacement happens within the active generation, so nothing new is published
                // and the key counts stay as they are.
                WARN_ON_ONCE(entry != entry_new);
                oprog = xchg(&link->prog, nprog);
                bpf_prog_put(oprog);
                bpf_mprog_finish_update(entry);
            }
        }
    }
    rtnl_unlock();
    return ret;
}

void tcx_link_fdinfo(const bpf_link* link, seq_file* seq)
{
    u32 attach_type = tcx_link_of(link)->attach_type;
    seq_printf(seq, "ifindex:\t%u\n", tcx_link_ifindex(link));
    seq_printf(seq, "attach_type:\t%u (%s)\n", attach_type, is_ingress(attach_type) ? "ingress" : "egress");
}

int tcx_link_fill_info(const bpf_link* link, bpf_link_info* info)
{
    info->tcx.ifindex = tcx_link_ifindex(link);
    info->tcx.attach_type = tcx_link_of(link)->attach_type;
    return 0;
}

const bpf_link_ops tcx_link_lops = {
    .release = tcx_link_release,
    .dealloc = tcx_link_dealloc,
    .detach = tcx_link_detach,
    .update_prog = tcx_link_update,
    .show_fdinfo = tcx_link_fdinfo,
    .fill_link_info = tcx_link_fill_info,
};

}  // namespace

int tcx_prog_attach(const union bpf_attr* attr, bpf_prog* nprog)
{
    bool ingress = is_ingress(attr->prog_attach.attach_type);
    bpf_prog* replace_prog = nullptr;
    int ret;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(caller_net(), int(attr->prog_attach.target_ifindex));
    if (!dev) {
        ret = -ENODEV;
        goto out;
    }
    if (attr->prog_attach.attach_flags & BPF_ATTACH_REPLACE) {
        replace_prog = bpf_prog_get_type_dev(attr->prog_attach.replace_bpf_fd, nprog->type, false);
        if (IS_ERR(replace_prog)) {
            ret = int(PTR_ERR(replace_prog));
            // Cleared so that the exit path does not put an error pointer.
            replace_prog = nullptr;
            goto out;
        }
    }
    {
        // The block ends the scope of entry and entry_new before the out label; C++ does not allow
        // a goto to jump into the scope of an initialised variable.
        bool created;
        bpf_mprog_entry* entry = tcx_entry_fetch_or_create(dev, ingress, &created);
        if (!entry) {
            ret = -ENOMEM;
            goto out;
        }
        bpf_mprog_entry* entry_new = nullptr;
        ret = bpf_mprog_attach(entry, &entry_new, nprog, nullptr, replace_prog, attr->prog_attach.attach_flags,
                               attr->prog_attach.relative_fd, attr->prog_attach.expected_revision);
        if (!ret) {
            // The generations differ when a program was added and are the same when one was
            // replaced in place. A replacement changes neither the device's pointer nor the number
            // of key users.
            if (entry != entry_new) {
                tcx_entry_update(dev, entry_new, ingress);
                tcx_entry_sync();
                tcx_skeys_inc(ingress);
            }
            bpf_mprog_finish_update(entry);
        } else if (created) {
            // The record was made for this call and never published, so nothing else would free
            // it. One that existed before stays.
            tcx_entry_free(entry);
        }
    }
out:
    if (replace_prog)
        bpf_prog_put(replace_prog);
    rtnl_unlock();
    return ret;
}

int tcx_prog_detach(const union bpf_attr* attr, bpf_prog* prog)
{
    bool ingress = is_ingress(attr->prog_attach.attach_type);
    int ret;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(caller_net(), int(attr->prog_attach.target_ifindex));
    // A hook without a record has nothing to detach and gives -ENOENT, as distinct from -ENODEV
    // for a missing device.
    bpf_mprog_entry* entry = dev ? tcx_entry_fetch(dev, ingress) : nullptr;
    if (!dev) {
        ret = -ENODEV;
    } else if (!entry) {
        ret = -ENOENT;
    } else {
        bpf_mprog_entry* entry_new = nullptr;
        ret = bpf_mprog_detach(entry, &entry_new, prog, nullptr, attr->prog_attach.attach_flags,
                               attr->prog_attach.relative_fd, attr->prog_attach.expected_revision);
        if (!ret) {
            bool gone = tcx_publish_removal(dev, entry_new, ingress);
            bpf_mprog_finish_update(entry);
            if (gone)
                tcx_entry_free(entry);
        }
    }
    rtnl_unlock();
    return ret;
}

int tcx_prog_query(const union bpf_attr* attr, union bpf_attr* uattr)
{
    bool ingress = is_ingress(attr->query.attach_type);
    int ret;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(caller_net(), int(attr->query.target_ifindex));
    // A hook without a record is queried with a null entry rather than refused as in
    // tcx_prog_detach.
    if (!dev)
        ret = -ENODEV;
    else
        ret = bpf_mprog_query(attr, uattr, tcx_entry_fetch(dev, ingress));
    rtnl_unlock();
    return ret;
}

int tcx_link_attach(const union bpf_attr* attr, bpf_prog* prog)
{
    u32 attach_type = attr->link_create.attach_type;
    bool ingress = is_ingress(attach_type);
    bpf_link_primer primer;
    int ret;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(caller_net(), int(attr->link_create.target_ifindex));
    if (!dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    auto* link = static_cast<tcx_link*>(kzalloc(sizeof(tcx_link), GFP_USER));
    if (!link) {
        rtnl_unlock();
        return -ENOMEM;
    }
    bpf_link_init(&link->link, BPF_LINK_TYPE_TCX, &tcx_link_lops, prog);
    link->dev = dev;
    link->attach_type = attach_type;
    ret = bpf_link_prime(&link->link, &primer);
    if (ret) {
        // Until priming has succeeded the link is plain memory and is freed directly. After that
        // point bpf_link_cleanup has to dispose of it.
        kfree(link);
        rtnl_unlock();
        return ret;
    }
    bool created;
    bpf_mprog_entry* entry = tcx_entry_fetch_or_create(dev, ingress, &created);
    bpf_mprog_entry* entry_new = nullptr;
    if (!entry)
        ret = -ENOMEM;
    else
        ret = bpf_mprog_attach(entry, &entry_new, prog, &link->link, nullptr, attr->link_create.flags,
                               attr->link_create.tcx.relative_fd, attr->link_create.tcx.expected_revision);
    if (ret) {
        if (entry && created)
            tcx_entry_free(entry);
        // Cleared while the lock is still held, so that tcx_link_release, if it runs for this
        // link, does not try to detach a program that was never attached.
        link->dev = nullptr;
        rtnl_unlock();
        bpf_link_cleanup(&primer);
        return ret;
    }
    if (entry != entry_new) {
        tcx_entry_update(dev, entry_new, ingress);
        tcx_entry_sync();
    }
    tcx_skeys_inc(ingress);
    bpf_mprog_finish_update(entry);
    rtnl_unlock();
    // Comes last because it makes the link reachable from user space, which must not happen before
    // the program is attached.
    return bpf_link_settle(&primer);
}

void tcx_uninstall(net_device* dev, bool ingress)
{
    bpf_mprog_entry* entry = tcx_entry_fetch(dev, ingress);
    if (!entry)
        return;
    // An active mini qdisc still needs the record. In that case an emptied peer generation takes
    // the old one's place and the record is kept; otherwise null is published and the record freed
    // at the end.
    bool active = tcx_hook_of(entry)->mini_qdisc_active;
    if (active) {
        bpf_mprog_entry* entry_new = nullptr;
        bpf_mprog_clear_peer(entry, &entry_new);
        tcx_entry_update(dev, entry_new, ingress);
    } else {
        tcx_entry_update(dev, nullptr, ingress);
    }
    tcx_entry_sync();
    bpf_mprog_control* control = entry->control;
    // The old generation is no longer published but still filled, so it can be walked after the
    // grace period. Programs are packed from index 0, and the first null ends the list.
    for (int i = 0; i < MAX_BPF_MPROG_CNT; i++) {
        bpf_prog* prog = entry->progs[i];
        if (!prog)
            break;
        // A link owns the reference on its program and merely loses its device here. Without a
        // link the reference belongs to the hook and is put.
        if (bpf_link* link = control->links[i]) {
            tcx_link_of(link)->dev = nullptr;
            control->links[i] = nullptr;
        } else {
            bpf_prog_put(prog);
        }
        tcx_skeys_dec(ingress);
    }
    if (!active)
        tcx_entry_free(entry);
}

}  // namespace orvek
