// BPF_PROG_TEST_RUN: the runners of the program types (the test-run slot
// of their program operations) and the functions that only test programs
// attach to or call.
#pragma once

#include <orvek/bpf.h>
#include <orvek/refcount.h>

namespace orvek {

// The objects the test kernel functions hand out and take back.
struct prog_test_member1 {
    int a;
};
struct prog_test_member {
    prog_test_member1 m;
    int c;
};
struct prog_test_ref_kfunc {
    int a;
    int b;
    prog_test_member memb;
    prog_test_ref_kfunc* next;
    refcount_t cnt;
};

ORVEK_C_BEGIN
int bpf_prog_test_run_skb(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_prog_test_run_xdp(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_prog_test_run_flow_dissector(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_prog_test_run_sk_lookup(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_prog_test_run_syscall(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_prog_test_run_nf(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
int bpf_struct_ops_test_run(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);

// Test targets.
int bpf_fentry_test1(int a);
u64 bpf_fentry_test9(u32* a);
int bpf_modify_return_test(int a, int* b);
int bpf_modify_return_test2(int a, int* b, short c, int d, void* e, char f, int g);
// Drops one reference; the last one going is reported as a leak, nothing
// is freed.
void bpf_kfunc_call_test_release(prog_test_ref_kfunc* p);
void bpf_kfunc_call_memb_release(prog_test_member* p);
// Start-up registration of the test kernel-function sets.
int bpf_prog_test_run_init();
ORVEK_C_END

}  // namespace orvek
