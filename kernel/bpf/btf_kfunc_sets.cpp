// kfunc id sets: registration per program-type hook, filters, destructor
// kfuncs, and the BTF-type lookup helper (167).
//
// The code that implements kfuncs registers sorted sets of BTF function
// ids with their flag words against the kernel's own BTF. A kernel whose
// image carries no BTF has nothing to register against: registrations then
// succeed without effect and lookups find nothing.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

enum : u32 {
    BTF_KFUNC_HOOK_COMMON,
    BTF_KFUNC_HOOK_XDP,
    BTF_KFUNC_HOOK_TC,
    BTF_KFUNC_HOOK_STRUCT_OPS,
    BTF_KFUNC_HOOK_TRACING,
    BTF_KFUNC_HOOK_SYSCALL,
    BTF_KFUNC_HOOK_FMODRET,
    BTF_KFUNC_HOOK_CGROUP_SKB,
    BTF_KFUNC_HOOK_SCHED_ACT,
    BTF_KFUNC_HOOK_SK_SKB,
    BTF_KFUNC_HOOK_SOCKET_FILTER,
    BTF_KFUNC_HOOK_LWT,
    BTF_KFUNC_HOOK_NETFILTER,
    BTF_KFUNC_HOOK_MAX,
};

constexpr u32 BTF_KFUNC_FILTER_MAX_CNT = 16;
constexpr u32 BTF_KFUNC_SET_MAX_CNT = 256;
constexpr u32 BTF_DTOR_KFUNC_MAX_CNT = 256;
constexpr u32 KF_ITER_MASK = KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY;

struct btf_kfunc_hook_filter {
    btf_kfunc_filter_t filters[BTF_KFUNC_FILTER_MAX_CNT];
    u32 nr_filters;
};

struct btf_kfunc_set_tab {
    btf_id_flags_set* sets[BTF_KFUNC_HOOK_MAX];
    btf_kfunc_hook_filter hook_filters[BTF_KFUNC_HOOK_MAX];
};

namespace {

// Hook of each program type 0 to 32; later types have none.
const u8 prog_type_hook[33] = {
    BTF_KFUNC_HOOK_COMMON,        // 0
    BTF_KFUNC_HOOK_SOCKET_FILTER, // 1
    BTF_KFUNC_HOOK_MAX,           // 2
    BTF_KFUNC_HOOK_TC,            // 3
    BTF_KFUNC_HOOK_SCHED_ACT,     // 4
    BTF_KFUNC_HOOK_MAX,           // 5
    BTF_KFUNC_HOOK_XDP,           // 6
    BTF_KFUNC_HOOK_MAX,           // 7
    BTF_KFUNC_HOOK_CGROUP_SKB,    // 8
    BTF_KFUNC_HOOK_MAX,           // 9
    BTF_KFUNC_HOOK_LWT,           // 10
    BTF_KFUNC_HOOK_LWT,           // 11
    BTF_KFUNC_HOOK_LWT,           // 12
    BTF_KFUNC_HOOK_MAX,           // 13
    BTF_KFUNC_HOOK_SK_SKB,        // 14
    BTF_KFUNC_HOOK_MAX,           // 15
    BTF_KFUNC_HOOK_MAX,           // 16
    BTF_KFUNC_HOOK_MAX,           // 17
    BTF_KFUNC_HOOK_CGROUP_SKB,    // 18
    BTF_KFUNC_HOOK_LWT,           // 19
    BTF_KFUNC_HOOK_MAX,           // 20
    BTF_KFUNC_HOOK_MAX,           // 21
    BTF_KFUNC_HOOK_MAX,           // 22
    BTF_KFUNC_HOOK_MAX,           // 23
    BTF_KFUNC_HOOK_MAX,           // 24
    BTF_KFUNC_HOOK_MAX,           // 25
    BTF_KFUNC_HOOK_TRACING,       // 26
    BTF_KFUNC_HOOK_STRUCT_OPS,    // 27
    BTF_KFUNC_HOOK_MAX,           // 28
    BTF_KFUNC_HOOK_TRACING,       // 29
    BTF_KFUNC_HOOK_MAX,           // 30
    BTF_KFUNC_HOOK_SYSCALL,       // 31
    BTF_KFUNC_HOOK_NETFILTER,     // 32
};

u32 bpf_prog_type_to_kfunc_hook(u32 prog_type)
{
    return prog_type < sizeof(prog_type_hook) ? u32(prog_type_hook[prog_type]) : u32(BTF_KFUNC_HOOK_MAX);
}

bool is_module_btf(const btf* b) { return b->kernel_btf && strcmp(b->name, "kestrum") != 0; }

bool type_is_ptr_to_struct(const btf* b, u32 id, const btf_type** target)
{
    const btf_type* t = btf_type_skip_modifiers(b, id, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return false;
    t = btf_type_skip_modifiers(b, t->type, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_STRUCT)
        return false;
    *target = t;
    return true;
}

// Open-coded iterator kfuncs are named after their struct and step, take
// the iterator first, and return what their step needs.
int btf_check_iter_kfuncs(const btf* b, const char* func_name, const btf_type* func, u32 func_flags)
{
    u32 bits = func_flags & KF_ITER_MASK;
    if (bits != KF_ITER_NEW && bits != KF_ITER_NEXT && bits != KF_ITER_DESTROY)
        return -EINVAL;
    u32 nr_args = btf_vlen(func);
    if (nr_args < 1)
        return -EINVAL;
    const btf_param* args = reinterpret_cast<const btf_param*>(func + 1);
    const btf_type* t = nullptr;
    if (!type_is_ptr_to_struct(b, args[0].type, &t))
        return -EINVAL;
    const char* name = btf_name_by_offset(b, t->name_off);
    if (!name || strncmp(name, "bpf_iter_", 9) != 0)
        return -EINVAL;
    if (!t->size || t->size % 8)
        return -EINVAL;
    const char* step = bits == KF_ITER_NEW ? "new" : bits == KF_ITER_NEXT ? "next" : "destroy";
    char exp_name[128];
    snprintf(exp_name, sizeof(exp_name), "bpf_iter_%s_%s", name + 9, step);
    if (strcmp(func_name, exp_name) != 0)
        return -EINVAL;
    if (bits != KF_ITER_NEW && nr_args != 1)
        return -EINVAL;
    const btf_type* ret = btf_type_skip_modifiers(b, func->type, nullptr);
    if (bits == KF_ITER_NEXT && (!ret || btf_kind(ret) != BTF_KIND_PTR))
        return -EINVAL;
    if (bits == KF_ITER_DESTROY && func->type)
        return -EINVAL;
    return 0;
}

int btf_check_kfunc_protos(const btf* b, u32 func_id, u32 func_flags)
{
    const btf_type* func = btf_type_by_id(b, func_id);
    if (!func || btf_kind(func) != BTF_KIND_FUNC)
        return -EINVAL;
    const char* name = btf_name_by_offset(b, func->name_off);
    if (!name || !*name)
        return -EINVAL;
    const btf_type* proto = btf_type_by_id(b, func->type);
    if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO)
        return -EINVAL;
    if (func_flags & KF_ITER_MASK)
        return btf_check_iter_kfuncs(b, name, proto, func_flags);
    return 0;
}

int btf_populate_kfunc_set(btf* b, u32 hook, const btf_kfunc_id_set* kset)
{
    const btf_id_flags_set* add_set = kset->set;
    if (hook >= BTF_KFUNC_HOOK_MAX)
        return -EINVAL;
    if (!add_set->cnt)
        return 0;

    btf_kfunc_set_tab* tab = b->kfunc_set_tab;
    bool add_filter = kset->filter != nullptr;
    if (tab && add_filter) {
        btf_kfunc_hook_filter* hf = &tab->hook_filters[hook];
        for (u32 i = 0; i < hf->nr_filters; i++) {
            if (hf->filters[i] == kset->filter) {
                add_filter = false;
                break;
            }
        }
        if (add_filter && hf->nr_filters == BTF_KFUNC_FILTER_MAX_CNT) {
            // As every failure with a table: what the BTF held goes.
            btf_free_kfunc_set_tab(b);
            return -E2BIG;
        }
    }
    if (!tab) {
        tab = static_cast<btf_kfunc_set_tab*>(kzalloc(sizeof(*tab), GFP_KERNEL | __GFP_NOWARN));
        if (!tab)
            return -ENOMEM;
        b->kfunc_set_tab = tab;
    }

    int ret;
    btf_id_flags_set* set = tab->sets[hook];
    if (is_module_btf(b)) {
        if (set) {
            WARN_ON_ONCE(true);
            ret = -EINVAL;
            goto end;
        }
        tab->sets[hook] = const_cast<btf_id_flags_set*>(add_set);
    } else {
        u32 set_cnt = set ? set->cnt : 0;
        if (set_cnt > U32_MAX - add_set->cnt) {
            ret = -EOVERFLOW;
            goto end;
        }
        if (set_cnt + add_set->cnt > BTF_KFUNC_SET_MAX_CNT) {
            ret = -E2BIG;
            goto end;
        }
        set = static_cast<btf_id_flags_set*>(
            krealloc(tab->sets[hook], sizeof(*set) + (set_cnt + add_set->cnt) * sizeof(set->pairs[0]),
                     GFP_KERNEL | __GFP_NOWARN));
        if (!set) {
            ret = -ENOMEM;
            goto end;
        }
        // A fresh set starts empty; its set flags are those of the first set.
        if (!tab->sets[hook]) {
            set->cnt = 0;
            set->flags = add_set->flags;
        }
        tab->sets[hook] = set;
        memcpy(set->pairs + set->cnt, add_set->pairs, add_set->cnt * sizeof(set->pairs[0]));
        set->cnt += add_set->cnt;
        // Each registered set is sorted, their concatenation is not.
        sort(set->pairs, set->cnt, sizeof(set->pairs[0]), btf_id_cmp_func, nullptr);
    }
    if (add_filter) {
        btf_kfunc_hook_filter* hf = &tab->hook_filters[hook];
        hf->filters[hf->nr_filters++] = kset->filter;
    }
    return 0;
end:
    btf_free_kfunc_set_tab(b);
    return ret;
}

int __register_btf_kfunc_id_set(u32 hook, const btf_kfunc_id_set* kset)
{
    if (kset->owner)
        return 0;
    btf* b = bpf_get_btf_kestrum();
    if (!b)
        return 0;
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    btf_get(b);
    int ret = 0;
    for (u32 i = 0; i < kset->set->cnt; i++) {
        ret = btf_check_kfunc_protos(b, kset->set->pairs[i].id, kset->set->pairs[i].flags);
        if (ret) {
            // A failed registration drops what the BTF held before.
            btf_free_kfunc_set_tab(b);
            goto out;
        }
    }
    ret = btf_populate_kfunc_set(b, hook, kset);
out:
    btf_put(b);
    return ret;
}

u32* __btf_kfunc_id_set_contains(const btf* b, u32 hook, u32 kfunc_btf_id, const bpf_prog* prog)
{
    if (hook >= BTF_KFUNC_HOOK_MAX || !b->kfunc_set_tab)
        return nullptr;
    const btf_kfunc_hook_filter* hf = &b->kfunc_set_tab->hook_filters[hook];
    for (u32 i = 0; i < hf->nr_filters; i++)
        if (hf->filters[i](prog, kfunc_btf_id))
            return nullptr;
    btf_id_flags_set* set = b->kfunc_set_tab->sets[hook];
    if (!set)
        return nullptr;
    u32 lo = 0, hi = set->cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (set->pairs[mid].id == kfunc_btf_id)
            return &set->pairs[mid].flags;
        if (set->pairs[mid].id < kfunc_btf_id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

int btf_id_dtor_cmp(const void* a, const void* b)
{
    return btf_id_cmp_func(&static_cast<const btf_id_dtor_kfunc*>(a)->btf_id,
                           &static_cast<const btf_id_dtor_kfunc*>(b)->btf_id);
}

int btf_check_dtor_kfuncs(const btf* b, const btf_id_dtor_kfunc* dtors, u32 cnt)
{
    for (u32 i = 0; i < cnt; i++) {
        const btf_type* func = btf_type_by_id(b, dtors[i].kfunc_btf_id);
        if (!func || btf_kind(func) != BTF_KIND_FUNC)
            return -EINVAL;
        const btf_type* proto = btf_type_by_id(b, func->type);
        if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO)
            return -EINVAL;
        if (proto->type)
            return -EINVAL;
        if (btf_vlen(proto) != 1)
            return -EINVAL;
        const btf_param* args = reinterpret_cast<const btf_param*>(proto + 1);
        const btf_type* t = btf_type_by_id(b, args[0].type);
        if (!t || btf_kind(t) != BTF_KIND_PTR)
            return -EINVAL;
    }
    return 0;
}

}  // namespace

int register_btf_kfunc_id_set(u32 prog_type, const btf_kfunc_id_set* kset)
{
    return __register_btf_kfunc_id_set(bpf_prog_type_to_kfunc_hook(prog_type), kset);
}

int register_btf_fmodret_id_set(const btf_kfunc_id_set* kset)
{
    return __register_btf_kfunc_id_set(BTF_KFUNC_HOOK_FMODRET, kset);
}

int register_btf_id_dtor_kfuncs(const btf_id_dtor_kfunc* dtors, u32 add_cnt, module* owner)
{
    if (owner)
        return 0;
    btf* b = bpf_get_btf_kestrum();
    if (!b)
        return 0;
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    btf_get(b);
    int ret;
    btf_id_dtor_kfunc_tab* tab;
    u32 tab_cnt;
    if (add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
        pr_err("cannot register more than %d kfunc destructors\n", int(BTF_DTOR_KFUNC_MAX_CNT));
        ret = -E2BIG;
        goto end;
    }
    ret = btf_check_dtor_kfuncs(b, dtors, add_cnt);
    if (ret)
        goto end;
    tab = b->dtor_kfunc_tab;
    if (WARN_ON_ONCE(tab && is_module_btf(b))) {
        ret = -EINVAL;
        goto end;
    }
    tab_cnt = tab ? tab->cnt : 0;
    if (tab_cnt > U32_MAX - add_cnt) {
        ret = -EOVERFLOW;
        goto end;
    }
    if (tab_cnt + add_cnt >= BTF_DTOR_KFUNC_MAX_CNT) {
        pr_err("cannot register more than %d kfunc destructors\n", int(BTF_DTOR_KFUNC_MAX_CNT));
        ret = -E2BIG;
        goto end;
    }
    tab = static_cast<btf_id_dtor_kfunc_tab*>(
        krealloc(b->dtor_kfunc_tab, sizeof(*tab) + (tab_cnt + add_cnt) * sizeof(tab->dtors[0]),
                 GFP_KERNEL | __GFP_NOWARN));
    if (!tab) {
        ret = -ENOMEM;
        goto end;
    }
    if (!b->dtor_kfunc_tab)
        tab->cnt = 0;
    b->dtor_kfunc_tab = tab;
    memcpy(tab->dtors + tab->cnt, dtors, add_cnt * sizeof(tab->dtors[0]));
    tab->cnt += add_cnt;
    sort(tab->dtors, tab->cnt, sizeof(tab->dtors[0]), btf_id_dtor_cmp, nullptr);
end:
    if (ret)
        btf_free_dtor_kfunc_tab(b);
    btf_put(b);
    return ret;
}

u32* btf_kfunc_id_set_contains(const btf* b, u32 kfunc_btf_id, const bpf_prog* prog)
{
    u32* flags = __btf_kfunc_id_set_contains(b, BTF_KFUNC_HOOK_COMMON, kfunc_btf_id, prog);
    if (flags)
        return flags;
    return __btf_kfunc_id_set_contains(b, bpf_prog_type_to_kfunc_hook(resolve_prog_type_dst(prog)), kfunc_btf_id,
                                       prog);
}

u32* btf_kfunc_is_modify_return(const btf* b, u32 kfunc_btf_id, const bpf_prog* prog)
{
    return __btf_kfunc_id_set_contains(b, BTF_KFUNC_HOOK_FMODRET, kfunc_btf_id, prog);
}

void btf_free_kfunc_set_tab(btf* b)
{
    btf_kfunc_set_tab* tab = b->kfunc_set_tab;
    if (!tab)
        return;
    // A module's sets are its own; merged sets were allocated here.
    if (!is_module_btf(b))
        for (u32 hook = 0; hook < BTF_KFUNC_HOOK_MAX; hook++)
            kfree(tab->sets[hook]);
    kfree(tab);
    b->kfunc_set_tab = nullptr;
}

void btf_free_dtor_kfunc_tab(btf* b)
{
    kfree(b->dtor_kfunc_tab);
    b->dtor_kfunc_tab = nullptr;
}

// The kernel's own BTF is searched; this image loads no module BTF, so
// nothing else can hold the type.
int bpf_find_btf_id(const char* name, u32 kind, btf** btf_p)
{
    btf* b = bpf_get_btf_kestrum();
    if (IS_ERR(b))
        return int(PTR_ERR(b));
    if (!b)
        return -EINVAL;
    s32 ret = btf_find_by_name_kind(b, name, u8(kind));
    if (ret > 0) {
        btf_get(b);
        *btf_p = b;
        return ret;
    }
    return ret ? ret : -ENOENT;
}

u64 bpf_btf_find_by_name_kind(u64 name, u64 name_sz, u64 kind, u64 flags, u64)
{
    const char* s = reinterpret_cast<const char*>(uintptr_t(name));
    if (flags || name_sz <= 1 || s[name_sz - 1])
        return u64(s64(-EINVAL));
    btf* b = nullptr;
    int ret = bpf_find_btf_id(s, u32(kind), &b);
    if (ret > 0)
        btf_put(b);  // the kernel's own BTF: descriptor 0
    return u64(s64(ret));
}

// (name, name size, kind, flags).
const bpf_func_proto bpf_btf_find_by_name_kind_proto = {
    .func = bpf_btf_find_by_name_kind,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY, ARGK_ANY},
};

}  // namespace orvek
