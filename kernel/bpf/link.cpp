// Links: the common link record and its operations, the creation protocol
// (prime, then settle or clean up), references and the deferred free of the
// last one, the link id space, BPF_LINK_UPDATE and BPF_LINK_DETACH, the
// link descriptor's fdinfo, and tracing links of extension programs.
//
// TODO(interim): links are primed, settled, cleaned up and freed with
// their descriptor, with ids counted up; no link is found by descriptor or
// id, and tracing and raw-tracepoint links are refused (-EINVAL).
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>

namespace orvek {

namespace {

constinit atomic_t bpf_link_next_id = {};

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

}  // namespace

const file_operations bpf_link_file_ops = {
    .release = bpf_link_release,
};

void bpf_link_init(bpf_link* link, u32 type, const bpf_link_ops* ops, bpf_prog* prog)
{
    atomic64_set(&link->refcnt, 1);
    link->type = type;
    link->id = 0;
    link->ops = ops;
    link->prog = prog;
}

void bpf_link_inc(bpf_link* link) { atomic64_inc(&link->refcnt); }

bpf_link* bpf_link_inc_not_zero(bpf_link* link)
{
    return atomic64_inc_not_zero(&link->refcnt) ? link : ERR_PTR<bpf_link>(-ENOENT);
}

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
    file* f = anon_inode_getfile("bpf_link", &bpf_link_file_ops, link, O_RDWR);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    primer->link = link;
    primer->file = f;
    primer->fd = fd;
    primer->id = u32(atomic_inc_return(&bpf_link_next_id));
    return 0;
}

int bpf_link_settle(bpf_link_primer* primer)
{
    primer->link->id = primer->id;
    fd_install(unsigned(primer->fd), primer->file);
    return primer->fd;
}

void bpf_link_cleanup(bpf_link_primer* primer)
{
    // The file holds the link's one reference: its release frees the link.
    // The program stays with the caller, whose attach failed.
    primer->link->prog = nullptr;
    put_unused_fd(unsigned(primer->fd));
    fput(primer->file);
}

bpf_link* bpf_link_get_from_fd(u32) { return ERR_PTR<bpf_link>(-EBADF); }

bpf_link* bpf_link_by_id(u32) { return ERR_PTR<bpf_link>(-ENOENT); }

// No link is found by descriptor, so neither command has one to work on.
int link_update(union bpf_attr*) { return -EBADF; }

int link_detach(union bpf_attr*) { return -EBADF; }

int bpf_link_new_fd(bpf_link*) { return -ENOTSUPP; }

int bpf_tracing_prog_attach(bpf_prog*, int, u32, u64) { return -EINVAL; }

int bpf_raw_tp_link_attach(bpf_prog*, const char*) { return -EINVAL; }

}  // namespace orvek
