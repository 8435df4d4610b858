// A list model of a multi-program array: the answers and the resulting
// order of attach and detach requests, with the errors in the order the
// array checks them. Which object a request names is found through the
// real lookups (by descriptor or id), which are not what the model checks.
#pragma once

#include <vector>

#include <orvek/bpf.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace mprog_model {

using orvek::bpf_link;
using orvek::bpf_prog;
using orvek::u32;
using orvek::u64;

struct model_slot {
    bpf_prog* prog;
    bpf_link* link;
};

// The request model: what the array must answer and become.
struct model {
    std::vector<model_slot> slots;
    u64 revision = 1;
};

struct rel_obj {
    int err = 0;
    bpf_prog* prog = nullptr;
    bpf_link* link = nullptr;
};

// Which object a request names, found through the real lookups, which are
// not what is under test here.
inline rel_obj resolve(u32 id_or_fd, u32 flags, u32 type)
{
    rel_obj r;
    if (flags & orvek::BPF_ATTACH_LINK) {
        bpf_link* l;
        if (flags & orvek::BPF_ATTACH_ID) {
            l = orvek::bpf_link_by_id(id_or_fd);
        } else if (!id_or_fd) {
            r.err = -EINVAL;
            return r;
        } else {
            l = orvek::bpf_link_get_from_fd(id_or_fd);
        }
        if (IS_ERR(l)) {
            r.err = int(PTR_ERR(l));
            return r;
        }
        if (type && l->prog->type != type)
            r.err = -EINVAL;
        else
            r.prog = l->prog, r.link = l;
        orvek::bpf_link_put_direct(l);
        return r;
    }
    bpf_prog* p;
    if (flags & orvek::BPF_ATTACH_ID) {
        p = orvek::bpf_prog_by_id(id_or_fd);
    } else if (!id_or_fd) {
        return r;
    } else {
        p = orvek::bpf_prog_get(id_or_fd);
    }
    if (IS_ERR(p)) {
        r.err = int(PTR_ERR(p));
        return r;
    }
    if (type && p->type != type)
        r.err = -EINVAL;
    else
        r.prog = p;
    orvek::bpf_prog_put(p);
    return r;
}

inline int m_exact(const model& m, bpf_prog* prog, bpf_link* link)
{
    for (size_t i = 0; i < m.slots.size(); i++)
        if (m.slots[i].prog == prog)
            return m.slots[i].link == link ? int(i) : -EBUSY;
    return -ENOENT;
}

inline bool m_match(const model_slot& s, const rel_obj& r) { return s.prog == r.prog && (!r.link || s.link == r.link); }

inline int m_before(const model& m, const rel_obj& r)
{
    for (size_t i = 0; i < m.slots.size(); i++)
        if (m_match(m.slots[i], r))
            return int(i) - 1;
    return r.prog ? -ENOENT : -1;
}

inline int m_after(const model& m, const rel_obj& r)
{
    for (size_t i = 0; i < m.slots.size(); i++)
        if (m_match(m.slots[i], r))
            return int(i) + 1;
    return r.prog ? -ENOENT : int(m.slots.size());
}

constexpr int UNSET = -1000;

inline int m_positions(const model& m, const rel_obj& r, u32 flags, int* idx)
{
    for (u32 f : {u32(orvek::BPF_ATTACH_BEFORE), u32(orvek::BPF_ATTACH_AFTER)}) {
        if (!(flags & f))
            continue;
        int t = f == orvek::BPF_ATTACH_BEFORE ? m_before(m, r) : m_after(m, r);
        if (t < -1)
            return t;
        if (*idx != UNSET && t != *idx)
            return -ERANGE;
        *idx = t;
    }
    return 0;
}

// The model's attach: the expected result; on success the model changes and
// *replaced names a directly attached program the array lets go at once.
inline int m_attach(model& m, bpf_prog* nprog, bpf_link* link, bpf_prog* oprog, u32 flags, u32 id_or_fd, u64 rev,
             bpf_prog** replaced)
{
    *replaced = nullptr;
    if (rev && rev != m.revision)
        return -ESTALE;
    for (auto& s : m.slots)
        if (s.prog == nprog)
            return -EEXIST;
    rel_obj r = resolve(id_or_fd, flags & ~u32(orvek::BPF_ATTACH_REPLACE), nprog->type);
    if (r.err)
        return r.err;
    int idx = UNSET;
    if (flags & orvek::BPF_ATTACH_REPLACE) {
        idx = m_exact(m, oprog, link);
        if (idx < 0)
            return idx;
    } else if (m.slots.size() == 63) {
        return -ERANGE;
    }
    if (int e = m_positions(m, r, flags, &idx))
        return e;
    if (idx == UNSET) {
        if (r.prog || flags)
            return -EINVAL;
        idx = int(m.slots.size());
    }
    if (idx >= 63)
        return -ERANGE;
    if (flags & orvek::BPF_ATTACH_REPLACE) {
        if (!link)
            *replaced = m.slots[size_t(idx)].prog;
        m.slots[size_t(idx)] = {nprog, link};
    } else {
        if (idx != int(m.slots.size()) && (flags & orvek::BPF_ATTACH_BEFORE))
            idx++;
        m.slots.insert(m.slots.begin() + idx, {nprog, link});
    }
    return 0;
}

inline int m_detach(model& m, bpf_prog* prog, bpf_link* link, u32 flags, u32 id_or_fd, u64 rev, model_slot* removed)
{
    if (flags & orvek::BPF_ATTACH_REPLACE)
        return -EINVAL;
    if (rev && rev != m.revision)
        return -ESTALE;
    if (m.slots.empty())
        return -ENOENT;
    rel_obj r = resolve(id_or_fd, flags, prog ? prog->type : 0);
    if (r.err)
        return r.err;
    int idx = UNSET;
    if (prog) {
        idx = m_exact(m, prog, link);
        if (idx < 0)
            return idx;
    }
    if (int e = m_positions(m, r, flags, &idx))
        return e;
    if (idx == UNSET) {
        if (r.prog || flags)
            return -EINVAL;
        idx = int(m.slots.size());
    }
    if (idx >= 63)
        return -ERANGE;
    if (idx == -1)
        idx = 0;
    else if (idx == int(m.slots.size()))
        idx--;
    if (m.slots[size_t(idx)].link && !link)
        return -EBUSY;
    *removed = m.slots[size_t(idx)];
    m.slots.erase(m.slots.begin() + idx);
    return 0;
}

}  // namespace mprog_model
