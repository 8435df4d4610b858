// The test struct_ops descriptor ("bpf_dummy_ops") and its test run, which
// checks its arguments and stops for want of a trampoline.
//
// TODO(interim): the descriptor is empty and the test run refuses
// (-ENOTSUPP).
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_struct_ops bpf_bpf_dummy_ops = {};

int bpf_struct_ops_test_run(bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
