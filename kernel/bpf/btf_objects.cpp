// BTF objects: ids, references and the deferred free, "btf" descriptors
// with their fdinfo, the information record, and the lookups and size
// queries of types and names.
#include <orvek/btf.h>
#include <orvek/anon_inodes.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/spinlock.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "bpf_ids.h"
#include "btf_priv.h"

namespace orvek {

DEFINE_IDR(btf_idr);
constinit spinlock_t btf_idr_lock;

namespace {

const char* const btf_kind_str[NR_BTF_KINDS] = {
    "UNKNOWN", "INT",  "PTR",        "ARRAY", "STRUCT",  "UNION", "ENUM",     "FWD",      "TYPEDEF",  "VOLATILE",
    "CONST",   "RESTRICT", "FUNC",   "FUNC_PROTO", "VAR", "DATASEC", "FLOAT", "DECL_TAG", "TYPE_TAG", "ENUM64",
};

const btf_type btf_void = {};

void btf_free_rcu(rcu_head* rcu)
{
    btf_free(container_of(rcu, btf, rcu));
}

int btf_release(inode*, file* filp)
{
    btf_put(static_cast<btf*>(filp->private_data));
    return 0;
}

void bpf_btf_show_fdinfo(seq_file* m, file* filp)
{
    const btf* b = static_cast<const btf*>(filp->private_data);
    seq_printf(m, "btf_id:\t%u\n", b->id);
}

// The kinds whose record carries a size of their own.
bool btf_type_has_own_size(const btf_type* t)
{
    switch (btf_kind(t)) {
    case BTF_KIND_INT:
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
    case BTF_KIND_ENUM:
    case BTF_KIND_ENUM64:
    case BTF_KIND_DATASEC:
    case BTF_KIND_FLOAT:
        return true;
    default:
        return false;
    }
}

}  // namespace

const file_operations btf_fops = {
    .release = btf_release,
    .show_fdinfo = bpf_btf_show_fdinfo,
};

void btf_free(btf* b)
{
    if (b->struct_meta_tab) {
        for (u32 i = 0; i < b->struct_meta_tab->cnt; i++)
            btf_record_free(b->struct_meta_tab->types[i].record);
        kfree(b->struct_meta_tab);
    }
    btf_free_kfunc_set_tab(b);
    btf_free_dtor_kfunc_tab(b);
    kvfree(b->types);
    kvfree(b->resolved_sizes);
    kvfree(b->resolved_ids);
    kvfree(b->data);
    kfree(b);
}

int btf_alloc_id(btf* b)
{
    idr_preload(GFP_KERNEL);
    spin_lock_bh(&btf_idr_lock);
    int id = idr_alloc_cyclic(&btf_idr, b, 1, INT_MAX, GFP_ATOMIC);
    if (id > 0)
        b->id = u32(id);
    spin_unlock_bh(&btf_idr_lock);
    idr_preload_end();
    if (WARN_ON_ONCE(!id))
        return -ENOSPC;
    return id > 0 ? 0 : id;
}

void btf_get(btf* b) { refcount_inc(&b->refcnt); }

void btf_put(btf* b)
{
    if (!b || !refcount_dec_and_test(&b->refcnt))
        return;
    if (b->id) {
        spin_irqsave_guard guard(&btf_idr_lock);
        idr_remove(&btf_idr, b->id);
        b->id = 0;
    }
    call_rcu(&b->rcu, btf_free_rcu);
}

int btf_new_descriptor(btf* b)
{
    return anon_inode_getfd("btf", &btf_fops, b, O_RDONLY | O_CLOEXEC);
}

btf* btf_get_by_fd(int fd)
{
    struct fd f = fdget(unsigned(fd));
    if (fd_empty(f))
        return ERR_PTR<btf>(-EBADF);
    file* filp = fd_file(f);
    if (filp->f_op != &btf_fops) {
        fdput(f);
        return ERR_PTR<btf>(-EINVAL);
    }
    btf* b = static_cast<btf*>(filp->private_data);
    btf_get(b);
    fdput(f);
    return b;
}

int btf_get_fd_by_id(u32 id)
{
    rcu_read_lock();
    btf* b = static_cast<btf*>(idr_find(&btf_idr, id));
    if (!b || !refcount_inc_not_zero(&b->refcnt))
        b = nullptr;
    rcu_read_unlock();
    if (!b)
        return -ENOENT;
    int fd = btf_new_descriptor(b);
    if (fd < 0)
        btf_put(b);
    return fd;
}

int btf_get_info_by_fd(const btf* b, const union bpf_attr* attr, union bpf_attr* uattr)
{
    bpf_btf_info info = {};
    u32 info_copy = min(attr->info.info_len, u32(sizeof(info)));
    void __user* uinfo = u64_to_bpfptr_addr(attr->info.info);
    if (copy_from_user(&info, uinfo, info_copy))
        return -EFAULT;

    info.id = b->id;
    void __user* ubtf = u64_to_bpfptr_addr(info.btf);
    u32 btf_copy = min(b->data_size, info.btf_size);
    if (copy_to_user(ubtf, b->data, btf_copy))
        return -EFAULT;
    info.btf_size = b->data_size;
    info.kernel_btf = b->kernel_btf;

    void __user* uname = u64_to_bpfptr_addr(info.name);
    u32 uname_len = info.name_len;
    if (!uname ^ !uname_len)
        return -EINVAL;
    u32 name_len = u32(strnlen(b->name, sizeof(b->name) - 1));
    info.name_len = name_len;
    int ret = 0;
    if (uname) {
        if (uname_len >= name_len + 1) {
            if (copy_to_user(uname, b->name, name_len + 1))
                return -EFAULT;
        } else {
            char zero = '\0';
            if (copy_to_user(uname, b->name, uname_len - 1) ||
                copy_to_user(static_cast<char __user*>(uname) + uname_len - 1, &zero, 1))
                return -EFAULT;
            ret = -ENOSPC;
        }
    }
    if (copy_to_user(uinfo, &info, info_copy) || copy_to_user(&uattr->info.info_len, &info_copy, sizeof(info_copy)))
        return -EFAULT;
    return ret;
}

u32 btf_obj_id(const btf* b) { return b->id; }

bool btf_is_kernel(const btf* b) { return b->kernel_btf; }

bool btf_is_module(const btf* b) { return b->kernel_btf && strcmp(b->name, "kestrum") != 0; }

module* btf_try_get_module(const btf*) { return nullptr; }

const btf_type* btf_type_by_id(const btf* b, u32 type_id)
{
    while (type_id < b->start_id)
        b = b->base_btf;
    type_id -= b->start_id;
    if (type_id >= b->nr_types)
        return nullptr;
    return b->types[type_id];
}

u32 btf_nr_types(const btf* b)
{
    u32 total = 0;
    for (; b; b = b->base_btf)
        total += b->nr_types;
    return total;
}

const char* btf_name_by_offset(const btf* b, u32 offset)
{
    while (offset < b->start_str_off)
        b = b->base_btf;
    offset -= b->start_str_off;
    if (offset < b->hdr.str_len)
        return &b->strings[offset];
    return nullptr;
}

const char* __btf_name_by_offset(const btf* b, u32 offset)
{
    if (!offset)
        return "(anon)";
    const char* name = btf_name_by_offset(b, offset);
    return name ? name : "(invalid-name-offset)";
}

const char* btf_type_str(const btf_type* t) { return btf_kind_str[btf_kind(t)]; }

bool btf_type_is_void(const btf_type* t) { return t == &btf_void; }

const btf_type* btf_void_type() { return &btf_void; }

s32 btf_find_by_name_kind(const btf* b, const char* name, u8 kind)
{
    u32 total = btf_nr_types(b);
    for (u32 i = 1; i < total; i++) {
        const btf_type* t = btf_type_by_id(b, i);
        if (btf_kind(t) != kind)
            continue;
        const char* tname = btf_name_by_offset(b, t->name_off);
        if (tname && !strcmp(tname, name))
            return s32(i);
    }
    return -ENOENT;
}

bool btf_type_int_is_regular(const btf_type* t)
{
    u32 data = btf_type_int(t);
    u8 nr_bits = u8(BTF_INT_BITS(data));
    return !BTF_INT_OFFSET(data) &&
           (nr_bits == 8 || nr_bits == 16 || nr_bits == 32 || nr_bits == 64 || nr_bits == 128);
}

const btf_type* btf_type_id_size(const btf* b, u32* type_id, u32* ret_size)
{
    u32 size_type_id = *type_id;
    const btf_type* t = btf_type_by_id(b, size_type_id);
    if (!t || btf_type_nosize(t))
        return nullptr;
    u32 size;
    if (btf_type_has_own_size(t)) {
        size = t->size;
    } else if (btf_kind(t) == BTF_KIND_PTR) {
        size = BTF_PTR_SIZE;
    } else if (btf_kind(t) == BTF_KIND_ARRAY) {
        size = b->resolved_sizes[size_type_id];
    } else {
        // Modifiers and VAR: one step to the resolved id.
        if (!btf_type_is_modifier(t) && btf_kind(t) != BTF_KIND_VAR)
            return nullptr;
        size_type_id = b->resolved_ids[size_type_id];
        t = btf_type_by_id(b, size_type_id);
        if (!t || btf_type_nosize(t))
            return nullptr;
        if (btf_type_has_own_size(t))
            size = t->size;
        else if (btf_kind(t) == BTF_KIND_PTR)
            size = BTF_PTR_SIZE;
        else if (btf_kind(t) == BTF_KIND_ARRAY)
            size = b->resolved_sizes[size_type_id];
        else
            return nullptr;
    }
    *type_id = size_type_id;
    if (ret_size)
        *ret_size = size;
    return t;
}

const btf_type* btf_type_id_resolve(const btf* b, u32* type_id)
{
    *type_id = b->resolved_ids[*type_id];
    return btf_type_by_id(b, *type_id);
}

const btf_type* __btf_resolve_size(const btf* b, const btf_type* type, u32* type_size, const btf_type** elem_type,
                                   u32* elem_id, u32* total_nelems, u32* type_id)
{
    const btf_type* array_type = nullptr;
    u32 nelems = 1, id = 0, size = 0, last_elem_id = 0;
    bool done = false;
    for (int i = 0; i < MAX_RESOLVE_DEPTH && !done; i++) {
        switch (btf_kind(type)) {
        case BTF_KIND_INT:
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION:
        case BTF_KIND_ENUM:
        case BTF_KIND_FLOAT:
        case BTF_KIND_ENUM64:
            size = type->size;
            done = true;
            break;
        case BTF_KIND_PTR:
            size = BTF_PTR_SIZE;
            done = true;
            break;
        case BTF_KIND_TYPEDEF:
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_RESTRICT:
        case BTF_KIND_TYPE_TAG:
            id = type->type;
            type = btf_type_by_id(b, type->type);
            break;
        case BTF_KIND_ARRAY: {
            if (!array_type)
                array_type = type;
            const btf_array* array = btf_type_array(type);
            if (nelems && array->nelems > U32_MAX / nelems)
                return ERR_PTR<btf_type>(-EINVAL);
            nelems *= array->nelems;
            last_elem_id = array->type;  // the element type of the innermost array
            type = btf_type_by_id(b, array->type);
            break;
        }
        default:
            return ERR_PTR<btf_type>(-EINVAL);
        }
        if (!type)
            return ERR_PTR<btf_type>(-EINVAL);
    }
    if (!done)
        return ERR_PTR<btf_type>(-EINVAL);
    if (nelems && size > U32_MAX / nelems)
        return ERR_PTR<btf_type>(-EINVAL);
    *type_size = nelems * size;
    if (total_nelems)
        *total_nelems = nelems;
    if (elem_type)
        *elem_type = type;
    if (elem_id)
        *elem_id = last_elem_id;
    if (type_id && id)
        *type_id = id;
    return array_type ? array_type : type;
}

const btf_type* btf_resolve_size(const btf* b, const btf_type* type, u32* type_size)
{
    return __btf_resolve_size(b, type, type_size, nullptr, nullptr, nullptr, nullptr);
}

int __get_type_size(btf* b, u32 btf_id, const btf_type** ret_type)
{
    *ret_type = btf_void_type();
    if (!btf_id)
        return 0;
    const btf_type* t = btf_type_by_id(b, btf_id);
    while (t && btf_type_is_modifier(t))
        t = btf_type_by_id(b, t->type);
    if (!t)
        return -EINVAL;
    *ret_type = t;
    switch (btf_kind(t)) {
    case BTF_KIND_PTR:
        return BTF_PTR_SIZE;
    case BTF_KIND_INT:
    case BTF_KIND_STRUCT:
    case BTF_KIND_ENUM:
    case BTF_KIND_ENUM64:
        return int(t->size);
    default:
        return -EINVAL;
    }
}

const btf_type* btf_type_skip_modifiers(const btf* b, u32 id, u32* res_id)
{
    const btf_type* t = btf_type_by_id(b, id);
    while (t && btf_type_is_modifier(t)) {
        id = t->type;
        t = btf_type_by_id(b, t->type);
    }
    if (res_id)
        *res_id = id;
    return t;
}

const btf_type* btf_type_resolve_ptr(const btf* b, u32 id, u32* res_id)
{
    const btf_type* t = btf_type_skip_modifiers(b, id, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return nullptr;
    return btf_type_skip_modifiers(b, t->type, res_id);
}

const btf_type* btf_type_resolve_func_ptr(const btf* b, u32 id, u32* res_id)
{
    const btf_type* ptype = btf_type_resolve_ptr(b, id, res_id);
    if (ptype && btf_kind(ptype) == BTF_KIND_FUNC_PROTO)
        return ptype;
    return nullptr;
}

bool btf_types_are_same(const btf* btf1, u32 id1, const btf* btf2, u32 id2)
{
    if (id1 != id2)
        return false;
    return btf1 == btf2 || btf_type_by_id(btf1, id1) == btf_type_by_id(btf2, id2);
}

}  // namespace orvek
