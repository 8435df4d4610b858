// The struct walk behind typed pointers, id matching, trusted fields,
// no-cast aliases, the context access of tracing-style programs and the
// program-type context pairs.
//
// Typed pointers into kernel types, the context pairs and the kernel
// context ids all need the kernel's BTF, which this image does not carry:
// those paths answer "absent" (none, no, -EINVAL) with their messages.
// Program BTF (allocated objects, global-function prototypes) is walked
// the same way.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "btf_priv.h"

namespace orvek {

namespace {

// A pointer member of a BTF struct made by the BPF compiler occupies the
// width of a BPF register.
constexpr u32 BPF_PTR_WIDTH = 8;

enum walk_result { WALK_SCALAR = 0, WALK_PTR = 1, WALK_STRUCT = 2 };

// The context conversion union of the kernel's BTF, filled in when that
// BTF is installed; none in this image.
const btf_type* ctx_conversion_union;
const btf* ctx_conversion_btf;

// Program type -> position of its pair in the union (pair k is members 2k
// and 2k + 1); -1 for a type without a context pair.
int ctx_pair_of(u32 prog_type)
{
    static const u32 order[] = {
        BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SCHED_CLS,     BPF_PROG_TYPE_SCHED_ACT,
        BPF_PROG_TYPE_XDP,           BPF_PROG_TYPE_LWT_IN,        BPF_PROG_TYPE_LWT_OUT,
        BPF_PROG_TYPE_LWT_XMIT,      BPF_PROG_TYPE_SOCK_OPS,      BPF_PROG_TYPE_SK_SKB,
        BPF_PROG_TYPE_SK_MSG,        BPF_PROG_TYPE_LWT_SEG6LOCAL, BPF_PROG_TYPE_SK_REUSEPORT,
        BPF_PROG_TYPE_FLOW_DISSECTOR, BPF_PROG_TYPE_SK_LOOKUP,    BPF_PROG_TYPE_NETFILTER,
    };
    for (u32 i = 0; i < ARRAY_SIZE(order); i++)
        if (order[i] == prog_type)
            return int(i);
    return -1;
}

const char* tname(const btf* b, const btf_type* t) { return __btf_name_by_offset(b, t->name_off); }

// The flag the first type tag directly under a pointer gives.
u32 ptr_tag_flag(const btf* b, const btf_type* ptr)
{
    const btf_type* t = btf_type_by_id(b, ptr->type);
    if (!t || btf_kind(t) != BTF_KIND_TYPE_TAG)
        return 0;
    const char* tag = btf_name_by_offset(b, t->name_off);
    if (!tag)
        return 0;
    if (!strcmp(tag, "user"))
        return MEM_USER;
    if (!strcmp(tag, "percpu"))
        return MEM_PERCPU;
    if (!strcmp(tag, "rcu"))
        return MEM_RCU;
    return 0;
}

// The bytes a member occupies: arrays multiplied out, pointers at the BPF
// pointer width.
const btf_type* member_size(const btf* b, const btf_type* mtype, u32* size)
{
    const btf_type* elem = nullptr;
    u32 nelems = 0;
    const btf_type* t = __btf_resolve_size(b, mtype, size, &elem, nullptr, &nelems, nullptr);
    if (IS_ERR(t))
        return t;
    if (elem && btf_kind(elem) == BTF_KIND_PTR)
        *size = nelems * BPF_PTR_WIDTH;
    return t;
}

enum flex_result { FLEX_BEYOND, FLEX_SCALAR, FLEX_RESTART };

// An access past the end of struct *t may reach into its trailing array of
// no elements: integers there are scalars; for structs the walk restarts
// in the element that holds the offset.
flex_result flex_array_step(const btf* b, const btf_type** t, int* off)
{
    u16 vlen = btf_vlen(*t);
    if (!vlen)
        return FLEX_BEYOND;
    const btf_member* last = &btf_type_member(*t)[vlen - 1];
    const btf_type* mt = btf_type_skip_modifiers(b, last->type, nullptr);
    if (!mt || btf_kind(mt) != BTF_KIND_ARRAY || btf_type_array(mt)->nelems)
        return FLEX_BEYOND;
    u32 moff = btf_member_bit_offset(*t, last) / 8;
    if (u32(*off) < moff)
        return FLEX_BEYOND;
    const btf_type* et = btf_type_skip_modifiers(b, btf_type_array(mt)->type, nullptr);
    if (et && btf_kind(et) == BTF_KIND_INT)
        return FLEX_SCALAR;
    if (!is_struct_or_union(et) || !et->size)
        return FLEX_BEYOND;
    *off = int((u32(*off) - moff) % et->size);
    *t = et;
    return FLEX_RESTART;
}

int struct_walk(bpf_verifier_log* log, const btf* b, const btf_type* t, int off, int size, u32* next_btf_id,
                u32* flag, const char** field_name)
{
    for (;;) {
        while (t && btf_type_is_modifier(t))
            t = btf_type_by_id(b, t->type);
        if (!t)
            return -EINVAL;
        const char* sname = tname(b, t);
        if (!is_struct_or_union(t)) {
            bpf_log(log, "Type '%s' is not a struct\n", sname);
            return -EINVAL;
        }
        u16 vlen = btf_vlen(t);
        if (btf_kind(t) == BTF_KIND_UNION && vlen != 1 && !(*flag & PTR_UNTRUSTED))
            *flag |= PTR_UNTRUSTED;

        if (u64(u32(off)) + u32(size) > t->size) {
            // Perhaps a read of a trailing flexible array.
            int r = flex_array_step(b, &t, &off);
            if (r == FLEX_SCALAR)
                return WALK_SCALAR;
            if (r == FLEX_RESTART)
                continue;
            bpf_log(log, "access beyond struct %s at off %u size %u\n", sname, u32(off), u32(size));
            return -EACCES;
        }

        bool restart = false;
        const btf_member* members = btf_type_member(t);
        for (u16 i = 0; i < vlen && !restart; i++) {
            const btf_member* m = &members[i];
            const btf_type* mtype = btf_type_by_id(b, m->type);
            u32 moff = btf_member_bit_offset(t, m);
            if (u32(off) + u32(size) <= moff / 8)
                break;
            if (u32 bits = btf_member_bitfield_size(t, m)) {
                u32 end_bit = moff + bits;
                if (u32(off) <= moff / 8 && u32(off + size) >= DIV_ROUND_UP(end_bit, 8))
                    return WALK_SCALAR;
                continue;
            }
            if (u32(off) < moff / 8)
                break;
            moff /= 8;
            const char* mname = __btf_name_by_offset(b, m->name_off);
            u32 msize;
            const btf_type* rt = member_size(b, mtype, &msize);
            if (IS_ERR(rt)) {
                bpf_log(log, "field %s doesn't have size\n", mname);
                return -EFAULT;
            }
            u32 mend = moff + msize;
            if (u32(off) >= mend)
                continue;

            u32 mid = m->type;
            mtype = btf_type_skip_modifiers(b, m->type, &mid);
            if (btf_kind(mtype) == BTF_KIND_ARRAY) {
                // Element by element; the end stays that of the whole
                // array, so an integer array is usable as scratch space.
                const btf_type* elem = nullptr;
                u32 total = 0, elem_id = 0;
                const btf_type* at = __btf_resolve_size(b, mtype, &msize, &elem, &elem_id, &total, &mid);
                if (IS_ERR(at) || !total)
                    continue;
                if (btf_kind(elem) == BTF_KIND_PTR)
                    msize = total * BPF_PTR_WIDTH;
                u32 esize = msize / total;
                moff += (u32(off) - moff) / esize * esize;
                mid = elem_id;
                mtype = btf_type_skip_modifiers(b, elem_id, &mid);
                // Nested arrays resolve to their innermost element.
                while (mtype && btf_kind(mtype) == BTF_KIND_ARRAY)
                    mtype = btf_type_skip_modifiers(b, btf_type_array(mtype)->type, &mid);
            }

            if (is_struct_or_union(mtype)) {
                if (u32(off) == moff) {
                    *next_btf_id = mid;
                    return WALK_STRUCT;
                }
                off -= int(moff);
                t = mtype;
                restart = true;
                break;
            }

            if (btf_kind(mtype) == BTF_KIND_PTR) {
                if (u32(size) != BPF_PTR_WIDTH || u32(off) != moff) {
                    bpf_log(log, "cannot access ptr member %s with moff %u in struct %s with off %u size %u\n",
                            mname, moff, sname, u32(off), u32(size));
                    return -EACCES;
                }
                u32 tag_flag = ptr_tag_flag(b, mtype);
                u32 pid;
                const btf_type* pt = btf_type_skip_modifiers(b, mtype->type, &pid);
                if (is_struct_or_union(pt)) {
                    *next_btf_id = pid;
                    *flag |= tag_flag;
                    if (field_name)
                        *field_name = mname;
                    return WALK_PTR;
                }
            }

            if (u32(off + size) > mend) {
                if (*flag & PTR_UNTRUSTED)
                    return WALK_SCALAR;
                bpf_log(log, "access beyond the end of member %s (mend:%u) in struct %s with off %u size %u\n",
                        mname, mend, sname, u32(off), u32(size));
                return -EACCES;
            }
            return WALK_SCALAR;
        }
        if (restart)
            continue;
        bpf_log(log, "struct %s doesn't have field at offset %d\n", sname, off);
        return -EINVAL;
    }
}

}  // namespace

// The walk on its own, for the callers that need the raw result.
int btf_struct_walk(bpf_verifier_log* log, const btf* b, const btf_type* t, int off, int size, u32* next_btf_id,
                    u32* flag, const char** field_name)
{
    return struct_walk(log, b, t, off, size, next_btf_id, flag, field_name);
}

void btf_set_ctx_conversion_union(const btf* b, const btf_type* t)
{
    ctx_conversion_btf = b;
    ctx_conversion_union = t;
}

int btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size, bpf_access_type,
                      u32* next_btf_id, u32* flag, const char** field_name)
{
    const btf* b = reg->btf;
    u32 id = reg->btf_id;
    const btf_type* t = btf_type_by_id(b, id);
    if (!t)
        return -EINVAL;

    if (type_flag(reg->type) & MEM_ALLOC) {
        if (btf_struct_meta* meta = btf_find_struct_meta(b, id)) {
            const btf_record* rec = meta->record;
            for (u32 i = 0; !btf_record_empty(rec) && i < rec->cnt; i++) {
                const btf_field* f = &rec->fields[i];
                if (u64(u32(off)) + u32(size) <= f->offset || u32(off) >= f->offset + f->size)
                    continue;
                bpf_log(log, "direct access to %s is disallowed\n", field_kind_name(f->type));
                return -EACCES;
            }
        }
    }

    u32 tmp_flag = 0;
    for (;;) {
        int err = struct_walk(log, b, t, off, size, &id, &tmp_flag, field_name);
        switch (err) {
        case WALK_STRUCT:
            // The access starts a nested struct: look inside it.
            t = btf_type_by_id(b, id);
            if (!t)
                return -EINVAL;
            off = 0;
            continue;
        case WALK_SCALAR:
            return SCALAR_VALUE;
        case WALK_PTR:
            // An allocated object's pointers are plain numbers to the
            // program: the object may not own a typed kernel pointer.
            if (type_flag(reg->type) & MEM_ALLOC)
                return SCALAR_VALUE;
            *next_btf_id = id;
            *flag = tmp_flag;
            return PTR_TO_BTF_ID;
        default:
            if (err < 0)
                return err;
            WARN_ONCE(1, "unknown btf_struct_walk return value");
            return -EINVAL;
        }
    }
}

bool btf_struct_ids_match(bpf_verifier_log* log, const btf* b, u32 id, int off, const btf* need_btf,
                          u32 need_type_id, bool strict)
{
    if (!b || !need_btf)
        return false;
    if (off == 0 && btf_types_are_same(b, id, need_btf, need_type_id))
        return true;
    if (strict)
        return false;
    for (;;) {
        const btf_type* t = btf_type_by_id(b, id);
        if (!t)
            return false;
        u32 flag = 0;
        int err = struct_walk(log, b, t, off, 1, &id, &flag, nullptr);
        if (err != WALK_STRUCT)
            return false;
        if (btf_types_are_same(b, id, need_btf, need_type_id))
            return true;
        off = 0;
    }
}

bool btf_nested_type_is_trusted(bpf_verifier_log*, const bpf_reg_state* reg, const char* field_name, u32 btf_id,
                                const char* suffix)
{
    const btf* b = reg->btf;
    const btf_type* walk = btf_type_by_id(b, reg->btf_id);
    if (!walk)
        return false;
    char safe[64];
    const char* name = __btf_name_by_offset(b, walk->name_off);
    if (snprintf(safe, sizeof(safe), "%s%s", name, suffix) >= int(sizeof(safe)))
        return false;
    s32 sid = btf_find_by_name_kind(b, safe, u8(btf_kind(walk)));
    if (sid < 0)
        return false;
    const btf_type* st = btf_type_by_id(b, u32(sid));
    if (!is_struct_or_union(st))
        return false;
    const btf_member* members = btf_type_member(st);
    for (u16 i = 0; i < btf_vlen(st); i++) {
        const btf_member* m = &members[i];
        const char* mname = btf_name_by_offset(b, m->name_off);
        if (!mname || strcmp(mname, field_name))
            continue;
        const btf_type* mt = btf_type_skip_modifiers(b, m->type, nullptr);
        if (!mt || btf_kind(mt) != BTF_KIND_PTR)
            continue;
        u32 target;
        btf_type_skip_modifiers(b, mt->type, &target);
        if (target == btf_id)
            return true;
    }
    return false;
}

bool btf_type_ids_nocast_alias(bpf_verifier_log*, const btf* reg_btf, u32 reg_id, const btf* arg_btf, u32 arg_id)
{
    static constexpr char suffix[] = "___init";
    const btf_type* rt = btf_type_by_id(reg_btf, reg_id);
    const btf_type* at = btf_type_by_id(arg_btf, arg_id);
    if (!rt || !at)
        return false;
    const char* rn = __btf_name_by_offset(reg_btf, rt->name_off);
    const char* an = __btf_name_by_offset(arg_btf, at->name_off);
    size_t rl = strlen(rn), al = strlen(an);
    if (rl == al)
        return false;
    const char* shorter = rl < al ? rn : an;
    const char* longer = rl < al ? an : rn;
    size_t sl = rl < al ? rl : al, ll = rl < al ? al : rl;
    if (ll - sl != sizeof(suffix) - 1)
        return false;
    const char* p = strstr(longer, suffix);
    if (!p || p[sizeof(suffix) - 1])
        return false;
    return !strncmp(shorter, longer, sl);
}

btf* bpf_prog_get_target_btf(const bpf_prog* prog)
{
    return prog->aux->dst_prog ? prog->aux->dst_prog->aux->btf : prog->aux->attach_btf;
}

const btf_type* btf_get_prog_ctx_type(bpf_verifier_log* log, const btf* b, const btf_type* t, u32 prog_type, int arg)
{
    const btf* kb = ctx_conversion_btf;
    const btf_type* conv = ctx_conversion_union;
    if (!conv || !kb) {
        bpf_log(log, "btf_kestrum is malformed\n");
        return nullptr;
    }
    t = btf_type_by_id(b, t->type);
    while (t && btf_type_is_modifier(t))
        t = btf_type_by_id(b, t->type);
    if (!t || btf_kind(t) != BTF_KIND_STRUCT)
        return nullptr;
    const char* tn = btf_name_by_offset(b, t->name_off);
    if (!tn || !*tn) {
        bpf_log(log, "arg#%d struct doesn't have a name\n", arg);
        return nullptr;
    }
    int pair = ctx_pair_of(prog_type);
    if (pair < 0 || u32(pair) * 2 + 1 >= btf_vlen(conv))
        return nullptr;
    const btf_member* m = &btf_type_member(conv)[pair * 2];
    const btf_type* ctx_type = btf_type_by_id(kb, m->type);
    for (;;) {
        if (!ctx_type)
            return nullptr;
        const char* ctx_tname = btf_name_by_offset(kb, ctx_type->name_off);
        if (!ctx_tname) {
            bpf_log(log, "Please fix kernel include/orvek/bpf_types.h\n");
            return nullptr;
        }
        // The kernel records stand for their program-visible views.
        if (!strcmp(tn, "sk_buff") && !strcmp(ctx_tname, "__sk_buff"))
            return ctx_type;
        if (!strcmp(tn, "xdp_buff") && !strcmp(ctx_tname, "xdp_md"))
            return ctx_type;
        if (!strcmp(ctx_tname, tn))
            return ctx_type;
        if (!btf_type_is_modifier(ctx_type))
            return nullptr;
        while (ctx_type && btf_type_is_modifier(ctx_type))
            ctx_type = btf_type_by_id(kb, ctx_type->type);
    }
}

int get_kern_ctx_btf_id(bpf_verifier_log* log, u32 prog_type)
{
    const btf* kb = ctx_conversion_btf;
    const btf_type* conv = ctx_conversion_union;
    int pair = ctx_pair_of(prog_type);
    if (!conv || !kb || pair < 0 || u32(pair) * 2 + 1 >= btf_vlen(conv))
        return -EINVAL;
    u32 id = btf_type_member(conv)[pair * 2 + 1].type;
    const btf_type* t = btf_type_by_id(kb, id);
    if (!is_struct_or_union(t)) {
        bpf_log(log, "kern ctx type id %u is not a struct\n", id);
        return -EINVAL;
    }
    return int(id);
}

bool btf_ctx_access(int off, int size, bpf_access_type, const bpf_prog* prog, bpf_insn_access_aux* info)
{
    bpf_verifier_log* log = info->log;
    const btf_type* t = prog->aux->attach_func_proto;
    const char* tname = prog->aux->attach_func_name ? prog->aux->attach_func_name : "";
    btf* b = bpf_prog_get_target_btf(prog);
    bpf_prog* tgt_prog = prog->aux->dst_prog;
    u32 atype = prog->expected_attach_type;

    if (off % 8) {
        bpf_log(log, "func '%s' offset %d is not multiple of 8\n", tname, off);
        return false;
    }

    const btf_param* args = nullptr;
    u32 nr_args = 5, arg;
    if (t) {
        args = btf_type_params(t);
        nr_args = btf_vlen(t);
        if (prog->aux->attach_btf_trace && nr_args) {
            // The tracepoint's private data comes first.
            args++;
            nr_args--;
        }
        // Each argument takes 8 bytes as a pointer, else its size rounded
        // up to 8; the return value follows them.
        u32 pos = 0;
        for (arg = 0; arg <= nr_args; arg++) {
            u32 tid = arg < nr_args ? args[arg].type : t->type;
            const btf_type* at = btf_type_skip_modifiers(b, tid, nullptr);
            u32 slot = 8;
            if (at && btf_kind(at) != BTF_KIND_PTR && !btf_type_is_void(at) && tid) {
                u32 sz = 0;
                const btf_type* rt = btf_resolve_size(b, at, &sz);
                if (!IS_ERR(rt) && sz)
                    slot = ALIGN(sz, 8u);
            }
            if (u32(off) < pos + slot)
                break;
            pos += slot;
        }
    } else {
        arg = u32(off) / 8;
    }

    if (arg > nr_args) {
        bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, int(arg + 1));
        return false;
    }

    const btf_type* at;
    if (arg == nr_args) {
        switch (atype) {
        case BPF_TRACE_FEXIT:
        case BPF_LSM_MAC:
        case BPF_LSM_CGROUP:
            if (!t)
                return true;
            at = btf_type_by_id(b, t->type);
            break;
        case BPF_MODIFY_RETURN: {
            if (!t)
                return false;
            at = btf_type_skip_modifiers(b, t->type, nullptr);
            if (!at || btf_kind(at) != BTF_KIND_INT || at->size > 8) {
                bpf_log(log, "ret type %s not allowed for fmod_ret\n", at ? btf_type_str(at) : "UNKN");
                return false;
            }
            break;
        }
        default:
            bpf_log(log, "func '%s' doesn't have %d-th argument\n", tname, int(arg + 1));
            return false;
        }
    } else {
        if (!t)
            return true;
        at = btf_type_by_id(b, args[arg].type);
    }

    // A void return value reads as nothing in particular.
    if (!at)
        return true;
    while (btf_type_is_modifier(at))
        at = btf_type_by_id(b, at->type);
    if (!at)
        return true;
    u32 k = btf_kind(at);
    if ((k == BTF_KIND_INT && at->size <= 8) || k == BTF_KIND_ENUM || k == BTF_KIND_ENUM64 ||
        k == BTF_KIND_STRUCT || btf_type_is_void(at))
        return true;
    if (k != BTF_KIND_PTR) {
        bpf_log(log, "func '%s' arg%d '%s' has type %s. Only pointer access is allowed\n", tname, int(arg),
                __btf_name_by_offset(b, at->name_off), btf_type_str(at));
        return false;
    }
    if (size != 8) {
        bpf_log(log, "func '%s' size %d must be 8\n", tname, size);
        return false;
    }

    for (u32 i = 0; i < prog->aux->ctx_arg_info_size; i++) {
        const bpf_ctx_arg_aux* ctx = &prog->aux->ctx_arg_info[i];
        if (ctx->offset == u32(off) && ctx->reg_type == (PTR_TO_BUF | PTR_MAYBE_NULL)) {
            info->reg_type = ctx->reg_type;
            return true;
        }
    }

    const btf_type* pointee = btf_type_skip_modifiers(b, at->type, nullptr);
    if (!at->type || btf_type_is_void(pointee) || (pointee && btf_kind(pointee) == BTF_KIND_INT))
        return true;

    for (u32 i = 0; i < prog->aux->ctx_arg_info_size; i++) {
        const bpf_ctx_arg_aux* ctx = &prog->aux->ctx_arg_info[i];
        if (ctx->offset != u32(off))
            continue;
        if (!ctx->btf_id) {
            bpf_log(log, "invalid btf_id for context argument offset %u\n", u32(off));
            return false;
        }
        info->reg_type = ctx->reg_type;
        info->btf = bpf_get_btf_kestrum();
        info->btf_id = ctx->btf_id;
        return true;
    }

    info->reg_type = PTR_TO_BTF_ID;
    if ((prog->type == PROG_TYPE_TRACING && (atype == BPF_TRACE_RAW_TP || atype == BPF_TRACE_ITER)) ||
        prog->type == BPF_PROG_TYPE_STRUCT_OPS)
        info->reg_type |= PTR_TRUSTED;

    if (tgt_prog) {
        u32 tgt_type = tgt_prog->type;
        if (tgt_type == BPF_PROG_TYPE_EXT)
            tgt_type = tgt_prog->aux->saved_dst_prog_type;
        if (!btf_get_prog_ctx_type(log, b, at, tgt_type, int(arg)))
            return false;
        int ret = get_kern_ctx_btf_id(log, tgt_type);
        if (ret <= 0)
            return false;
        info->btf = bpf_get_btf_kestrum();
        info->btf_id = u32(ret);
        return true;
    }

    info->btf = b;
    info->btf_id = at->type;
    info->reg_type |= ptr_tag_flag(b, at) & (MEM_USER | MEM_PERCPU);
    const btf_type* st = btf_type_skip_modifiers(b, at->type, &info->btf_id);
    if (!is_struct_or_union(st)) {
        bpf_log(log, "func '%s' arg%d type %s is not a struct\n", tname, int(arg), st ? btf_type_str(st) : "UNKN");
        return false;
    }
    bpf_log(log, "func '%s' arg%d has btf_id %d type %s '%s'\n", tname, int(arg), int(info->btf_id),
            btf_type_str(st), __btf_name_by_offset(b, st->name_off));
    return true;
}

}  // namespace orvek
