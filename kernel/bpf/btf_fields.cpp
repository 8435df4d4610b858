// The special fields of map values and allocated objects: finding them in
// a type, their record, the ownership checks, the struct metadata table and
// the type-tag checks.
//
// TODO(interim): no type has special fields (no record), and type tags
// are not checked.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

btf_record* btf_parse_fields(const btf*, const btf_type*, u32, u32) { return nullptr; }

int btf_check_and_fixup_fields(const btf*, btf_record*) { return 0; }

int btf_check_type_tags(btf*, bpf_verifier_log*) { return 0; }

btf_struct_meta* btf_find_struct_meta(const btf*, u32) { return nullptr; }

int btf_id_cmp_func(const void* a, const void* b)
{
    u32 ia = *static_cast<const u32*>(a), ib = *static_cast<const u32*>(b);
    return ia < ib ? -1 : ia > ib ? 1 : 0;
}

}  // namespace orvek
