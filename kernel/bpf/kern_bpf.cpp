// Kernel-side bpf(): syscall programs (type 31) and in-kernel callers
// issue commands through the dispatcher with a kernel attribute pointer;
// the direct run of a syscall program; the helpers only syscall programs
// get (166 bpf_sys_bpf, 168 bpf_sys_close, 179 bpf_kallsyms_lookup_name);
// the syscall type's verifier operations; the helper table of tracing
// programs.
//
// TODO(interim): commands from the kernel road fail with -EINVAL and the
// syscall type offers the generic helpers only.
#include <orvek/bpf_protos.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

bool syscall_prog_is_valid_access(int off, int size, bpf_access_type, const bpf_prog*, bpf_insn_access_aux*)
{
    return u32(off) <= 65534 && size > 0 && off % size == 0;
}

const bpf_func_proto* syscall_prog_func_proto(u32 func_id, const bpf_prog* prog)
{
    return tracing_prog_func_proto(func_id, prog);
}

const bpf_func_proto* tracing_prog_func_proto(u32 func_id, const bpf_prog*) { return bpf_base_func_proto(func_id); }

const bpf_verifier_ops bpf_syscall_verifier_ops = {
    .get_func_proto = syscall_prog_func_proto,
    .is_valid_access = syscall_prog_is_valid_access,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
    .btf_struct_access = nullptr,
};

const bpf_prog_ops bpf_syscall_prog_ops = {
    .test_run = bpf_prog_test_run_syscall,
};

int kern_sys_bpf(int, union bpf_attr*, unsigned int) { return -EINVAL; }

u64 bpf_sys_bpf(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_sys_close(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_kallsyms_lookup_name(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

const bpf_func_proto bpf_sys_bpf_proto = {};
const bpf_func_proto bpf_sys_close_proto = {};
const bpf_func_proto bpf_kallsyms_lookup_name_proto = {};

}  // namespace orvek
