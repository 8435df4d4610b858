// The iterator framework: the registry of iterator targets, iterator links
// (type 4) that bind a program to a target, the "bpf_iter" files a reader
// opens on a link (or on a pinned link), the read loop that runs the program
// once per object of the target's walk, and the looping helpers bpf_loop and
// bpf_for_each_map_elem with the number iterator kfuncs.
#include <orvek/anon_inodes.h>
#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// One registered target.
struct bpf_iter_target_info {
    // Entry in targets, linked and unlinked under targets_mutex.
    list_head list;
    const bpf_iter_reg* reg_info;
    u32 btf_id;  // the type programs name the target by; 0 until one does
};

// Ties a program to one registered target. Files opened on the link take their own reference to
// the program, so replacing it affects only files opened later.
struct bpf_iter_link {
    bpf_link link;
    // Filled by the target's attach_target and handed to its other hooks, which set up a file's
    // private data, describe the link and detach it.
    bpf_iter_aux_info aux;
    // Set once at attach and only read afterwards.
    bpf_iter_target_info* tinfo;
};

// The state of one open iterator file; the target's private data follows,
// aligned to 8, and is what the sequence file's private pointer shows.
struct bpf_iter_priv_data {
    bpf_iter_target_info* tinfo;
    const bpf_iter_seq_info* seq_info;
    // A reference of its own, taken at open and dropped in iter_release.
    bpf_prog* prog;
    u64 session_id;
    // The number of the current object. A skipped object gives its number back; if that is the
    // first one, 0 wraps to 2^64 - 1 and the next object brings it back to 0.
    u64 seq_num;
    // Set once the final run without an object has fitted in the buffer, so that bpf_iter_get_info
    // does not allow another.
    bool done_stop;
};

// Rounded up to a multiple of 8, so a head of 44 bytes would take 48 and the target's data behind
// it stays aligned.
constexpr size_t ITER_PRIV_HEAD = (sizeof(bpf_iter_priv_data) + 7) & ~size_t(7);

// The read buffer: eight pages.
constexpr size_t ITER_SEQ_BUF_SIZE = 8 * 4096;
// The most objects one read visits.
constexpr int MAX_ITER_OBJECTS = 1000000;

// Guards the target list and the btf_id cached in each entry.
DEFINE_MUTEX(targets_mutex);
LIST_HEAD(targets);
// Guards an iterator link's program against replacement while a file takes it.
DEFINE_MUTEX(link_mutex);
atomic64_t session_id;

bpf_iter_priv_data* iter_priv(seq_file* seq)
{
    // Steps back from the target's data to the head in front of it. This holds only for files set
    // up by prepare_seq_file, while private_ still points at the target's part.
    return reinterpret_cast<bpf_iter_priv_data*>(static_cast<char*>(seq->private_) - ITER_PRIV_HEAD);
}

// Other sequence files have no head in front of their private data, so the operations table must
// match before iter_priv may be used.
bool is_iter_seq(const seq_file* seq) { return seq->file && seq->file->f_op == &bpf_iter_fops; }

bpf_iter_link* iter_link_of(const bpf_link* link)
{
    return owner_of<&bpf_iter_link::link>(const_cast<bpf_link*>(link));
}

// ---- The read loop ---------------------------------------------------------------------------

void bpf_iter_inc_seq_num(seq_file* seq) { iter_priv(seq)->seq_num++; }

void bpf_iter_dec_seq_num(seq_file* seq) { iter_priv(seq)->seq_num--; }

void bpf_iter_done_stop(seq_file* seq) { iter_priv(seq)->done_stop = true; }

bool bpf_iter_support_resched(seq_file* seq)
{
    return iter_priv(seq)->tinfo->reg_info->feature & BPF_ITER_RESCHED;
}

// One call either hands out leftover text or walks on from seq->index, running show per object
// until the reader's size is reached, the buffer overflows, the object limit is hit or the walk
// ends. Each start is paired with exactly one stop. For a nonzero size, 0 is returned only at the
// end of the walk; a failure with nothing copied returns its error.
ssize_t bpf_seq_read(file* f, char __user* buf, size_t size, loff_t* ppos)
{
    auto* seq = static_cast<seq_file*>(f->private_data);
    size_t n, offs, copied = 0;
    int err = 0, num_objs = 0;
    bool can_resched;
    void* p = nullptr;

    mutex_lock(&seq->lock);
    if (!seq->buf) {
        // The buffer is never enlarged, so an object whose output alone overflows it fails the
        // read with -E2BIG.
        seq->size = ITER_SEQ_BUF_SIZE;
        seq->buf = static_cast<char*>(kvmalloc(seq->size, GFP_KERNEL));
        if (!seq->buf) {
            err = -ENOMEM;
            goto done;
        }
    }

    // What an earlier read left over comes first.
    if (seq->count) {
        // With 250 bytes gathered and reads of 100, the first read leaves count 150 and from 100,
        // and the next two return 100 and 50 bytes without touching the walk.
        n = seq->count < size ? seq->count : size;
        if (copy_to_user(buf, seq->buf + seq->from, n)) {
            err = -EFAULT;
            goto done;
        }
        seq->count -= n;
        seq->from += n;
        copied = n;
        goto done;
    }

    seq->from = 0;
    p = seq->op->start(seq, &seq->index);
    if (!p)
        goto stop;
    if (IS_ERR(p)) {
        err = int(PTR_ERR(p));
        // stop runs even after a failed start, so the target can undo whatever start took.
        seq->op->stop(seq, p);
        seq->count = 0;
        goto done;
    }

    err = seq->op->show(seq, p);
    if (err > 0) {
        // A skipped object: the next one takes its number.
        bpf_iter_dec_seq_num(seq);
        seq->count = 0;
    } else if (err < 0 || seq_has_overflowed(seq)) {
        if (!err)
            err = -E2BIG;
        seq->op->stop(seq, p);
        seq->count = 0;
        goto done;
    }

    can_resched = bpf_iter_support_resched(seq);
    for (;;) {
        loff_t pos = seq->index;
        num_objs++;
        // The length before the next object, to which the buffer is cut back if that object is
        // skipped or does not fit.
        offs = seq->count;
        p = seq->op->next(seq, p, &seq->index);
        if (pos == seq->index) {
            pr_info_ratelimited("buggy seq_file .next function %ps did not updated position index\n",
                                reinterpret_cast<void*>(seq->op->next));
            // Without this forced step a later read would start on the same object again.
            seq->index++;
        }
        if (IS_ERR_OR_NULL(p))
            break;
        bpf_iter_inc_seq_num(seq);
        // The object just fetched is not shown yet. seq->index already names it, so the next read
        // starts there, and it keeps the number it was given above.
        if (seq->count >= size)
            break;
        if (num_objs >= MAX_ITER_OBJECTS) {
            // After this many objects without any output the read reports -EAGAIN, because 0 would
            // look like the end of the file.
            if (offs == 0) {
                err = -EAGAIN;
                seq->op->stop(seq, p);
                goto done;
            }
            break;
        }
        err = seq->op->show(seq, p);
        if (err > 0) {
            bpf_iter_dec_seq_num(seq);
            seq->count = offs;
        } else if (err < 0 || seq_has_overflowed(seq)) {
            // Cuts off the partial output of this object. Output of earlier objects is returned
            // now and the next read shows this object again with an empty buffer; with no earlier
            // output the reader gets the error instead.
            seq->count = offs;
            if (offs == 0) {
                if (!err)
                    err = -E2BIG;
                seq->op->stop(seq, p);
                goto done;
            }
            break;
        }
        if (can_resched)
            cond_resched();
    }
stop:
    offs = seq->count;
    if (IS_ERR(p)) {
        // The walk itself failed. Output already gathered stays counted, so the next read delivers
        // it before walking on.
        seq->op->stop(seq, nullptr);
        err = int(PTR_ERR(p));
        goto done;
    }
    // At the end of the walk the target runs the program once more, with
    // no object.
    seq->op->stop(seq, p);
    if (!p) {
        if (!seq_has_overflowed(seq)) {
            bpf_iter_done_stop(seq);
        } else {
            // The final run did not fit. done_stop stays clear, so a later read repeats it with an
            // empty buffer, unless the buffer was empty already, in which case a retry could not
            // help.
            seq->count = offs;
            if (offs == 0) {
                err = -E2BIG;
                goto done;
            }
        }
    }

    n = seq->count < size ? seq->count : size;
    if (copy_to_user(buf, seq->buf, n)) {
        err = -EFAULT;
        goto done;
    }
    // A skip result of the last show is no error.
    err = 0;
    copied = n;
    // Whatever exceeds the reader's size stays in the buffer, beginning at from, for the next
    // call.
    seq->count -= n;
    seq->from = n;
done:
    ssize_t ret = copied ? ssize_t(copied) : ssize_t(err);
    if (copied)
        *ppos += loff_t(copied);
    mutex_unlock(&seq->lock);
    return ret;
}

// ---- Iterator files --------------------------------------------------------------------------

int iter_release(inode*, file* f)
{
    auto* seq = static_cast<seq_file*>(f->private_data);
    // After a failed prepare_seq_file, the fput in bpf_iter_new_fd arrives here with nothing to
    // undo.
    if (!seq)
        return 0;
    bpf_iter_priv_data* iter = iter_priv(seq);
    if (iter->seq_info->fini_seq_private)
        iter->seq_info->fini_seq_private(seq->private_);
    bpf_prog_put(iter->prog);
    // seq_release_private frees what private_ points at, so it must again be the start of the
    // allocation. The target's fini hook runs before that, as it expects its own part.
    seq->private_ = iter;
    return seq_release_private(nullptr, f);
}

int prepare_seq_file(file* f, bpf_iter_link* link)
{
    bpf_iter_target_info* tinfo = link->tinfo;
    mutex_lock(&link_mutex);
    bpf_prog* prog = link->link.prog;
    // The reference is taken under the mutex, since a replacement could otherwise drop the last
    // one between reading the pointer and counting it.
    bpf_prog_inc(prog);
    mutex_unlock(&link_mutex);

    const bpf_iter_seq_info* seq_info = tinfo->reg_info->seq_info;
    // A map type may bring its own walk, which takes precedence over the one registered with the
    // target.
    if (link->aux.map && link->aux.map->ops->iter_seq_info)
        seq_info = link->aux.map->ops->iter_seq_info;
    size_t total = ITER_PRIV_HEAD + seq_info->seq_priv_size;
    auto* iter = static_cast<bpf_iter_priv_data*>(__seq_open_private(f, seq_info->seq_ops, int(total)));
    if (!iter) {
        bpf_prog_put(prog);
        return -ENOMEM;
    }
    auto* seq = static_cast<seq_file*>(f->private_data);
    void* priv_data = reinterpret_cast<char*>(iter) + ITER_PRIV_HEAD;
    if (seq_info->init_seq_private) {
        int err = seq_info->init_seq_private(priv_data, &link->aux);
        if (err) {
            // This frees the head and the target's data as well. Clearing private_data keeps
            // iter_release from working on them a second time.
            seq_release_private(nullptr, f);
            f->private_data = nullptr;
            bpf_prog_put(prog);
            return err;
        }
    }
    iter->tinfo = tinfo;
    iter->seq_info = seq_info;
    iter->prog = prog;
    // Each opened file gets a fresh number, starting at 1.
    iter->session_id = u64(atomic64_inc_return(&session_id));
    iter->seq_num = 0;
    iter->done_stop = false;
    seq->private_ = priv_data;
    return 0;
}

// The open of an iterator link pinned in the BPF file system.
int iter_open(inode* ino, file* f)
{
    auto* link = static_cast<bpf_link*>(ino->i_private);
    return prepare_seq_file(f, iter_link_of(link));
}

// The text is produced by running the program and is not kept, so there is nothing to seek in.
loff_t iter_llseek(file*, loff_t, int) { return -ESPIPE; }

// ---- Iterator links --------------------------------------------------------------------------

void bpf_iter_link_release(bpf_link* link)
{
    bpf_iter_link* iter_link = iter_link_of(link);
    if (iter_link->tinfo->reg_info->detach_target)
        iter_link->tinfo->reg_info->detach_target(&iter_link->aux);
}

void bpf_iter_link_dealloc(bpf_link* link) { kfree(iter_link_of(link)); }

int bpf_iter_link_replace(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog)
{
    int ret = 0;
    mutex_guard guard(&link_mutex);
    // old_prog is the caller's optional expectation of what is attached. The new program must
    // match in type, attach type and BTF id because the link keeps its target. On success the link
    // takes over the caller's reference to new_prog and drops its own on the old one; on failure
    // the caller still owns new_prog.
    if (old_prog && link->prog != old_prog) {
        ret = -EPERM;
    } else if (link->prog->type != new_prog->type ||
               link->prog->expected_attach_type != new_prog->expected_attach_type ||
               link->prog->aux->attach_btf_id != new_prog->aux->attach_btf_id) {
        ret = -EINVAL;
    } else {
        bpf_prog* old = xchg(&link->prog, new_prog);
        bpf_prog_put(old);
    }
    return ret;
}

void bpf_iter_link_show_fdinfo(const bpf_link* link, seq_file* seq)
{
    bpf_iter_link* iter_link = iter_link_of(link);
    const bpf_iter_reg* reg = iter_link->tinfo->reg_info;
    seq_printf(seq, "target_name:\t%s\n", reg->target);
    if (reg->show_fdinfo)
        reg->show_fdinfo(&iter_link->aux, seq);
}

int bpf_iter_link_fill_link_info(const bpf_link* link, bpf_link_info* info)
{
    bpf_iter_link* iter_link = iter_link_of(link);
    const bpf_iter_reg* reg = iter_link->tinfo->reg_info;
    char __user* ubuf = static_cast<char __user*>(u64_to_bpfptr_addr(info->iter.target_name));
    u32 ulen = info->iter.target_name_len;
    // Buffer and length come together or not at all. With neither, the caller just learns the
    // length needed.
    if (!ulen != !ubuf)
        return -EINVAL;
    u32 target_len = u32(strlen(reg->target));
    info->iter.target_name_len = target_len + 1;
    if (ubuf) {
        if (ulen >= target_len + 1) {
            if (copy_to_user(ubuf, reg->target, target_len + 1))
                return -EFAULT;
        } else {
            // A short buffer gets a cut but terminated name: "bpf_map" needs 8 bytes, so a buffer
            // of 4 receives "bpf" and the zero. ulen is at least 1 here, so ulen - 1 cannot wrap.
            char zero = '\0';
            if (copy_to_user(ubuf, reg->target, ulen - 1))
                return -EFAULT;
            if (copy_to_user(ubuf + ulen - 1, &zero, 1))
                return -EFAULT;
            return -ENOSPC;
        }
    }
    if (reg->fill_link_info)
        return reg->fill_link_info(&iter_link->aux, info);
    return 0;
}

const bpf_link_ops bpf_iter_link_lops = {
    .release = bpf_iter_link_release,
    .dealloc = bpf_iter_link_dealloc,
    .update_prog = bpf_iter_link_replace,
    .show_fdinfo = bpf_iter_link_show_fdinfo,
    .fill_link_info = bpf_iter_link_fill_link_info,
};

}  // namespace

const file_operations bpf_iter_fops = {
    .open = iter_open,
    .release = iter_release,
    .llseek = iter_llseek,
    .read = bpf_seq_read,
};

// ---- The registry ----------------------------------------------------------------------------

int bpf_iter_reg_target(const bpf_iter_reg* reg_info)
{
    auto* tinfo = static_cast<bpf_iter_target_info*>(kzalloc(sizeof(bpf_iter_target_info), GFP_KERNEL));
    if (!tinfo)
        return -ENOMEM;
    // Only the pointer is kept, so reg_info must outlive the registration.
    tinfo->reg_info = reg_info;
    INIT_LIST_HEAD(&tinfo->list);
    mutex_guard guard(&targets_mutex);
    list_add(&tinfo->list, &targets);
    return 0;
}

void bpf_iter_unreg_target(const bpf_iter_reg* reg_info)
{
    bool found = false;
    {
        mutex_guard guard(&targets_mutex);
        for (list_head* n = targets.next; n != &targets; n = n->next) {
            auto* tinfo = owner_of<&bpf_iter_target_info::list>(n);
            if (tinfo->reg_info == reg_info) {
                list_del(&tinfo->list);
                kfree(tinfo);
                found = true;
                break;
            }
        }
    }
    WARN_ON(!found);
}

// Matches a program to a target, by the cached type id if there is one, otherwise by name:
// attaching to "bpf_iter_bpf_map" selects the target "bpf_map". A match also gives the program the
// target's description of its context arguments.
bool bpf_iter_prog_supported(bpf_prog* prog)
{
    constexpr char prefix[] = "bpf_iter_";
    constexpr size_t prefix_len = sizeof(prefix) - 1;
    const char* attach_fname = prog->aux->attach_func_name;
    u32 prog_btf_id = prog->aux->attach_btf_id;
    if (!attach_fname || strncmp(attach_fname, prefix, prefix_len))
        return false;
    bpf_iter_target_info* found = nullptr;
    {
        mutex_guard guard(&targets_mutex);
        for (list_head* n = targets.next; n != &targets; n = n->next) {
            auto* tinfo = owner_of<&bpf_iter_target_info::list>(n);
            if (tinfo->btf_id && tinfo->btf_id == prog_btf_id) {
                found = tinfo;
                break;
            }
            if (!strcmp(attach_fname + prefix_len, tinfo->reg_info->target)) {
                // bpf_iter_link_attach compares ids only, so a target cannot be attached to until
                // some program has been matched by name here.
                tinfo->btf_id = prog_btf_id;
                found = tinfo;
                break;
            }
        }
    }
    if (found) {
        prog->aux->ctx_arg_info_size = found->reg_info->ctx_arg_info_size;
        prog->aux->ctx_arg_info = found->reg_info->ctx_arg_info;
    }
    return found != nullptr;
}

bool bpf_link_is_iter(bpf_link* link) { return link->ops == &bpf_iter_link_lops; }

// Checks the request, finds the target by the program's type id and builds the link in stages, so
// that each failure undoes just what was done before it.
int bpf_iter_link_attach(const union bpf_attr* attr, bpfptr uattr, bpf_prog* prog)
{
    if (attr->link_create.target_fd || attr->link_create.flags)
        return -EINVAL;

    union bpf_iter_link_info linfo;
    memset(&linfo, 0, sizeof(linfo));
    bpfptr ulinfo = make_bpfptr(attr->link_create.iter.iter_info, uattr.is_kernel);
    u32 linfo_len = attr->link_create.iter.iter_info_len;
    if (bpfptr_is_null(ulinfo) != !linfo_len)
        return -EINVAL;
    if (!bpfptr_is_null(ulinfo)) {
        // A caller may pass a longer structure as long as the extra bytes are zero; after a
        // shorter one, the remaining fields keep the zeros from memset.
        int err = bpf_check_uarg_tail_zero(ulinfo, sizeof(linfo), linfo_len);
        if (err)
            return err;
        if (linfo_len > sizeof(linfo))
            linfo_len = sizeof(linfo);
        if (copy_from_bpfptr_offset(&linfo, ulinfo, 0, linfo_len))
            return -EFAULT;
    }

    u32 prog_btf_id = prog->aux->attach_btf_id;
    bpf_iter_target_info* tinfo = nullptr;
    {
        mutex_guard guard(&targets_mutex);
        for (list_head* n = targets.next; n != &targets; n = n->next) {
            auto* t = owner_of<&bpf_iter_target_info::list>(n);
            // An unnamed target (id 0) never matches.
            if (t->btf_id && t->btf_id == prog_btf_id) {
                tinfo = t;
                break;
            }
        }
    }
    if (!tinfo)
        return -ENOENT;
    // A sleepable program may block while an object is held, so only targets that declare
    // BPF_ITER_RESCHED take one.
    if (prog->aux->sleepable && !(tinfo->reg_info->feature & BPF_ITER_RESCHED))
        return -EINVAL;

    auto* link = static_cast<bpf_iter_link*>(kzalloc(sizeof(bpf_iter_link), GFP_USER | __GFP_NOWARN));
    if (!link)
        return -ENOMEM;
    bpf_link_init(&link->link, BPF_LINK_TYPE_ITER, &bpf_iter_link_lops, prog);
    link->tinfo = tinfo;
    bpf_link_primer primer;
    int err = bpf_link_prime(&link->link, &primer);
    if (err) {
        // Before priming succeeds the link is plain memory and kfree is enough; afterwards the
        // primer has to undo it.
        kfree(link);
        return err;
    }
    // The target's hook runs before bpf_link_settle, because once the descriptor is published a
    // failure could no longer be taken back.
    if (tinfo->reg_info->attach_target) {
        err = tinfo->reg_info->attach_target(prog, &linfo, &link->aux);
        if (err) {
            bpf_link_cleanup(&primer);
            return err;
        }
    }
    return bpf_link_settle(&primer);
}

int bpf_iter_new_fd(bpf_link* link)
{
    if (link->ops != &bpf_iter_link_lops)
        return -EINVAL;
    unsigned flags = O_RDONLY | O_CLOEXEC;
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    file* f = anon_inode_getfile("bpf_iter", &bpf_iter_fops, nullptr, flags);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    int err = prepare_seq_file(f, iter_link_of(link));
    if (err) {
        fput(f);
        put_unused_fd(unsigned(fd));
        return err;
    }
    // Installed last: from here on user space can use the descriptor, while every earlier failure
    // could still drop the file and the reserved number.
    fd_install(unsigned(fd), f);
    return fd;
}

// ---- What target code calls ------------------------------------------------------------------

bpf_prog* bpf_iter_get_info(bpf_iter_meta* meta, bool in_stop)
{
    seq_file* seq = meta->seq.get();
    // Null tells the target that there is no program to run, as for a sequence file that is not an
    // iterator's.
    if (!seq || !is_iter_seq(seq))
        return nullptr;
    bpf_iter_priv_data* iter = iter_priv(seq);
    if (in_stop && iter->done_stop)
        return nullptr;
    meta->session_id = iter->session_id;
    meta->seq_num = iter->seq_num;
    return iter->prog;
}

int bpf_iter_run_prog(bpf_prog* prog, void* ctx)
{
    bpf_run_ctx run_ctx;
    u32 ret;
    // A sleepable program runs under tasks trace RCU, whose readers may block; the others run in
    // an ordinary RCU read section, where blocking is not allowed.
    if (prog->aux->sleepable) {
        rcu_read_lock_trace();
        bpf_run_ctx* old = bpf_set_run_ctx(&run_ctx);
        ret = bpf_prog_run(prog, ctx);
        bpf_reset_run_ctx(old);
        rcu_read_unlock_trace();
    } else {
        rcu_read_guard rcu;
        bpf_run_ctx* old = bpf_set_run_ctx(&run_ctx);
        ret = bpf_prog_run(prog, ctx);
        bpf_reset_run_ctx(old);
    }
    // 0: the object is done; anything else stops the read, which retries it.
    return ret == 0 ? 0 : -EAGAIN;
}

// ---- Looping helpers -------------------------------------------------------------------------

u64 bpf_loop(u64 nr_loops, u64 callback_fn, u64 callback_ctx, u64 flags, u64)
{
    if (flags)
        return u64(-EINVAL);
    if (nr_loops > BPF_MAX_LOOPS)
        return u64(-E2BIG);
    // Pointers are 32 bits wide here, so only the low half of the register is used.
    auto callback = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(uintptr_t(u32(callback_fn)));
    for (u64 i = 0; i < nr_loops; i++) {
        u64 ret = callback(i, callback_ctx, 0, 0, 0);
        // The call that asked to stop is counted too: a nonzero result at index 2 returns 3.
        if (ret)
            return i + 1;
    }
    return nr_loops;
}

u64 bpf_for_each_map_elem(u64 map, u64 callback_fn, u64 callback_ctx, u64 flags, u64)
{
    auto* m = reinterpret_cast<bpf_map*>(uintptr_t(u32(map)));
    long ret = m->ops->map_for_each_callback(m, reinterpret_cast<void*>(uintptr_t(u32(callback_fn))),
                                             reinterpret_cast<void*>(uintptr_t(u32(callback_ctx))), flags);
    // Sign extension keeps errors negative in the 64-bit register: -22 becomes 0xffffffffffffffea.
    return u64(s64(s32(ret)));
}

const bpf_func_proto bpf_loop_proto = {
    .func = bpf_loop,
    .ret_type = RET_INTEGER,
    .arg_type = {ARGK_SCALAR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING},
};

const bpf_func_proto bpf_for_each_map_elem_proto = {
    .func = bpf_for_each_map_elem,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING},
};

// ---- The number iterator ---------------------------------------------------------------------

namespace {

// Overlays the caller's bpf_iter_num. cur is the value last returned, end is exclusive, and both
// are zero once the walk is over or has failed to start.
struct bpf_iter_num_kern {
    s32 cur;
    s32 end;
};
static_assert(sizeof(bpf_iter_num_kern) <= sizeof(bpf_iter_num));

}  // namespace

int bpf_iter_num_new(bpf_iter_num* it, int start, int end)
{
    auto* s = reinterpret_cast<bpf_iter_num_kern*>(it);
    if (start > end) {
        // Zeroing makes bpf_iter_num_next return null at once, since 0 + 1 >= 0, even if the
        // program ignores the error.
        s->cur = s->end = 0;
        return -EINVAL;
    }
    // Subtracted in 64 bits, because the distance between two 32-bit values can exceed what 32
    // bits hold.
    if (s64(end) - s64(start) > s64(BPF_MAX_LOOPS)) {
        s->cur = s->end = 0;
        return -E2BIG;
    }
    // One before start, as bpf_iter_num_next adds before returning. The unsigned step lets the
    // lowest start, -2147483648, wrap to 2147483647 and back again.
    s->cur = s32(u32(start) - 1);
    s->end = end;
    return 0;
}

int* bpf_iter_num_next(bpf_iter_num* it)
{
    auto* s = reinterpret_cast<bpf_iter_num_kern*>(it);
    // A range from 3 to 5 yields 3 and 4, then null; an empty range with start equal to end yields
    // null right away.
    if (s32(u32(s->cur) + 1) >= s->end) {
        s->cur = s->end = 0;
        return nullptr;
    }
    s->cur = s32(u32(s->cur) + 1);
    // Points into the iterator's own state, so the next call overwrites the value.
    return &s->cur;
}

void bpf_iter_num_destroy(bpf_iter_num* it)
{
    auto* s = reinterpret_cast<bpf_iter_num_kern*>(it);
    s->cur = s->end = 0;
}

}  // namespace orvek
