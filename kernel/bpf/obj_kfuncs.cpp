// Allocated objects, lists, trees and the other generic kfuncs: objects
// from the global allocator with their special fields, references,
// lists and red-black trees of objects with their owners, task references,
// casts, RCU sections, and the release of lists and trees held in values.
//
// TODO(interim): the object kfuncs are not built, so no object is
// allocated from the global allocator and there is nothing to drop or free.
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

namespace orvek {

void __bpf_obj_drop_impl(void*, const btf_record*, bool) {}

void bpf_list_head_free(const btf_field*, void*, void*) {}

void bpf_rb_root_free(const btf_field*, void*, void*) {}

}  // namespace orvek
