// Printing values by their BTF types: names, dry runs, safe copies and
// bit-fields, for the map printers of pinned map files.
//
// TODO(interim): nothing is printed (no type is known).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

void btf_type_seq_show(const btf*, u32, void*, seq_file*) {}

int btf_type_seq_show_flags(const btf*, u32, void*, seq_file*, u64) { return -EINVAL; }

}  // namespace orvek
