// Loading BTF: the header, the sections and strings, the walk over the type
// records with their checks, the type table, resolution and the prototype
// checks of BPF_BTF_LOAD.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "btf_priv.h"

namespace orvek {

namespace {

// The type table holds at most this many entries, the void type included,
// so the last id a record can take is one below the largest valid id.
constexpr u32 BTF_MAX_TYPES = BTF_MAX_TYPE;
// A header longer than this is accepted only when its additional bytes are zero.
constexpr u32 BTF_HDR_UNDERSTOOD = sizeof(btf_header);

void btf_verifier_log_hdr(btf_check_env* env, u32 btf_data_size)
{
    // A log at kernel level gets no header dump, only the messages of a rejection.
    if (!log_on(env) || env->log.level == BPF_LOG_KERNEL)
        return;
    const btf_header* hdr = &env->btf->hdr;
    btf_verifier_log(env, "magic: 0x%x\n", hdr->magic);
    btf_verifier_log(env, "version: %u\n", hdr->version);
    btf_verifier_log(env, "flags: 0x%x\n", hdr->flags);
    btf_verifier_log(env, "hdr_len: %u\n", hdr->hdr_len);
    btf_verifier_log(env, "type_off: %u\n", hdr->type_off);
    btf_verifier_log(env, "type_len: %u\n", hdr->type_len);
    btf_verifier_log(env, "str_off: %u\n", hdr->str_off);
    btf_verifier_log(env, "str_len: %u\n", hdr->str_len);
    btf_verifier_log(env, "btf_total_size: %u\n", btf_data_size);
}

struct btf_sec_info {
    u32 off;
    u32 len;
};

// Orders sections by offset, then by length, so an empty section sorts ahead of a filled one at
// the same offset. In the other order the filled one would move the running total past the empty
// one's offset, and btf_check_sec_info would report an overlap.
int btf_sec_info_cmp(const void* a, const void* b)
{
    const btf_sec_info* x = static_cast<const btf_sec_info*>(a);
    const btf_sec_info* y = static_cast<const btf_sec_info*>(b);
    if (x->off != y->off)
        return x->off < y->off ? -1 : 1;
    if (x->len != y->len)
        return x->len < y->len ? -1 : 1;
    return 0;
}

// Requires the type and string sections to cover everything after the header, with no gap, overlap
// or tail. Offsets count from the end of the header. With 100 bytes of data and a 24-byte header,
// 76 must be covered: types at 0 with length 60 and strings at 60 with length 16 bring the total
// to 60, then 76, and pass.
int btf_check_sec_info(btf_check_env* env, u32 btf_data_size)
{
    const btf* b = env->btf;
    btf_sec_info secs[2] = {{b->hdr.type_off, b->hdr.type_len}, {b->hdr.str_off, b->hdr.str_len}};
    sort(secs, 2, sizeof(secs[0]), btf_sec_info_cmp, nullptr);
    // Cannot wrap, because btf_parse_hdr has already refused a hdr_len above the data size.
    u32 expected_total = btf_data_size - b->hdr.hdr_len;
    u32 total = 0;
    for (const btf_sec_info& s : secs) {
        if (s.off > expected_total) {
            btf_verifier_log(env, "Invalid section offset");
            return -EINVAL;
        }
        if (total < s.off) {
            btf_verifier_log(env, "Unsupported section found");
            return -EINVAL;
        }
        if (total > s.off) {
            btf_verifier_log(env, "Section overlap found");
            return -EINVAL;
        }
        // Total never exceeds expected_total here, so comparing by subtraction cannot wrap,
        // whereas total + s.len could for a huge length.
        if (expected_total - total < s.len) {
            btf_verifier_log(env, "Total section length too long");
            return -EINVAL;
        }
        total += s.len;
    }
    if (expected_total != total) {
        btf_verifier_log(env, "Unsupported section found");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// Checks the header in the loaded data and leaves a fixed-size copy in b->hdr, which the later
// steps read. It must run before nohdr_data is computed, since that relies on a checked hdr_len.
int btf_parse_hdr(btf_check_env* env)
{
    btf* b = env->btf;
    u32 btf_data_size = b->data_size;
    // The fields up to and including hdr_len must be present before hdr_len itself can be read.
    if (btf_data_size < offsetof(btf_header, type_off)) {
        btf_verifier_log(env, "hdr_len not found");
        return -EINVAL;
    }
    const btf_header* hdr = static_cast<const btf_header*>(b->data);
    u32 hdr_len = hdr->hdr_len;
    if (btf_data_size < hdr_len) {
        btf_verifier_log(env, "btf_header not found");
        return -EINVAL;
    }
    // A longer header from a newer format passes if the part not known here is zero; a nonzero
    // byte there could carry a meaning that would be silently ignored, so it gives -E2BIG.
    if (hdr_len > BTF_HDR_UNDERSTOOD) {
        const u8* extra = static_cast<const u8*>(b->data) + BTF_HDR_UNDERSTOOD;
        for (u32 i = 0; i < hdr_len - BTF_HDR_UNDERSTOOD; i++) {
            if (extra[i]) {
                btf_verifier_log(env, "Unsupported btf_header");
                return -E2BIG;
            }
        }
    }
    // A header shorter than the struct leaves its absent fields zero. Reading them straight from
    // the data would pick up section bytes instead, which is why hdr is pointed at the copy
    // afterwards.
    memset(&b->hdr, 0, sizeof(b->hdr));
    memcpy(&b->hdr, b->data, min(hdr_len, BTF_HDR_UNDERSTOOD));
    hdr = &b->hdr;
    btf_verifier_log_hdr(env, btf_data_size);

    if (hdr->magic != BTF_MAGIC) {
        btf_verifier_log(env, "Invalid magic");
        return -EINVAL;
    }
    if (hdr->version != BTF_VERSION) {
        btf_verifier_log(env, "Unsupported version");
        return -ENOTSUPP;
    }
    if (hdr->flags) {
        btf_verifier_log(env, "Unsupported flags");
        return -ENOTSUPP;
    }
    if (btf_data_size == hdr->hdr_len) {
        btf_verifier_log(env, "No data");
        return -EINVAL;
    }
    return btf_check_sec_info(env, btf_data_size);
}

// Sets b->strings once the section is known to end exactly where the data ends. It runs before the
// type records are walked, because their name offsets refer to this section.
int btf_parse_str_sec(btf_check_env* env)
{
    btf* b = env->btf;
    const btf_header* hdr = &b->hdr;
    const char* start = static_cast<const char*>(b->nohdr_data) + hdr->str_off;
    const char* end = start + hdr->str_len;
    if (end != static_cast<const char*>(b->data) + b->data_size) {
        btf_verifier_log(env, "String section is not at the end");
        return -EINVAL;
    }
    b->strings = start;
    // The length test must come first, as end[-1] and start[0] need at least one byte. The closing
    // NUL bounds a string read from any offset inside the section, and the leading NUL makes
    // offset 0 the empty name. A section of a single NUL is valid.
    if (!hdr->str_len || hdr->str_len - 1 > BTF_MAX_NAME_OFFSET || end[-1] || start[0]) {
        btf_verifier_log(env, "Invalid string section");
        return -EINVAL;
    }
    return 0;
}

namespace {

// Appends a record to the type table, growing it when full. The table stores pointers into b->data
// rather than copies, so the data must live as long as the table.
int btf_add_type(btf_check_env* env, const btf_type* t)
{
    btf* b = env->btf;
    if (b->start_id + b->nr_types >= BTF_MAX_TYPES && b->nr_types >= b->types_size) {
        btf_verifier_log(env, "Exceeded max num of types");
        return -E2BIG;
    }
    if (b->nr_types >= b->types_size) {
        // Grows by a quarter, but by at least 16 entries, up to the limit: 0, 16, 32, 48, 64, 80,
        // 100 and so on.
        u32 expand_by = max(b->types_size >> 2, u32(16));
        u32 new_size = min(BTF_MAX_TYPES, b->types_size + expand_by);
        const btf_type** new_types = static_cast<const btf_type**>(kvzalloc(size_t(new_size) * sizeof(*new_types), GFP_KERNEL | __GFP_NOWARN));
        if (!new_types)
            return -ENOMEM;
        // The first growth puts the void type in slot 0, so the first record of the section gets
        // id 1.
        if (!b->nr_types)
            new_types[b->nr_types++] = btf_void_type();
        else
            memcpy(new_types, b->types, sizeof(*b->types) * b->nr_types);
        kvfree(b->types);
        b->types = new_types;
        b->types_size = new_size;
    }
    b->types[b->nr_types++] = t;
    return 0;
}

// Checks one record on its own and returns its full size in bytes, or a negative error. Types it
// refers to are not looked up here, since they may come later in the section.
s32 btf_check_meta(btf_check_env* env, const btf_type* t, u32 meta_left)
{
    // The fixed part must fit in what is left of the section before any of its fields is read.
    if (meta_left < sizeof(*t)) {
        btf_verifier_log(env, "[%u] meta_left:%u meta_needed:%zu", env->log_type_id, meta_left, sizeof(*t));
        return -EINVAL;
    }
    meta_left -= u32(sizeof(*t));
    // Only bits 0-15 (the member count), 24-28 (the kind) and 31 (the kind flag) may be set.
    if (t->info & ~0x9f00ffffu) {
        btf_verifier_log(env, "[%u] Invalid btf_info:%x", env->log_type_id, t->info);
        return -EINVAL;
    }
    if (btf_kind(t) > BTF_KIND_MAX || btf_kind(t) == BTF_KIND_UNKN) {
        btf_verifier_log(env, "[%u] Invalid kind:%u", env->log_type_id, btf_kind(t));
        return -EINVAL;
    }
    if (!btf_name_offset_valid(env->btf, t->name_off)) {
        btf_verifier_log(env, "[%u] Invalid name_offset:%u", env->log_type_id, t->name_off);
        return -EINVAL;
    }
    // The kind's own handler checks the data that follows the fixed part against the remaining
    // bytes and returns its size. The kind has to be range-checked first, as it selects the
    // handler.
    s32 var_meta_size = btf_type_ops(t)->check_meta(env, t, meta_left);
    if (var_meta_size < 0)
        return var_meta_size;
    return s32(sizeof(*t)) + var_meta_size;
}

// First pass over the section: checks and stores the records in order, so that a record's position
// gives its id. A successful step advances by at least the fixed record size, so the loop ends.
int btf_check_all_metas(btf_check_env* env)
{
    btf* b = env->btf;
    const btf_header* hdr = &b->hdr;
    const u8* cur = static_cast<const u8*>(b->nohdr_data) + hdr->type_off;
    const u8* end = cur + hdr->type_len;
    env->log_type_id = b->base_btf ? b->start_id : 1;
    while (cur < end) {
        const btf_type* t = reinterpret_cast<const btf_type*>(cur);
        s32 meta_size = btf_check_meta(env, t, u32(end - cur));
        if (meta_size < 0)
            return meta_size;
        int err = btf_add_type(env, t);
        if (err)
            return err;
        cur += meta_size;
        env->log_type_id++;
    }
    return 0;
}

// Second pass, run when the table is complete, so a type may refer to a higher id than its own. On
// failure the arrays stay attached to b and env, and btf_new_fd cleans up.
int btf_check_all_types(btf_check_env* env)
{
    btf* b = env->btf;
    u32 nr_types = btf_nr_types(b);
    if (u64(nr_types) * sizeof(u32) > U32_MAX)
        return -ENOMEM;
    b->resolved_ids = static_cast<u32*>(kvzalloc(size_t(nr_types) * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    b->resolved_sizes = static_cast<u32*>(kvzalloc(size_t(nr_types) * sizeof(u32), GFP_KERNEL | __GFP_NOWARN));
    env->visit_states = static_cast<u8*>(kvzalloc(nr_types, GFP_KERNEL | __GFP_NOWARN));
    if (!b->resolved_ids || !b->resolved_sizes || !env->visit_states)
        return -ENOMEM;
    env->phase = CHECK_TYPE;
    for (u32 type_id = 1; type_id < nr_types; type_id++) {
        const btf_type* t = btf_type_by_id(b, type_id);
        env->log_type_id = type_id;
        // A type may already have been resolved on the way from an earlier one, and is then not
        // walked again.
        if (btf_type_needs_resolve(t) && env->visit_states[type_id] != RESOLVED) {
            int err = btf_resolve(env, t, type_id);
            if (err)
                return err;
        }
        if (btf_kind(t) == BTF_KIND_FUNC_PROTO) {
            int err = btf_func_proto_check(env, t);
            if (err)
                return err;
        }
    }
    return 0;
}

int btf_parse_type_sec(btf_check_env* env)
{
    const btf_header* hdr = &env->btf->hdr;
    if (hdr->type_off & (sizeof(u32) - 1)) {
        btf_verifier_log(env, "Unaligned type_off");
        return -EINVAL;
    }
    if (!hdr->type_len) {
        btf_verifier_log(env, "No type found");
        return -EINVAL;
    }
    int err = btf_check_all_metas(env);
    if (err)
        return err;
    return btf_check_all_types(env);
}

const char* const alloc_obj_fields[] = {
    "bpf_spin_lock", "bpf_list_head", "bpf_list_node", "bpf_rb_root", "bpf_rb_node", "bpf_refcount",
};

int u32_cmp(const void* a, const void* b)
{
    u32 x = *static_cast<const u32*>(a), y = *static_cast<const u32*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The structs that hold one of the special structs as a direct member,
// with their field records, in id order.
btf_struct_metas* btf_parse_struct_metas(btf* b, int* errp)
{
    u32 ids[ARRAY_SIZE(alloc_obj_fields)];
    u32 nids = 0;
    *errp = 0;
    for (const char* name : alloc_obj_fields) {
        // A negative result means this BTF does not define that struct, which is normal.
        s32 id = btf_find_by_name_kind(b, name, BTF_KIND_STRUCT);
        if (id >= 0)
            ids[nids++] = u32(id);
    }
    if (!nids)
        return nullptr;
    sort(ids, nids, sizeof(ids[0]), u32_cmp, nullptr);
    u32 n = btf_nr_types(b);
    btf_struct_metas* tab = nullptr;
    for (u32 i = 1; i < n; i++) {
        cond_resched();
        const btf_type* t = btf_type_by_id(b, i);
        if (!t) {
            *errp = -EINVAL;
            break;
        }
        if (btf_kind(t) != BTF_KIND_STRUCT)
            continue;
        bool found = false;
        const btf_member* member = btf_type_member(t);
        // Compares the direct member's type id, so a special struct behind a typedef, an array or
        // a nested struct does not count.
        for (u16 j = 0; j < btf_vlen(t) && !found; j++, member++) {
            for (u32 k = 0; k < nids; k++)
                found |= member->type == ids[k];
        }
        if (!found)
            continue;
        u32 cnt = tab ? tab->cnt : 0;
        auto* new_tab = static_cast<btf_struct_metas*>(
            krealloc(tab, sizeof(*tab) + (cnt + 1) * sizeof(tab->types[0]), GFP_KERNEL | __GFP_NOWARN));
        // A failed krealloc leaves the old block valid, so tab still points to the records that
        // the cleanup below must free.
        if (!new_tab) {
            *errp = -ENOMEM;
            break;
        }
        tab = new_tab;
        // A fresh block has no count yet. The count rises only once an entry is complete, so the
        // cleanup never touches a half-filled one.
        tab->cnt = cnt;
        // Timers and kernel pointers are not in the mask, so such members leave no trace in these
        // records.
        btf_record* rec = btf_parse_fields(
            b, t, BPF_SPIN_LOCK | BPF_LIST_HEAD | BPF_LIST_NODE | BPF_RB_ROOT | BPF_RB_NODE | BPF_REFCOUNT, t->size);
        if (IS_ERR(rec)) {
            *errp = int(PTR_ERR(rec));
            break;
        }
        // A member matched by id, yet no field was accepted. For example, a bpf_spin_lock defined
        // with size 8 instead of 4 is skipped by the scan, which then finds nothing.
        if (!rec) {
            *errp = -EFAULT;
            break;
        }
        // Ids are added in rising order, which the binary search in btf_find_struct_meta depends
        // on.
        tab->types[cnt].btf_id = i;
        tab->types[cnt].record = rec;
        tab->cnt = cnt + 1;
    }
    if (*errp) {
        if (tab) {
            for (u32 i = 0; i < tab->cnt; i++)
                btf_record_free(tab->types[i].record);
            kfree(tab);
        }
        return nullptr;
    }
    if (tab && !tab->cnt) {
        kfree(tab);
        return nullptr;
    }
    return tab;
}

// Closes the log and writes the size the whole log needed back to the
// caller's request when it is long enough to hold it.
int btf_finalize_log(btf_check_env* env, bpfptr uattr, u32 uattr_size)
{
    u32 log_true_size = 0;
    int err = bpf_vlog_finalize(&env->log, &log_true_size);
    constexpr u32 true_size_off = offsetof(union bpf_attr, btf_load.btf_log_true_size);
    // A caller with a shorter attribute has no room for this field, so it is left alone. The size
    // is written even when finalizing failed, which tells a caller with too small a buffer how
    // much it needs.
    if (uattr_size >= true_size_off + sizeof(u32) &&
        copy_to_bpfptr_offset(uattr, true_size_off, &log_true_size,
                              sizeof(log_true_size)))
        err = -EFAULT;
    return err;
}

}  // namespace

// Loads one BTF object and returns a descriptor for it, or a negative error. The env lives only
// for the checks, while b outlives them on success.
int btf_new_fd(const union bpf_attr* attr, bpfptr uattr, u32 uattr_size)
{
    u32 btf_data_size = attr->btf_load.btf_size;
    if (btf_data_size > BTF_MAX_SIZE)
        return -E2BIG;

    // Zeroed memory lets the exit paths free visit_states at any stage, as it is null until
    // allocated.
    auto* env = static_cast<btf_check_env*>(kzalloc(sizeof(btf_check_env), GFP_KERNEL | __GFP_NOWARN));
    if (!env)
        return -ENOMEM;
    int err = bpf_vlog_init(&env->log, attr->btf_load.btf_log_level,
                            static_cast<char*>(u64_to_bpfptr_addr(attr->btf_load.btf_log_buf)),
                            attr->btf_load.btf_log_size);
    if (err) {
        kfree(env);
        return err;
    }

    btf* b = static_cast<btf*>(kzalloc(sizeof(*b), GFP_KERNEL | __GFP_NOWARN));
    void* data = nullptr;
    if (!b) {
        err = -ENOMEM;
        goto errout;
    }
    env->btf = b;
    // Empty input still gets a one-byte buffer, and btf_parse_hdr then rejects it as too short.
    data = kvmalloc(btf_data_size ? btf_data_size : 1, GFP_KERNEL | __GFP_NOWARN);
    if (!data) {
        err = -ENOMEM;
        goto errout;
    }
    b->data = data;
    b->data_size = btf_data_size;
    // The input is copied once and the checks work on this copy, so the caller cannot change it
    // between a check and its use.
    if (copy_from_bpfptr(data, make_bpfptr(attr->btf_load.btf, uattr.is_kernel), btf_data_size)) {
        err = -EFAULT;
        goto errout;
    }

    err = btf_parse_hdr(env);
    if (err)
        goto errout;
    b->nohdr_data = static_cast<u8*>(b->data) + b->hdr.hdr_len;

    err = btf_parse_str_sec(env);
    if (err)
        goto errout;
    err = btf_parse_type_sec(env);
    if (err)
        goto errout;
    // With logging off a null log is passed, which silences the messages of the tag check.
    err = btf_check_type_tags(env->btf, env->log.level ? &env->log : nullptr);
    if (err)
        goto errout;

    // On failure the partial table has already been freed, so the plain exit is enough.
    b->struct_meta_tab = btf_parse_struct_metas(b, &err);
    if (err)
        goto errout;
    // Runs after the table is attached to b, because the lookup of an owned type's record goes
    // through b->struct_meta_tab.
    if (b->struct_meta_tab) {
        for (u32 i = 0; i < b->struct_meta_tab->cnt; i++) {
            err = btf_check_and_fixup_fields(b, b->struct_meta_tab->types[i].record);
            if (err)
                goto errout_meta;
        }
    }

    err = btf_finalize_log(env, uattr, uattr_size);
    if (err)
        goto errout_free;

    kvfree(env->visit_states);
    kfree(env);
    // The single reference is set before the object gets an id or a descriptor. If the id fails
    // the object is freed directly; after that, a failed descriptor drops the reference instead.
    refcount_set(&b->refcnt, 1);
    err = btf_alloc_id(b);
    if (err) {
        btf_free(b);
        return err;
    }
    {
        int fd = btf_new_descriptor(b);
        if (fd < 0)
            btf_put(b);
        return fd;
    }

errout_meta:
    for (u32 i = 0; i < b->struct_meta_tab->cnt; i++)
        btf_record_free(b->struct_meta_tab->types[i].record);
    kfree(b->struct_meta_tab);
    // Cleared so that btf_free does not find the table that was just freed.
    b->struct_meta_tab = nullptr;
errout:
    {
        // The log's own error (no room, a fault) replaces the rejection's.
        int ret = btf_finalize_log(env, uattr, uattr_size);
        if (ret)
            err = ret;
    }
// Entered directly when finalizing the log itself failed, so that it is not finalized twice.
errout_free:
    kvfree(env->visit_states);
    kfree(env);
    if (b)
        btf_free(b);
    return err;
}

}  // namespace orvek
