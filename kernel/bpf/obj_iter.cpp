// The map, map-element, program and link iterator targets ("bpf_map",
// "bpf_map_elem", "bpf_prog", "bpf_link") and the map-iterator
// descriptions that map-element targets share.
//
// TODO(interim): the targets are not registered; attaching a map refuses
// (-EINVAL).
#include <orvek/bpf.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_iter_attach_map(bpf_prog*, union bpf_iter_link_info*, bpf_iter_aux_info*) { return -EINVAL; }

void bpf_iter_detach_map(bpf_iter_aux_info*) {}

void bpf_iter_map_show_fdinfo(const bpf_iter_aux_info*, seq_file*) {}

int bpf_iter_map_fill_link_info(const bpf_iter_aux_info*, bpf_link_info*) { return 0; }

}  // namespace orvek
