// The BPF runtime as the network core uses it: native-entry programs with
// their reference count and statistics, program lookup by descriptor, and
// links with their descriptors.
//
// TODO(interim): programs have a native entry point their creator sets; no
// loader, verifier, JIT or BPF file exists, so a descriptor never names a
// program.
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/xdp.h>

namespace orvek {

constinit atomic_t bpf_stats_enabled_key = {};

namespace {

constinit atomic_t bpf_prog_next_id = {};
constinit atomic_t bpf_link_next_id = {};

}  // namespace

bpf_prog* bpf_prog_alloc_native(u32 type, bpf_func_t func)
{
    auto* prog = static_cast<bpf_prog*>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
    if (!prog)
        return nullptr;
    atomic_set(&prog->refcnt, 1);
    prog->type = type;
    prog->bpf_func = func;
    prog->aux = &prog->aux_rec;
    prog->aux->id = u32(atomic_inc_return(&bpf_prog_next_id));
    return prog;
}

void bpf_prog_inc(bpf_prog* prog) { atomic_inc(&prog->refcnt); }

void bpf_prog_put(bpf_prog* prog)
{
    // The receive core may still be running it under RCU.
    if (atomic_dec_and_test(&prog->refcnt))
        kfree_rcu(prog, rcu);
}

bpf_prog* bpf_prog_get_type_dev(u32, u32, bool)
{
    return ERR_PTR<bpf_prog>(-EBADF);
}

bool bpf_offload_dev_match(bpf_prog* prog, net_device* dev)
{
    return bpf_prog_is_dev_bound(prog->aux) && prog->aux->bound_dev == dev;
}

u32 bpf_prog_run_xdp(const bpf_prog* prog, xdp_buff* xdp)
{
    if (atomic_read(&bpf_stats_enabled_key) <= 0)
        return prog->bpf_func(xdp, prog->insnsi);
    u64 start = ktime_get_ns();
    u32 ret = prog->bpf_func(xdp, prog->insnsi);
    u64 took = ktime_get_ns() - start;
    irq_save_guard irq;
    auto* stats = const_cast<bpf_prog_stats*>(&prog->stats);
    stats->cnt++;
    stats->nsecs += took;
    return ret;
}

// ---- Links ---------------------------------------------------------------------------------------

void bpf_link_init(bpf_link* link, u32 type, const bpf_link_ops* ops, bpf_prog* prog)
{
    atomic64_set(&link->refcnt, 1);
    link->type = type;
    link->id = 0;
    link->ops = ops;
    link->prog = prog;
}

void bpf_link_inc(bpf_link* link) { atomic64_inc(&link->refcnt); }

namespace {

// The last reference: the owner's release detaches it, the program goes,
// the owner's free frees the record.
void bpf_link_free(bpf_link* link)
{
    if (link->prog) {
        link->ops->release(link);
        bpf_prog_put(link->prog);
        link->prog = nullptr;
    }
    link->ops->dealloc(link);
}

int bpf_link_release(inode*, file* f)
{
    bpf_link_put(static_cast<bpf_link*>(f->private_data));
    return 0;
}

constexpr file_operations bpf_link_fops = {
    .release = bpf_link_release,
};

}  // namespace

void bpf_link_put(bpf_link* link)
{
    if (atomic64_add_return(-1, &link->refcnt) == 0)
        bpf_link_free(link);
}

int bpf_link_prime(bpf_link* link, bpf_link_primer* primer)
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    file* f = anon_inode_getfile("bpf_link", &bpf_link_fops, link, O_RDWR);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    primer->link = link;
    primer->filp = f;
    primer->fd = fd;
    primer->id = u32(atomic_inc_return(&bpf_link_next_id));
    return 0;
}

int bpf_link_settle(bpf_link_primer* primer)
{
    primer->link->id = primer->id;
    fd_install(unsigned(primer->fd), primer->filp);
    return primer->fd;
}

void bpf_link_cleanup(bpf_link_primer* primer)
{
    // The file holds the link's one reference: its release frees the link.
    // The program stays with the caller, whose attach failed.
    primer->link->prog = nullptr;
    put_unused_fd(unsigned(primer->fd));
    fput(primer->filp);
}

}  // namespace orvek
