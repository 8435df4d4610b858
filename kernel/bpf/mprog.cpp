// Multi-program arrays: attach, detach and query with relative positions,
// ids or descriptors and revisions, over two generations per hook.
//
// Writers hold the owner's lock. An insertion or deletion is built in the
// peer generation, which the owner publishes; a replacement changes one slot
// of the active generation with one word store. The program a deletion
// removed keeps its array reference until bpf_mprog_finish_update, which the
// owner calls once readers of the old generation are gone.
#include <orvek/bpf_mprog.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

constexpr int MPROG_MAX_ATTACHED = MAX_BPF_MPROG_CNT - 1;

bpf_mprog_entry* peer_of(bpf_mprog_entry* entry)
{
    bpf_mprog_control* c = entry->control;
    return entry == &c->entry_a ? &c->entry_b : &c->entry_a;
}

// Resolves the object named by id_or_fd and flags into t, holding one
// reference to it; type 0 accepts any program type.
int bpf_mprog_tuple_relative(bpf_mprog_tuple* t, u32 id_or_fd, u32 flags, u32 type)
{
    t->prog = nullptr;
    t->link = nullptr;
    bool id = flags & BPF_ATTACH_ID;
    if (flags & BPF_ATTACH_LINK) {
        bpf_link* link;
        if (id) {
            link = bpf_link_by_id(id_or_fd);
        } else {
            if (!id_or_fd)
                return -EINVAL;
            link = bpf_link_get_from_fd(id_or_fd);
        }
        if (IS_ERR(link))
            return int(PTR_ERR(link));
        if (type && link->prog->type != type) {
            bpf_link_put(link);
            return -EINVAL;
        }
        t->link = link;
        t->prog = link->prog;
        return 0;
    }
    bpf_prog* prog;
    if (id) {
        prog = bpf_prog_by_id(id_or_fd);
    } else {
        if (!id_or_fd)
            return 0;
        prog = bpf_prog_get(id_or_fd);
    }
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    if (type && prog->type != type) {
        bpf_prog_put(prog);
        return -EINVAL;
    }
    t->prog = prog;
    return 0;
}

void bpf_mprog_tuple_put(bpf_mprog_tuple* t)
{
    if (t->link)
        bpf_link_put(t->link);
    else if (t->prog)
        bpf_prog_put(t->prog);
}

bool slot_matches(const bpf_mprog_entry* entry, int i, const bpf_mprog_tuple* t)
{
    return entry->progs[i] == t->prog && (!t->link || entry->control->links[i] == t->link);
}

int pos_exact(const bpf_mprog_entry* entry, const bpf_mprog_tuple* t)
{
    const bpf_mprog_control* c = entry->control;
    for (int i = 0; i < c->count; i++) {
        if (entry->progs[i] == t->prog)
            return c->links[i] == t->link ? i : -EBUSY;
    }
    return -ENOENT;
}

int pos_before(const bpf_mprog_entry* entry, const bpf_mprog_tuple* t)
{
    for (int i = 0; i < entry->control->count; i++)
        if (slot_matches(entry, i, t))
            return i - 1;
    return t->prog ? -ENOENT : -1;
}

int pos_after(const bpf_mprog_entry* entry, const bpf_mprog_tuple* t)
{
    for (int i = 0; i < entry->control->count; i++)
        if (slot_matches(entry, i, t))
            return i + 1;
    return t->prog ? -ENOENT : entry->control->count;
}

bool prog_attached(const bpf_mprog_entry* entry, const bpf_prog* prog)
{
    for (int i = 0; i < entry->control->count; i++)
        if (entry->progs[i] == prog)
            return true;
    return false;
}

// Applies the position flags to *idx (-2 while unset): 0 or an error.
constexpr int IDX_UNSET = -2;
int apply_positions(const bpf_mprog_entry* entry, const bpf_mprog_tuple* rel, u32 flags, int* idx)
{
    if (flags & BPF_ATTACH_BEFORE) {
        int t = pos_before(entry, rel);
        if (t < -1)
            return t;
        if (*idx != IDX_UNSET && t != *idx)
            return -ERANGE;
        *idx = t;
    }
    if (flags & BPF_ATTACH_AFTER) {
        int t = pos_after(entry, rel);
        if (t < 0)
            return t;
        if (*idx != IDX_UNSET && t != *idx)
            return -ERANGE;
        *idx = t;
    }
    return 0;
}

}  // namespace

void bpf_mprog_control_init(bpf_mprog_control* control)
{
    memset(control, 0, sizeof(*control));
    atomic64_set(&control->revision, 1);
    control->entry_a.control = control;
    control->entry_b.control = control;
}

int bpf_mprog_attach(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new, bpf_prog* prog_new, bpf_link* link,
                     bpf_prog* prog_old, u32 flags, u32 id_or_fd, u64 revision)
{
    bpf_mprog_control* c = entry->control;
    if (revision && revision != u64(atomic64_read(&c->revision)))
        return -ESTALE;
    if (prog_attached(entry, prog_new))
        return -EEXIST;
    bpf_mprog_tuple rel;
    int ret = bpf_mprog_tuple_relative(&rel, id_or_fd, flags & ~u32(BPF_ATTACH_REPLACE), prog_new->type);
    if (ret)
        return ret;
    int idx = IDX_UNSET;
    if (flags & BPF_ATTACH_REPLACE) {
        bpf_mprog_tuple old = {prog_old, link};
        ret = pos_exact(entry, &old);
        if (ret < 0)
            goto out;
        idx = ret;
        ret = 0;
    } else if (c->count == MPROG_MAX_ATTACHED) {
        ret = -ERANGE;
        goto out;
    }
    ret = apply_positions(entry, &rel, flags, &idx);
    if (ret)
        goto out;
    if (idx == IDX_UNSET) {
        if (rel.prog || flags) {
            ret = -EINVAL;
            goto out;
        }
        idx = c->count;
    }
    if (idx >= MPROG_MAX_ATTACHED) {
        ret = -ERANGE;
        goto out;
    }
    if (flags & BPF_ATTACH_REPLACE) {
        bpf_prog* replaced = entry->progs[idx];
        WRITE_ONCE(entry->progs[idx], prog_new);
        c->links[idx] = link;
        if (!link)
            bpf_prog_put(replaced);
        *entry_new = entry;
    } else {
        bpf_mprog_entry* peer = peer_of(entry);
        bpf_mprog_entry_copy(peer, entry);
        if (idx != c->count) {
            if (flags & BPF_ATTACH_BEFORE)
                idx++;
            memmove(&peer->progs[idx + 1], &peer->progs[idx], sizeof(peer->progs[0]) * size_t(c->count - idx));
            memmove(&c->links[idx + 1], &c->links[idx], sizeof(c->links[0]) * size_t(c->count - idx));
        }
        peer->progs[idx] = prog_new;
        c->links[idx] = link;
        c->count++;
        *entry_new = peer;
    }
out:
    bpf_mprog_tuple_put(&rel);
    return ret;
}

int bpf_mprog_detach(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new, bpf_prog* prog, bpf_link* link,
                     u32 flags, u32 id_or_fd, u64 revision)
{
    bpf_mprog_control* c = entry->control;
    if (flags & BPF_ATTACH_REPLACE)
        return -EINVAL;
    if (revision && revision != u64(atomic64_read(&c->revision)))
        return -ESTALE;
    if (!c->count)
        return -ENOENT;
    bpf_mprog_tuple rel;
    int ret = bpf_mprog_tuple_relative(&rel, id_or_fd, flags, prog ? prog->type : 0);
    if (ret)
        return ret;
    int idx = IDX_UNSET;
    if (prog) {
        bpf_mprog_tuple obj = {prog, link};
        ret = pos_exact(entry, &obj);
        if (ret < 0)
            goto out;
        idx = ret;
        ret = 0;
    }
    ret = apply_positions(entry, &rel, flags, &idx);
    if (ret)
        goto out;
    if (idx == IDX_UNSET) {
        if (rel.prog || flags) {
            ret = -EINVAL;
            goto out;
        }
        idx = c->count;
    }
    if (idx >= MPROG_MAX_ATTACHED) {
        ret = -ERANGE;
        goto out;
    }
    if (idx == -1)
        idx = 0;
    else if (idx == c->count)
        idx = c->count - 1;
    {
        bpf_link* slot_link = c->links[idx];
        if (slot_link && !link) {
            ret = -EBUSY;
            goto out;
        }
        bpf_prog* removed = entry->progs[idx];
        bpf_mprog_entry* peer = peer_of(entry);
        bpf_mprog_entry_copy(peer, entry);
        memmove(&peer->progs[idx], &peer->progs[idx + 1], sizeof(peer->progs[0]) * size_t(MPROG_MAX_ATTACHED - idx));
        memmove(&c->links[idx], &c->links[idx + 1], sizeof(c->links[0]) * size_t(MPROG_MAX_ATTACHED - idx));
        peer->progs[MPROG_MAX_ATTACHED] = nullptr;
        c->links[MPROG_MAX_ATTACHED] = nullptr;
        c->count--;
        if (!slot_link)
            c->pending_release = removed;
        *entry_new = peer;
    }
out:
    bpf_mprog_tuple_put(&rel);
    return ret;
}

int bpf_mprog_query(const union bpf_attr* attr, union bpf_attr* uattr, bpf_mprog_entry* entry)
{
    if (attr->query.query_flags || attr->query.attach_flags)
        return -EINVAL;
    u64 revision = 1;
    u32 count = 0;
    if (entry) {
        revision = u64(atomic64_read(&entry->control->revision));
        count = u32(bpf_mprog_count(entry));
    }
    u32 zero = 0;
    if (copy_to_user(&uattr->query.attach_flags, &zero, sizeof(zero)) ||
        copy_to_user(&uattr->query.revision, &revision, sizeof(revision)) ||
        copy_to_user(&uattr->query.prog_cnt, &count, sizeof(count)))
        return -EFAULT;
    u32 cap = attr->query.prog_cnt;
    if (!cap || !attr->query.prog_ids || !count)
        return 0;
    auto* prog_ids = static_cast<u32 __user*>(u64_to_bpfptr_addr(attr->query.prog_ids));
    auto* prog_flags = static_cast<u32 __user*>(u64_to_bpfptr_addr(attr->query.prog_attach_flags));
    auto* link_ids = static_cast<u32 __user*>(u64_to_bpfptr_addr(attr->query.link_ids));
    auto* link_flags = static_cast<u32 __user*>(u64_to_bpfptr_addr(attr->query.link_attach_flags));
    int ret = 0;
    if (cap < count) {
        count = cap;
        ret = -ENOSPC;
    }
    const bpf_mprog_control* c = entry->control;
    for (u32 i = 0; i < count && i < u32(MPROG_MAX_ATTACHED); i++) {
        const bpf_prog* prog = READ_ONCE(entry->progs[i]);
        if (!prog)
            break;
        u32 id = prog->aux->id;
        if (copy_to_user(prog_ids + i, &id, sizeof(id)))
            return -EFAULT;
        if (prog_flags && copy_to_user(prog_flags + i, &zero, sizeof(zero)))
            return -EFAULT;
        if (link_ids) {
            u32 lid = c->links[i] ? c->links[i]->id : 0;
            if (copy_to_user(link_ids + i, &lid, sizeof(lid)))
                return -EFAULT;
        }
        if (link_flags && copy_to_user(link_flags + i, &zero, sizeof(zero)))
            return -EFAULT;
    }
    return ret;
}

void bpf_mprog_finish_update(bpf_mprog_entry* entry)
{
    bpf_mprog_control* c = entry->control;
    if (c->pending_release) {
        bpf_prog_put(c->pending_release);
        c->pending_release = nullptr;
    }
    atomic64_inc(&c->revision);
}

void bpf_mprog_clear_peer(bpf_mprog_entry* entry, bpf_mprog_entry** entry_new)
{
    bpf_mprog_entry* peer = peer_of(entry);
    memset(peer->progs, 0, sizeof(peer->progs));
    entry->control->count = 0;
    *entry_new = peer;
}

int bpf_mprog_count(const bpf_mprog_entry* entry) { return entry->control->count; }

void bpf_mprog_entry_copy(bpf_mprog_entry* dst, const bpf_mprog_entry* src)
{
    memcpy(dst->progs, src->progs, sizeof(dst->progs));
}

}  // namespace orvek
