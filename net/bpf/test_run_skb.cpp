// Test runs of socket-buffer programs: the packet, the __sk_buff context
// in and out, and the dummy socket of protocol "bpf_dummy".
//
// TODO(interim): refused (-ENOTSUPP).
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_prog_test_run_skb(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
