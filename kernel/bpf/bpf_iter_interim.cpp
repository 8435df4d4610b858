// The iterator core's least form. TODO(interim): no iterator link, file or
// loader exists, so registered targets are only listed, and a walk is run by
// its caller over a seq file it set up, with the program it attached to that
// seq file through bpf_iter_set_seq_prog. One walk at a time is attached.
#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct iter_target {
    list_head node;
    const bpf_iter_reg* reg;
};

DEFINE_MUTEX(targets_mutex);
LIST_HEAD(targets);

// The attached walk: its seq file and program.
seq_file* walk_seq;
bpf_prog* walk_prog;

}  // namespace

int bpf_iter_reg_target(const bpf_iter_reg* reg_info)
{
    auto* t = static_cast<iter_target*>(kzalloc(sizeof(iter_target), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    t->reg = reg_info;
    mutex_lock(&targets_mutex);
    list_add(&t->node, &targets);
    mutex_unlock(&targets_mutex);
    return 0;
}

void bpf_iter_unreg_target(const bpf_iter_reg* reg_info)
{
    mutex_lock(&targets_mutex);
    for (list_head* n = targets.next; n != &targets; n = n->next) {
        auto* t = owner_of<&iter_target::node>(n);
        if (t->reg == reg_info) {
            list_del(&t->node);
            kfree(t);
            break;
        }
    }
    mutex_unlock(&targets_mutex);
}

const bpf_iter_reg* bpf_iter_find_target(const char* name)
{
    const bpf_iter_reg* found = nullptr;
    mutex_lock(&targets_mutex);
    for (list_head* n = targets.next; n != &targets && !found; n = n->next) {
        auto* t = owner_of<&iter_target::node>(n);
        if (!strcmp(t->reg->target, name))
            found = t->reg;
    }
    mutex_unlock(&targets_mutex);
    return found;
}

void bpf_iter_set_seq_prog(seq_file* seq, bpf_prog* prog)
{
    walk_seq = prog ? seq : nullptr;
    walk_prog = prog;
}

bpf_prog* bpf_iter_get_info(bpf_iter_meta* meta, bool in_stop)
{
    if (!walk_prog || meta->seq != walk_seq)
        return nullptr;
    meta->session_id = 0;
    // Position 0 is the start token, which no program sees; at the stop
    // every object of the walk has been counted.
    loff_t index = meta->seq->index;
    meta->seq_num = u64(in_stop ? index : index > 0 ? index - 1 : 0);
    return walk_prog;
}

int bpf_iter_run_prog(bpf_prog* prog, void* ctx)
{
    rcu_read_lock();
    int ret = int(prog->bpf_func(ctx, prog->insnsi));
    rcu_read_unlock();
    return ret;
}

}  // namespace orvek
