// kfunc id sets: registration per program-type hook, filters, destructor
// kfuncs, and the BTF-type lookup helper (167).
//
// TODO(interim): without kernel BTF nothing is recorded (0) and no kfunc
// is found.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {


int register_btf_kfunc_id_set(u32, const btf_kfunc_id_set*) { return 0; }

int register_btf_fmodret_id_set(const btf_kfunc_id_set*) { return 0; }

int register_btf_id_dtor_kfuncs(const btf_id_dtor_kfunc*, u32, module*) { return 0; }

u32* btf_kfunc_id_set_contains(const btf*, u32, const bpf_prog*) { return nullptr; }

u32* btf_kfunc_is_modify_return(const btf*, u32, const bpf_prog*) { return nullptr; }

void btf_free_kfunc_set_tab(btf*) {}

// Without a kernel BTF the lookup has nothing to search (-EINVAL); with one
// no type is found yet.
int bpf_find_btf_id(const char*, u32, btf**) { return bpf_get_btf_kestrum() ? -ENOENT : -EINVAL; }

u64 bpf_btf_find_by_name_kind(u64, u64, u64, u64, u64) { return u64(-ENOENT); }

// (name, name size, kind, flags): the kernel has no BTF of its own to
// search, so no name is found.
const bpf_func_proto bpf_btf_find_by_name_kind_proto = {
    .func = bpf_btf_find_by_name_kind,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY, ARGK_ANY},
};

}  // namespace orvek
