// CO-RE relocations: access strings, candidate search in the kernel's BTF
// with its caches, field, type and enum-value relocations, and patching.
//
// TODO(interim): every relocation is refused (-EINVAL).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_core_apply(bpf_core_ctx*, const bpf_core_relo*, int, void*) { return -EINVAL; }

size_t bpf_core_essential_name_len(const char* name)
{
    size_t n = 0;
    while (name[n])
        n++;
    return n;
}

}  // namespace orvek
