// Program arrays of attachment points: allocation (the empty array is
// shared and never freed), length, the copy of their ids to user space, and
// the in-place replacement of an entry by the placeholder program.
//
// Readers run an array under RCU; entries change by single pointer stores
// and arrays go after a grace period.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The placeholder of deleted entries: it runs nothing and answers 1.
constinit bpf_prog dummy_bpf_prog = {.bpf_func = __bpf_prog_ret1};

// The shared empty array: the header and its terminator, laid out as an
// array of one item.
struct bpf_prog_empty_array {
    rcu_head rcu;
    bpf_prog_array_item null_prog[1];
};
static_assert(offsetof(bpf_prog_empty_array, null_prog) == offsetof(bpf_prog_array, items));
constinit bpf_prog_empty_array bpf_empty_prog_array = {};

bpf_prog_array* empty_array() { return reinterpret_cast<bpf_prog_array*>(&bpf_empty_prog_array); }

bool is_placeholder(const bpf_prog* prog) { return prog == &dummy_bpf_prog; }

void bpf_prog_array_free_rcu(rcu_head* head) { kfree(container_of(head, bpf_prog_array, rcu)); }

}  // namespace

bpf_prog_array* bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
    if (!prog_cnt)
        return empty_array();
    return static_cast<bpf_prog_array*>(
        kzalloc(sizeof(bpf_prog_array) + sizeof(bpf_prog_array_item) * (size_t(prog_cnt) + 1), flags));
}

void bpf_prog_array_free(bpf_prog_array* progs)
{
    if (!progs || progs == empty_array())
        return;
    call_rcu(&progs->rcu, bpf_prog_array_free_rcu);
}

int bpf_prog_array_length(const bpf_prog_array* array)
{
    int cnt = 0;
    for (const bpf_prog_array_item* item = array->items; item->prog; item++)
        cnt += !is_placeholder(item->prog);
    return cnt;
}

int bpf_prog_array_copy_to_user(const bpf_prog_array* array, u32* prog_ids, u32 cnt)
{
    if (cnt > SIZE_MAX / 2 / sizeof(u32))
        return -ENOMEM;
    auto* ids = static_cast<u32*>(kcalloc(cnt, sizeof(u32), GFP_USER | __GFP_NOWARN));
    if (!ids && cnt)
        return -ENOMEM;
    const bpf_prog_array_item* item = array->items;
    u32 i = 0;
    for (; item->prog; item++) {
        if (is_placeholder(item->prog))
            continue;
        if (i == cnt)
            break;
        ids[i++] = item->prog->aux->id;
    }
    int err = 0;
    if (cnt && copy_to_user(prog_ids, ids, cnt * sizeof(u32)))
        err = -EFAULT;
    kfree(ids);
    if (err)
        return err;
    return item->prog ? -ENOSPC : 0;
}

int bpf_prog_array_update_at(bpf_prog_array* array, int index, bpf_prog* prog)
{
    if (index < 0)
        return -EINVAL;
    for (bpf_prog_array_item* item = array->items; item->prog; item++) {
        if (is_placeholder(item->prog))
            continue;
        if (!index) {
            WRITE_ONCE(item->prog, prog);
            return 0;
        }
        index--;
    }
    return -ENOENT;
}

int bpf_prog_array_delete_safe_at(bpf_prog_array* array, int index)
{
    return bpf_prog_array_update_at(array, index, &dummy_bpf_prog);
}

}  // namespace orvek
