// Test runs of XDP programs: the buffer with head room and fragments, the
// context, and live frames sent in batches through a page pool.
//
// TODO(interim): refused (-ENOTSUPP).
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_prog_test_run_xdp(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
