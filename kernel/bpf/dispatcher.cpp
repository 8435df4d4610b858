// The program dispatcher: a table of the programs of one attachment kind
// and an image that calls each by direct branch, falling back to the
// indirect call; the XDP dispatcher is "bpf_dispatcher_xdp".
//
// TODO(interim): the dispatcher keeps no table and builds no image; every
// program is called through the indirect call.
#include <orvek/bpf_jit.h>

namespace orvek {

unsigned int bpf_dispatcher_nop_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func)
{
    return bpf_func(ctx, insnsi);
}

constinit bpf_dispatcher bpf_dispatcher_xdp = {};

void bpf_dispatcher_change_prog(bpf_dispatcher*, bpf_prog*, bpf_prog*) {}

}  // namespace orvek
