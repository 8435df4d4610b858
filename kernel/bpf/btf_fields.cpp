// The special fields of map values and allocated objects: finding them in
// a type, their record, the ownership checks, the struct metadata table and
// the type-tag checks.
//
// A scan collects at most BTF_FIELDS_MAX found fields in discovery order;
// the record is then built from them, resolving kernel pointers against
// the kernel's BTF (absent in this image, so such fields fail their
// record) and list and tree roots against the node member of the type they
// hold.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kallsyms.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>

#include "btf_priv.h"

namespace orvek {

namespace {

constexpr u32 BTF_FIELDS_MAX = 10;

// One field found while a type is scanned.
struct btf_found_field {
    btf_field_type type;
    u32 off;
    union {
        struct {
            u32 type_id;  // pointee struct in the scanned BTF
        } kptr;
        struct {
            const char* node_name;  // in the BTF's string section
            u32 value_btf_id;
        } graph_root;
    };
};

struct field_kind_info {
    btf_field_type type;
    const char* name;
    u32 size;
    u32 align;
};

// The named kinds, in the order a member's type name is tried.
constexpr field_kind_info named_kinds[] = {
    {BPF_SPIN_LOCK, "bpf_spin_lock", 4, 4},
    {BPF_TIMER, "bpf_timer", 16, 8},
    {BPF_LIST_HEAD, "bpf_list_head", 16, 8},
    {BPF_LIST_NODE, "bpf_list_node", 24, 8},
    {BPF_RB_ROOT, "bpf_rb_root", 16, 8},
    {BPF_RB_NODE, "bpf_rb_node", 32, 8},
    {BPF_REFCOUNT, "bpf_refcount", 4, 4},
};

// The size a kind takes in a value, as programs see it.
u32 field_kind_size(u32 type)
{
    if (type & BPF_KPTR)
        return 8;
    for (const field_kind_info& k : named_kinds)
        if (k.type == type)
            return k.size;
    return 0;
}

// Classifies a member by its own type's name: a kind (with its size and
// alignment), 0 for no candidate, or an error.
int btf_get_field_type(const char* name, u32 field_mask, u32* seen_mask, u32* align, u32* sz)
{
    for (const field_kind_info& k : named_kinds) {
        if (!(field_mask & k.type) || strcmp(name, k.name) != 0)
            continue;
        if (k.type & (BPF_SPIN_LOCK | BPF_TIMER | BPF_REFCOUNT)) {
            if (*seen_mask & k.type)
                return -E2BIG;
            *seen_mask |= k.type;
        }
        *align = k.align;
        *sz = k.size;
        return int(k.type);
    }
    if (field_mask & BPF_KPTR) {
        *align = 8;
        *sz = 8;
        return BPF_KPTR_REF;
    }
    return 0;
}

// A pointer member tagged "kptr" or "kptr_untrusted": 0 with the field
// filled, 1 when the member is no kernel pointer (skipped), or an error.
int btf_find_kptr(const btf* b, const btf_type* t, u32 off, btf_found_field* info)
{
    if (btf_kind(t) == BTF_KIND_VOLATILE)
        t = btf_type_by_id(b, t->type);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return 1;
    const btf_type* tag = btf_type_by_id(b, t->type);
    if (!tag || btf_kind(tag) != BTF_KIND_TYPE_TAG)
        return 1;
    const btf_type* below = btf_type_by_id(b, tag->type);
    if (!below || btf_kind(below) == BTF_KIND_TYPE_TAG)
        return -EINVAL;
    const char* tag_name = __btf_name_by_offset(b, tag->name_off);
    btf_field_type type;
    if (!tag_name)
        return -EINVAL;
    if (!strcmp(tag_name, "kptr_untrusted"))
        type = BPF_KPTR_UNREF;
    else if (!strcmp(tag_name, "kptr"))
        type = BPF_KPTR_REF;
    else
        return -EINVAL;
    u32 res_id;
    const btf_type* pointee = btf_type_skip_modifiers(b, tag->type, &res_id);
    if (!pointee || btf_kind(pointee) != BTF_KIND_STRUCT)
        return -EINVAL;
    info->type = type;
    info->off = off;
    info->kptr.type_id = res_id;
    return 0;
}

// The value of the first declaration tag on tagged (with that component
// index) whose name starts with prefix, or an error.
const char* btf_find_decl_tag_value(const btf* b, const btf_type* tagged, int comp_idx, const char* prefix)
{
    size_t len = strlen(prefix);
    u32 n = btf_nr_types(b);
    for (u32 id = 1; id < n; id++) {
        const btf_type* t = btf_type_by_id(b, id);
        if (!t || btf_kind(t) != BTF_KIND_DECL_TAG)
            continue;
        if (btf_type_by_id(b, t->type) != tagged || btf_type_decl_tag(t)->component_idx != comp_idx)
            continue;
        const char* name = __btf_name_by_offset(b, t->name_off);
        if (!name || strncmp(name, prefix, len) != 0)
            continue;
        return name + len;
    }
    return static_cast<const char*>(ERR_PTR(-ENOENT));
}

// A list head or tree root: the type it holds, from the "contains:" tag.
int btf_find_graph_root(const btf* b, const btf_type* tagged, int comp_idx, u32 off, btf_field_type type,
                        btf_found_field* info)
{
    const char* value = btf_find_decl_tag_value(b, tagged, comp_idx, "contains:");
    if (IS_ERR(value))
        return -EINVAL;
    const char* node_name = strchr(value, ':');
    if (!node_name)
        return -EINVAL;
    size_t len = size_t(node_name - value);
    char* value_type = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL | __GFP_NOWARN));
    if (!value_type)
        return -ENOMEM;
    memcpy(value_type, value, len);
    value_type[len] = '\0';
    s32 id = btf_find_by_name_kind(b, value_type, BTF_KIND_STRUCT);
    kfree(value_type);
    if (id < 0)
        return id;
    node_name++;
    if (!*node_name)
        return -EINVAL;
    info->type = type;
    info->off = off;
    info->graph_root.value_btf_id = u32(id);
    info->graph_root.node_name = node_name;
    return 0;
}

// Adds the field of one candidate: 0 when stored or skipped, or an error.
int btf_add_found(const btf* b, const btf_type* member_type, const btf_type* tagged, int comp_idx, int field_type,
                  u32 off, u32 sz, btf_found_field* info, u32* idx)
{
    btf_found_field tmp{};
    int ret;
    switch (field_type) {
    case BPF_SPIN_LOCK:
    case BPF_TIMER:
    case BPF_LIST_NODE:
    case BPF_RB_NODE:
    case BPF_REFCOUNT:
        if (btf_kind(member_type) != BTF_KIND_STRUCT || member_type->size != sz)
            return 0;
        tmp.type = btf_field_type(field_type);
        tmp.off = off;
        break;
    case BPF_KPTR_REF:
    case BPF_KPTR_UNREF:
        ret = btf_find_kptr(b, member_type, off, &tmp);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return 0;
        break;
    case BPF_LIST_HEAD:
    case BPF_RB_ROOT:
        if (btf_kind(member_type) != BTF_KIND_STRUCT || member_type->size != sz)
            return 0;
        ret = btf_find_graph_root(b, tagged, comp_idx, off, btf_field_type(field_type), &tmp);
        if (ret < 0)
            return ret;
        break;
    default:
        return -EFAULT;
    }
    if (*idx >= BTF_FIELDS_MAX)
        return -E2BIG;
    info[(*idx)++] = tmp;
    return 0;
}

int btf_find_struct_field(const btf* b, const btf_type* t, u32 field_mask, btf_found_field* info)
{
    u32 seen_mask = 0, idx = 0;
    const btf_member* member = btf_type_member(t);
    for (u16 i = 0; i < btf_vlen(t); i++, member++) {
        const btf_type* member_type = btf_type_by_id(b, member->type);
        if (!member_type)
            return -EINVAL;
        const char* name = __btf_name_by_offset(b, member_type->name_off);
        u32 align = 0, sz = 0;
        int field_type = btf_get_field_type(name ? name : "", field_mask, &seen_mask, &align, &sz);
        if (field_type == 0)
            continue;
        if (field_type < 0)
            return field_type;
        u32 off = btf_member_bit_offset(t, member);
        if (off % 8)
            return -EINVAL;
        off /= 8;
        if (off % align)
            continue;
        int ret = btf_add_found(b, member_type, t, i, field_type, off, sz, info, &idx);
        if (ret < 0)
            return ret;
    }
    return int(idx);
}

int btf_find_datasec_var(const btf* b, const btf_type* t, u32 field_mask, btf_found_field* info)
{
    u32 seen_mask = 0, idx = 0;
    const btf_var_secinfo* vsi = btf_type_var_secinfo(t);
    for (u16 i = 0; i < btf_vlen(t); i++, vsi++) {
        const btf_type* var = btf_type_by_id(b, vsi->type);
        if (!var)
            return -EINVAL;
        const btf_type* var_type = btf_type_by_id(b, var->type);
        if (!var_type)
            return -EINVAL;
        const char* name = __btf_name_by_offset(b, var_type->name_off);
        u32 align = 0, sz = 0;
        int field_type = btf_get_field_type(name ? name : "", field_mask, &seen_mask, &align, &sz);
        if (field_type == 0)
            continue;
        if (field_type < 0)
            return field_type;
        u32 off = vsi->offset;
        if (vsi->size != sz || off % align)
            continue;
        int ret = btf_add_found(b, var_type, var, -1, field_type, off, sz, info, &idx);
        if (ret < 0)
            return ret;
    }
    return int(idx);
}

// The destructor of a struct that a referenced kernel pointer holds.
s32 btf_find_dtor_kfunc(const btf* b, u32 btf_id)
{
    const btf_id_dtor_kfunc_tab* tab = b->dtor_kfunc_tab;
    if (!tab)
        return -ENOENT;
    u32 lo = 0, hi = tab->cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        int c = btf_id_cmp_func(&btf_id, &tab->dtors[mid].btf_id);
        if (c == 0)
            return s32(tab->dtors[mid].kfunc_btf_id);
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return -ENOENT;
}

// Resolves a kernel pointer's pointee against the kernel's BTF objects, or
// against the scanned BTF for objects programs allocate.
int btf_parse_kptr(const btf* b, btf_field* field, const btf_found_field* info)
{
    const btf_type* t = btf_type_by_id(b, info->kptr.type_id);
    struct btf* kbtf = nullptr;
    s32 id = bpf_find_btf_id(__btf_name_by_offset(b, t->name_off), btf_kind(t), &kbtf);
    btf_dtor_kfunc_t dtor = nullptr;
    if (id == -ENOENT) {
        // Only in the program's BTF: an object that programs allocate.
        WARN_ON_ONCE(btf_is_kernel(b));
        struct btf* own = const_cast<struct btf*>(b);
        btf_get(own);
        kbtf = own;
        id = s32(info->kptr.type_id);
    } else if (id < 0) {
        return id;
    } else if (info->type == BPF_KPTR_REF) {
        int ret;
        s32 dtor_id = btf_find_dtor_kfunc(kbtf, u32(id));
        const btf_type* dtor_func;
        const char* dtor_name;
        unsigned long addr;
        if (dtor_id < 0) {
            ret = dtor_id;
            goto end_btf;
        }
        dtor_func = btf_type_by_id(kbtf, u32(dtor_id));
        if (!dtor_func) {
            ret = -ENOENT;
            goto end_btf;
        }
        if (btf_is_module(kbtf)) {
            ret = -ENXIO;
            goto end_btf;
        }
        dtor_name = __btf_name_by_offset(kbtf, dtor_func->name_off);
        addr = dtor_name ? kallsyms_lookup_name(dtor_name) : 0;
        if (!addr) {
            ret = -EINVAL;
            goto end_btf;
        }
        dtor = reinterpret_cast<btf_dtor_kfunc_t>(addr);
        goto found;
    end_btf:
        btf_put(kbtf);
        return ret;
    }
found:
    field->kptr.btf_id = u32(id);
    field->kptr.btf = kbtf;
    field->kptr.module = nullptr;
    field->kptr.dtor = dtor;
    return 0;
}

// Finds the node member of a list head or tree root in the type it holds.
int btf_parse_graph_root(const btf* b, btf_field* field, const btf_found_field* info, const char* node_type_name,
                         u32 node_type_align)
{
    const btf_type* t = btf_type_by_id(b, info->graph_root.value_btf_id);
    const btf_member* n = nullptr;
    const btf_member* member = btf_type_member(t);
    for (u16 i = 0; i < btf_vlen(t); i++, member++) {
        const char* name = __btf_name_by_offset(b, member->name_off);
        if (!name || strcmp(info->graph_root.node_name, name) != 0)
            continue;
        if (n)
            return -EINVAL;  // the same name twice
        const btf_type* node_type = btf_type_by_id(b, member->type);
        if (!node_type || btf_kind(node_type) != BTF_KIND_STRUCT)
            return -EINVAL;
        const char* node_name = __btf_name_by_offset(b, node_type->name_off);
        if (!node_name || strcmp(node_name, node_type_name) != 0)
            return -EINVAL;
        u32 offset = btf_member_bit_offset(t, member);
        if (offset % 8)
            return -EINVAL;
        offset /= 8;
        if (offset % node_type_align)
            return -EINVAL;
        field->graph_root.btf = const_cast<struct btf*>(b);
        field->graph_root.value_btf_id = info->graph_root.value_btf_id;
        field->graph_root.node_offset = offset;
        n = member;
    }
    return n ? 0 : -ENOENT;
}

// A line of the BTF load's log, when it has one.
__printf(2, 3) void tag_log(bpf_verifier_log* log, const char* fmt, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, fmt);
    bpf_verifier_vlog(log, fmt, args);
    va_end(args);
}

}  // namespace

btf_record* btf_parse_fields(const btf* b, const btf_type* t, u32 field_mask, u32 value_size)
{
    btf_found_field info[BTF_FIELDS_MAX];
    int cnt;
    if (btf_kind(t) == BTF_KIND_STRUCT)
        cnt = btf_find_struct_field(b, t, field_mask, info);
    else if (btf_kind(t) == BTF_KIND_DATASEC)
        cnt = btf_find_datasec_var(b, t, field_mask, info);
    else
        cnt = -EINVAL;
    if (cnt < 0)
        return static_cast<btf_record*>(ERR_PTR(cnt));
    if (!cnt)
        return nullptr;

    auto* rec = static_cast<btf_record*>(
        kzalloc(offsetof(btf_record, fields) + size_t(cnt) * sizeof(btf_field), GFP_KERNEL | __GFP_NOWARN));
    if (!rec)
        return static_cast<btf_record*>(ERR_PTR(-ENOMEM));
    rec->spin_lock_off = -EINVAL;
    rec->timer_off = -EINVAL;
    rec->refcount_off = -EINVAL;
    int ret = 0;
    u32 next_off = 0;
    for (int i = 0; i < cnt; i++) {
        u32 size = field_kind_size(info[i].type);
        if (info[i].off + size > value_size) {
            WARN_ONCE(1, "verifier bug off %d size %d", int(info[i].off), int(value_size));
            ret = -EFAULT;
            goto end;
        }
        if (info[i].off < next_off) {
            ret = -EEXIST;
            goto end;
        }
        next_off = info[i].off + size;

        btf_field* f = &rec->fields[i];
        rec->field_mask |= info[i].type;
        f->offset = info[i].off;
        f->size = size;
        f->type = info[i].type;
        switch (info[i].type) {
        case BPF_SPIN_LOCK:
            rec->spin_lock_off = s32(f->offset);
            break;
        case BPF_TIMER:
            rec->timer_off = s32(f->offset);
            break;
        case BPF_REFCOUNT:
            rec->refcount_off = s32(f->offset);
            break;
        case BPF_KPTR_UNREF:
        case BPF_KPTR_REF:
            ret = btf_parse_kptr(b, f, &info[i]);
            break;
        case BPF_LIST_HEAD:
            ret = btf_parse_graph_root(b, f, &info[i], "bpf_list_node", 8);
            break;
        case BPF_RB_ROOT:
            ret = btf_parse_graph_root(b, f, &info[i], "bpf_rb_node", 8);
            break;
        case BPF_LIST_NODE:
        case BPF_RB_NODE:
            break;
        default:
            ret = -EFAULT;
            break;
        }
        if (ret)
            goto end;
        rec->cnt++;
    }

    // A list or tree is only changed under the value's lock, and an object
    // in both a list and a tree needs a count of its owners.
    if (btf_record_has_field(rec, BPF_GRAPH_ROOT) && rec->spin_lock_off < 0) {
        ret = -EINVAL;
        goto end;
    }
    if (btf_record_has_field(rec, BPF_LIST_NODE) && btf_record_has_field(rec, BPF_RB_NODE) &&
        rec->refcount_off < 0) {
        ret = -EINVAL;
        goto end;
    }
    sort(rec->fields, rec->cnt, sizeof(rec->fields[0]), btf_field_cmp, nullptr);
    return rec;
end:
    btf_record_free(rec);
    return static_cast<btf_record*>(ERR_PTR(ret));
}

int btf_check_and_fixup_fields(const btf* b, btf_record* rec)
{
    if (btf_record_empty(rec) || !(rec->field_mask & BPF_GRAPH_ROOT))
        return 0;
    for (u32 i = 0; i < rec->cnt; i++) {
        btf_field* f = &rec->fields[i];
        if (!(f->type & BPF_GRAPH_ROOT))
            continue;
        btf_struct_meta* meta = btf_find_struct_meta(b, f->graph_root.value_btf_id);
        if (!meta)
            return -EFAULT;
        f->graph_root.value_rec = meta->record;
        // A type that can itself be owned may only own types that own
        // nothing, so ownership never forms a cycle.
        if (!(rec->field_mask & BPF_GRAPH_NODE))
            continue;
        if (btf_record_has_field(meta->record, BPF_GRAPH_ROOT))
            return -ELOOP;
    }
    return 0;
}

int btf_check_type_tags(btf* b, bpf_verifier_log* log)
{
    u32 n = btf_nr_types(b);
    u32 good_id = 0;
    for (u32 i = 1; i < n; i++) {
        const btf_type* t = btf_type_by_id(b, i);
        if (!t)
            return -EINVAL;
        if (!btf_type_is_modifier(t))
            continue;
        cond_resched();
        int chain_limit = 32;
        u32 cur_id = i;
        bool in_tags = btf_kind(t) == BTF_KIND_TYPE_TAG;
        while (btf_type_is_modifier(t)) {
            if (!chain_limit--) {
                tag_log(log, "Max chain length or cycle detected");
                return -ELOOP;
            }
            if (btf_kind(t) == BTF_KIND_TYPE_TAG) {
                if (!in_tags) {
                    tag_log(log, "Type tags don't precede modifiers");
                    return -EINVAL;
                }
            } else {
                in_tags = false;
            }
            if (cur_id <= good_id)
                break;
            cur_id = t->type;
            t = btf_type_by_id(b, cur_id);
            if (!t)
                return -EINVAL;
        }
        good_id = i;
    }
    return 0;
}

btf_struct_meta* btf_find_struct_meta(const btf* b, u32 btf_id)
{
    btf_struct_metas* tab = b ? b->struct_meta_tab : nullptr;
    if (!tab)
        return nullptr;
    u32 lo = 0, hi = tab->cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        int c = btf_id_cmp_func(&btf_id, &tab->types[mid].btf_id);
        if (c == 0)
            return &tab->types[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

int btf_id_cmp_func(const void* a, const void* b)
{
    s64 d = s64(*static_cast<const u32*>(a)) - s64(*static_cast<const u32*>(b));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

}  // namespace orvek
