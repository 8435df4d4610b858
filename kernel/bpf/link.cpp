// Links: the common link record and its operations, the creation protocol
// (prime, then settle or clean up), references and the deferred free of the
// last one, the link id space, BPF_LINK_UPDATE and BPF_LINK_DETACH, the
// link descriptor's fdinfo, and tracing links of extension programs.
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/kernel.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/radix-tree.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/workqueue.h>

#include "bpf_ids.h"
#include "verifier_internal.h"

namespace orvek {

// Hands a link from an attaching caller to a file descriptor and tears it down when its count
// reaches zero. An attach initialises the record, primes it, hooks up the program and then
// settles, or cleans up if the hook fails. The id table holds no reference of its own, so a lookup
// by id takes one only while the count is nonzero. A link whose id field is still 0 may be in the
// table but is not usable yet. Update and detach borrow a reference through the descriptor and
// reach the hook through the link's operations.
DEFINE_IDR(link_idr);
// Guards the table and the setting of link->id in bpf_link_settle, so bpf_link_by_id sees a link
// as either primed or settled.
constinit spinlock_t link_idr_lock;

namespace {

void bpf_link_free_id(u32 id)
{
    // Id 0 means no id was settled. A link freed after bpf_link_cleanup arrives with 0, because
    // cleanup has already removed the primed id.
    if (!id)
        return;
    spin_bh_guard guard(&link_idr_lock);
    idr_remove(&link_idr, id);
}

void bpf_link_dealloc_rcu(rcu_callback* rcu)
{
    bpf_link* link = container_of(rcu, bpf_link, rcu);
    // The program reference is kept until the grace period has passed, so a reader that still
    // reaches the link under RCU finds both the record and its program alive.
    if (link->prog)
        bpf_prog_put(link->prog);
    link->ops->dealloc_deferred(link);
}

// The last reference: the id goes, the hook lets go of the program, and
// the record is freed at once or after the grace period its kind asks for.
void bpf_link_free(bpf_link* link)
{
    bpf_link_free_id(link->id);
    link->id = 0;
    bool sleepable = false;
    // A null program marks a link that never got attached: bpf_link_cleanup clears it. Release
    // would undo an attachment that does not exist, so it is skipped.
    if (link->prog) {
        sleepable = link->prog->aux->sleepable;
        link->ops->release(link);
    }
    if (link->ops->dealloc_deferred) {
        if (sleepable)
            call_rcu_tasks_trace(&link->rcu, bpf_link_dealloc_rcu);
        else
            call_rcu(&link->rcu, bpf_link_dealloc_rcu);
    } else if (link->ops->dealloc) {
        // Dropped after release, which may still use the program, and before dealloc, which frees
        // the record holding the pointer.
        if (link->prog)
            bpf_prog_put(link->prog);
        link->ops->dealloc(link);
    }
}

void bpf_link_put_deferred(work_struct* work) { bpf_link_free(container_of(work, bpf_link, work)); }

}  // namespace

// For callers that may sleep, since dropping the last reference runs the whole teardown right
// here. Other contexts use bpf_link_put.
void bpf_link_put_direct(bpf_link* link)
{
    if (atomic64_add_return(-1, &link->refcnt) == 0)
        bpf_link_free(link);
}

namespace {

int bpf_link_release(inode*, file* f)
{
    bpf_link_put_direct(static_cast<bpf_link*>(f->private_data));
    return 0;
}

ssize_t bpf_link_read(file*, char __user*, size_t, loff_t*) { return -EINVAL; }

ssize_t bpf_link_write(file*, const char __user*, size_t, loff_t*) { return -EINVAL; }

// Indexed by link type. A type with a null entry, such as 3 or 7, falls back to its number in
// fdinfo and raises a warning, so a new type needs its name here.
const char* const bpf_link_type_names[BPF_LINK_TYPE_COUNT] = {
    "<invalid>", "raw_tracepoint", "tracing", nullptr,   "iter",       "netns",        "xdp",
    nullptr,     "kprobe_multi",   "struct_ops", "netfilter", "tcx",  "uprobe_multi",
};

void bpf_link_show_fdinfo(seq_file* m, file* f)
{
    const bpf_link* link = static_cast<const bpf_link*>(f->private_data);
    // The bound check comes before the table access. Type 2 prints "tracing"; type 3 has a null
    // entry and prints "<3>".
    const char* name = link->type < BPF_LINK_TYPE_COUNT ? bpf_link_type_names[link->type] : nullptr;
    if (name) {
        seq_printf(m, "link_type:\t%s\n", name);
    } else {
        WARN_ONCE(1, "missing BPF_LINK_TYPE(...) for link type %u\n", link->type);
        seq_printf(m, "link_type:\t<%u>\n", link->type);
    }
    seq_printf(m, "link_id:\t%u\n", link->id);
    if (link->prog) {
        seq_printf(m, "prog_tag:\t");
        for (u8 b : link->prog->tag)
            seq_printf(m, "%02x", b);
        seq_printf(m, "\nprog_id:\t%u\n", link->prog->aux->id);
    }
    if (link->ops->show_fdinfo)
        link->ops->show_fdinfo(link, m);
}

}  // namespace

const file_operations bpf_link_file_ops = {
    .release = bpf_link_release,
    .show_fdinfo = bpf_link_show_fdinfo,
    .read = bpf_link_read,
    .write = bpf_link_write,
};

void bpf_link_init(bpf_link* link, u32 type, const bpf_link_ops* ops, bpf_prog* prog)
{
    // The two ways of freeing exclude each other: bpf_link_free looks at dealloc_deferred first
    // and would never call dealloc if both were set.
    WARN_ON(ops->dealloc && ops->dealloc_deferred);
    // This one reference passes to the file that bpf_link_prime creates, whose release drops it.
    atomic64_set(&link->refcnt, 1);
    link->type = type;
    link->id = 0;
    link->ops = ops;
    link->prog = prog;
}

void bpf_link_inc(bpf_link* link) { atomic64_inc(&link->refcnt); }

// Needed where the link was found without holding a reference: a count that has reached zero
// belongs to a teardown in progress and must not be raised again.
bpf_link* bpf_link_inc_not_zero(bpf_link* link)
{
    return atomic64_inc_not_zero(&link->refcnt) ? link : ERR_PTR<bpf_link>(-ENOENT);
}

void bpf_link_put(bpf_link* link)
{
    if (atomic64_add_return(-1, &link->refcnt) != 0)
        return;
    // Hooks may drop links where freeing cannot sleep.
    INIT_WORK(&link->work, bpf_link_put_deferred);
    queue_work(system_wq, &link->work);
}

// Reserves a descriptor number, an id and a file, undoing the earlier ones if a later one fails.
// On failure no file refers to the link, so the caller still owns the record and frees it itself.
// On success the file owns it, and the caller must go on to bpf_link_settle or bpf_link_cleanup.
int bpf_link_prime(bpf_link* link, bpf_link_primer* primer)
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    // Memory is set aside while sleeping is still allowed, as the allocation under the spinlock
    // has to be atomic.
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&link_idr_lock);
    // No end (0): ids run up to 2147483647, then wrap.
    int id = idr_alloc_cyclic(&link_idr, link, 1, 0, GFP_ATOMIC);
    spin_unlock_bh(&link_idr_lock);
    idr_preload_end();
    if (id < 0) {
        put_unused_fd(unsigned(fd));
        return id;
    }
    file* f = anon_inode_getfile("bpf_link", &bpf_link_file_ops, link, O_RDWR | O_CLOEXEC);
    if (IS_ERR(f)) {
        // The id is passed from the local variable because link->id stays 0 until the link
        // settles.
        bpf_link_free_id(u32(id));
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    primer->link = link;
    primer->file = f;
    primer->fd = fd;
    primer->id = u32(id);
    return 0;
}

int bpf_link_settle(bpf_link_primer* primer)
{
    {
        // From here bpf_link_by_id hands the link out instead of returning -EAGAIN.
        spin_bh_guard guard(&link_idr_lock);
        primer->link->id = primer->id;
    }
    // Comes last, since user space can close the descriptor as soon as it is installed and so free
    // the link. Only the primer is read afterwards.
    fd_install(unsigned(primer->fd), primer->file);
    return primer->fd;
}

void bpf_link_cleanup(bpf_link_primer* primer)
{
    // The program stays with the caller, whose attach failed; the file holds
    // the link's one reference, and its release frees the link.
    primer->link->prog = nullptr;
    // Uses the primer's id, as link->id is still 0 and the free through the file would leave the
    // table entry behind.
    bpf_link_free_id(primer->id);
    fput(primer->file);
    put_unused_fd(unsigned(primer->fd));
}

bpf_link* bpf_link_get_from_fd(u32 ufd)
{
    file* f = fget(ufd);
    if (!f)
        return ERR_PTR<bpf_link>(-EBADF);
    // The operations pointer identifies the file kind; only for link files does private_data point
    // to a bpf_link.
    if (f->f_op != &bpf_link_file_ops) {
        fput(f);
        return ERR_PTR<bpf_link>(-EINVAL);
    }
    auto* link = static_cast<bpf_link*>(f->private_data);
    // Taken before fput, because the file's reference may be the only other one keeping the link
    // alive.
    bpf_link_inc(link);
    fput(f);
    return link;
}

bpf_link* bpf_link_by_id(u32 id)
{
    if (!id)
        return ERR_PTR<bpf_link>(-ENOENT);
    spin_bh_guard guard(&link_idr_lock);
    auto* link = static_cast<bpf_link*>(idr_find(&link_idr, id));
    if (!link)
        link = ERR_PTR<bpf_link>(-ENOENT);
    else if (!link->id)
        link = ERR_PTR<bpf_link>(-EAGAIN);  // primed, not settled
    else
        link = bpf_link_inc_not_zero(link);
    return link;
}

// On success the new file takes over the caller's reference. On failure nothing is dropped here,
// so the caller still has to put it.
int bpf_link_new_fd(bpf_link* link)
{
    return anon_inode_getfd("bpf-link", &bpf_link_file_ops, link, O_RDWR | O_CLOEXEC);
}

int link_update(union bpf_attr* attr)
{
    // The dispatcher checked the flags.
    u32 flags = attr->link_update.flags;
    bpf_link* link = bpf_link_get_from_fd(attr->link_update.link_fd);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int ret;
    // The link's operations decide how the descriptors are read: with update_map they name maps,
    // otherwise programs.
    if (link->ops->update_map) {
        bpf_map* new_map = bpf_map_get(attr->link_update.new_map_fd);
        bpf_map* old_map = nullptr;
        if (IS_ERR(new_map)) {
            ret = int(PTR_ERR(new_map));
            goto out;
        }
        // An old map counts only with BPF_ATTACH_REPLACE. Without the flag, a nonzero old_map_fd
        // gives -EINVAL instead of being ignored.
        if (flags & BPF_ATTACH_REPLACE) {
            old_map = bpf_map_get(attr->link_update.old_map_fd);
            if (IS_ERR(old_map)) {
                bpf_map_put(new_map);
                ret = int(PTR_ERR(old_map));
                goto out;
            }
        } else if (attr->link_update.old_map_fd) {
            bpf_map_put(new_map);
            ret = -EINVAL;
            goto out;
        }
        ret = link->ops->update_map(link, new_map, old_map);
        // Both map references are dropped whatever the result, so an update_map that keeps the new
        // map must take its own.
        bpf_map_put(new_map);
        if (old_map)
            bpf_map_put(old_map);
        goto out;
    }
    {
        bpf_prog* new_prog = bpf_prog_get(attr->link_update.new_prog_fd);
        bpf_prog* old_prog = nullptr;
        if (IS_ERR(new_prog)) {
            ret = int(PTR_ERR(new_prog));
            goto out;
        }
        if (flags & BPF_ATTACH_REPLACE) {
            old_prog = bpf_prog_get(attr->link_update.old_prog_fd);
            if (IS_ERR(old_prog)) {
                ret = int(PTR_ERR(old_prog));
                bpf_prog_put(new_prog);
                goto out;
            }
        } else if (attr->link_update.old_prog_fd) {
            bpf_prog_put(new_prog);
            ret = -EINVAL;
            goto out;
        }
        ret = link->ops->update_prog ? link->ops->update_prog(link, new_prog, old_prog) : -EINVAL;
        if (old_prog)
            bpf_prog_put(old_prog);
        // Unlike a map, the new program's reference stays with the link on success and is dropped
        // here only on failure, which includes a link without update_prog.
        if (ret)
            bpf_prog_put(new_prog);
    }
out:
    bpf_link_put_direct(link);
    return ret;
}

int link_detach(union bpf_attr* attr)
{
    bpf_link* link = bpf_link_get_from_fd(attr->link_detach.link_fd);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int ret = link->ops->detach ? link->ops->detach(link) : -EOPNOTSUPP;
    bpf_link_put_direct(link);
    return ret;
}

namespace {

// A tracing link: one program in one trampoline's lists.
struct bpf_tracing_link {
    bpf_tramp_link link;
    u32 attach_type;
    // Reference held from attach until bpf_tracing_link_release.
    bpf_trampoline* trampoline;
    // The program whose function is replaced, also held by reference until release.
    bpf_prog* tgt_prog;
};

bpf_tracing_link* to_tracing_link(const bpf_link* link)
{
    return container_of(const_cast<bpf_link*>(link), bpf_tracing_link, link.link);
}

void bpf_tracing_link_release(bpf_link* link)
{
    // The program leaves the trampoline before the trampoline and target references go, since
    // unlinking still works on both.
    bpf_tracing_link* tr_link = to_tracing_link(link);
    WARN_ON_ONCE(bpf_trampoline_unlink_prog(&tr_link->link, tr_link->trampoline));
    bpf_trampoline_put(tr_link->trampoline);
    if (tr_link->tgt_prog)
        bpf_prog_put(tr_link->tgt_prog);
}

void bpf_tracing_link_dealloc(bpf_link* link) { kfree(to_tracing_link(link)); }

// The target is the trampoline key: object id high, BTF id in the low 31 bits.
void bpf_tracing_link_target(const bpf_tracing_link* tr_link, u32* obj_id, u32* btf_id)
{
    // For example, key 0x000000050000000c gives object id 5 and BTF id 12; bit 31 is masked off
    // and does not show up in the BTF id.
    u64 key = tr_link->trampoline->key;
    *obj_id = u32(key >> 32);
    *btf_id = u32(key) & 0x7fffffff;
}

void bpf_tracing_link_show_fdinfo(const bpf_link* link, seq_file* seq)
{
    const bpf_tracing_link* tr_link = to_tracing_link(link);
    u32 obj_id, btf_id;
    bpf_tracing_link_target(tr_link, &obj_id, &btf_id);
    seq_printf(seq, "attach_type:\t%d\ntarget_obj_id:\t%u\ntarget_btf_id:\t%u\n", int(tr_link->attach_type), obj_id,
               btf_id);
}

int bpf_tracing_link_fill_link_info(const bpf_link* link, bpf_link_info* info)
{
    const bpf_tracing_link* tr_link = to_tracing_link(link);
    info->tracing.attach_type = tr_link->attach_type;
    bpf_tracing_link_target(tr_link, &info->tracing.target_obj_id, &info->tracing.target_btf_id);
    return 0;
}

// There is no update or detach operation, so link_update returns -EINVAL and link_detach
// -EOPNOTSUPP for these links.
const bpf_link_ops bpf_tracing_link_lops = {
    .release = bpf_tracing_link_release,
    .dealloc = bpf_tracing_link_dealloc,
    .show_fdinfo = bpf_tracing_link_show_fdinfo,
    .fill_link_info = bpf_tracing_link_fill_link_info,
};

}  // namespace

// Only extension programs reach here in this build: they replace a
// function of another program, through the trampoline keyed by that
// program's id and the function's BTF id.
int bpf_tracing_prog_attach(bpf_prog* prog, int tgt_prog_fd, u32 btf_id, u64 bpf_cookie)
{
    if (prog->type != BPF_PROG_TYPE_EXT || prog->expected_attach_type != 0)
        return -EINVAL;
    // Target and function come together or not at all: descriptor 7 with BTF id 0 is refused,
    // while 0 with 0 selects the load-time target. Descriptor 0 therefore cannot name a target.
    if (!!tgt_prog_fd != !!btf_id)
        return -EINVAL;

    bpf_prog* tgt_prog = nullptr;
    u64 key = 0;
    if (tgt_prog_fd) {
        tgt_prog = bpf_prog_get(u32(tgt_prog_fd));
        if (IS_ERR(tgt_prog))
            return int(PTR_ERR(tgt_prog));
        key = bpf_trampoline_compute_key(tgt_prog, nullptr, btf_id);
    }

    auto* link = static_cast<bpf_tracing_link*>(kzalloc(sizeof(bpf_tracing_link), GFP_USER));
    if (!link) {
        if (tgt_prog)
            bpf_prog_put(tgt_prog);
        return -ENOMEM;
    }
    bpf_link_init(&link->link.link, BPF_LINK_TYPE_TRACING, &bpf_tracing_link_lops, prog);
    INIT_HLIST_NODE(&link->link.tramp_hlist);
    link->attach_type = prog->expected_attach_type;
    link->link.cookie = bpf_cookie;

    bpf_prog_aux* aux = prog->aux;
    bpf_trampoline* tr = nullptr;
    bpf_link_primer primer;
    int err;
    // Held across the choice of trampoline and the clearing of the load-time fields, so two
    // attachments cannot both consume them.
    mutex_lock(&aux->dst_mutex);

    if (!aux->dst_trampoline && !tgt_prog) {
        // The load-time trampoline was used by an earlier attachment.
        err = -EINVAL;
        goto out_unlock;
    }

    // A given target with the same key as the load-time trampoline reuses it; a different key, or
    // a trampoline already consumed, needs a fresh check and lookup.
    if (!aux->dst_trampoline || (key && key != aux->dst_trampoline->key)) {
        bpf_attach_target_info tgt_info = {};
        err = bpf_check_attach_target(nullptr, prog, tgt_prog, btf_id, &tgt_info);
        if (err)
            goto out_unlock;
        if (tgt_info.tgt_mod) {
            module_put(aux->mod);
            aux->mod = tgt_info.tgt_mod;
        }
        tr = bpf_trampoline_get(key, &tgt_info);
        if (!tr) {
            err = -ENOMEM;
            goto out_unlock;
        }
    } else {
        // The trampoline the load prepared, usable once; the target
        // program given here, else the load's.
        if (!tgt_prog)
            tgt_prog = aux->dst_prog;
        tr = aux->dst_trampoline;
    }

    // Everything that can fail for lack of resources happens before the program goes live, which
    // leaves bpf_link_settle no error to report.
    err = bpf_link_prime(&link->link.link, &primer);
    if (err)
        goto out_unlock;

    err = bpf_trampoline_link_prog(&link->link, tr);
    if (err) {
        bpf_link_cleanup(&primer);
        link = nullptr;
        goto out_unlock;
    }

    // Setting these after linking is enough: until settle no descriptor is installed and lookup by
    // id returns -EAGAIN, so release cannot run yet.
    link->tgt_prog = tgt_prog;
    link->trampoline = tr;

    // The load-time target and trampoline are consumed, or dropped when
    // another target was given.
    if (aux->dst_prog && (tgt_prog_fd || tr != aux->dst_trampoline))
        bpf_prog_put(aux->dst_prog);
    if (aux->dst_trampoline && tr != aux->dst_trampoline)
        bpf_trampoline_put(aux->dst_trampoline);
    // Cleared under the mutex, so a later attach without a target finds no trampoline and fails
    // with -EINVAL.
    aux->dst_prog = nullptr;
    aux->dst_trampoline = nullptr;
    mutex_unlock(&aux->dst_mutex);

    return bpf_link_settle(&primer);

out_unlock:
    // Only a trampoline obtained in this call is put; the load-time one stays with the program for
    // another try. After bpf_link_cleanup release is skipped, so this put is still needed.
    if (tr && tr != aux->dst_trampoline)
        bpf_trampoline_put(tr);
    mutex_unlock(&aux->dst_mutex);
    // After a cleanup the file's release freed the record.
    kfree(link);
    // Tests the descriptor as well, because without one tgt_prog may be borrowed from
    // aux->dst_prog, whose reference is not ours to drop.
    if (tgt_prog_fd && tgt_prog)
        bpf_prog_put(tgt_prog);
    return err;
}

// No raw tracepoints exist; an extension program without a name re-attaches
// through its load-time trampoline.
int bpf_raw_tp_link_attach(bpf_prog* prog, const char* user_tp_name)
{
    if (prog->type != BPF_PROG_TYPE_EXT)
        return -EINVAL;
    if (user_tp_name)
        return -EINVAL;
    // Zero target and BTF id select the load-time trampoline, so this succeeds only while no
    // earlier attachment has consumed it.
    return bpf_tracing_prog_attach(prog, 0, 0, 0);
}

}  // namespace orvek
