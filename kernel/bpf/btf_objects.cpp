// BTF objects: ids, references and the deferred free, "btf" descriptors
// with their fdinfo, the information record, and the lookups and size
// queries of types and names.
//
// TODO(interim): no object exists: descriptors and ids name nothing
// (-EBADF, -ENOENT) and every lookup finds nothing.
#include <orvek/btf.h>
#include <orvek/fs.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const file_operations btf_fops = {};

int btf_alloc_id(btf*) { return -ENOSPC; }

void btf_get(btf* btf) { refcount_inc(&btf->refcnt); }

void btf_put(btf*) {}

btf* btf_get_by_fd(int) { return ERR_PTR<btf>(-EBADF); }

int btf_get_fd_by_id(u32) { return -ENOENT; }

int btf_get_info_by_fd(const btf*, const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

u32 btf_obj_id(const btf* btf) { return btf->id; }

bool btf_is_kernel(const btf* btf) { return btf->kernel_btf; }

bool btf_is_module(const btf*) { return false; }

module* btf_try_get_module(const btf*) { return nullptr; }

const btf_type* btf_type_by_id(const btf*, u32) { return nullptr; }

u32 btf_nr_types(const btf* btf) { return btf->nr_types; }

const char* btf_name_by_offset(const btf*, u32) { return nullptr; }

const char* __btf_name_by_offset(const btf*, u32) { return "(invalid-name-offset)"; }

const char* btf_type_str(const btf_type*) { return "UNKNOWN"; }

bool btf_type_is_void(const btf_type*) { return false; }

s32 btf_find_by_name_kind(const btf*, const char*, u8) { return -ENOENT; }

bool btf_type_int_is_regular(const btf_type*) { return false; }

const btf_type* btf_type_id_size(const btf*, u32*, u32*) { return nullptr; }

const btf_type* btf_type_id_resolve(const btf*, u32*) { return nullptr; }

const btf_type* btf_resolve_size(const btf*, const btf_type*, u32*) { return ERR_PTR<btf_type>(-EINVAL); }

int __get_type_size(btf*, u32, const btf_type**) { return -EINVAL; }

const btf_type* btf_type_skip_modifiers(const btf*, u32, u32*) { return nullptr; }

const btf_type* btf_type_resolve_ptr(const btf*, u32, u32*) { return nullptr; }

const btf_type* btf_type_resolve_func_ptr(const btf*, u32, u32*) { return nullptr; }

bool btf_types_are_same(const btf* btf1, u32 id1, const btf* btf2, u32 id2) { return btf1 == btf2 && id1 == id2; }

}  // namespace orvek
