// Test runs of flow-dissector, socket-lookup, syscall and netfilter
// programs.
//
// TODO(interim): refused (-ENOTSUPP).
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_prog_test_run_flow_dissector(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

int bpf_prog_test_run_sk_lookup(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

int bpf_prog_test_run_syscall(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

int bpf_prog_test_run_nf(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
