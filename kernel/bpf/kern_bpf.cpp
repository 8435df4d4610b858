// Kernel-side bpf(): syscall programs (type 31) and in-kernel callers
// issue commands through the dispatcher with a kernel attribute pointer;
// the direct run of a syscall program; the helpers only syscall programs
// get (166 bpf_sys_bpf, 168 bpf_sys_close, 179 bpf_kallsyms_lookup_name);
// the syscall type's verifier operations; the helper table of tracing
// programs.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/kallsyms.h>
#include <orvek/string.h>

namespace orvek {

bool syscall_prog_is_valid_access(int off, int size, bpf_access_type, const bpf_prog*, bpf_insn_access_aux*)
{
    return u32(off) <= 65534 && size > 0 && off % size == 0;
}

const bpf_func_proto* syscall_prog_func_proto(u32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_FUNC_sys_bpf:
        // Issuing commands needs the loader to be allowed to observe.
        return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN) ? &bpf_sys_bpf_proto : nullptr;
    case BPF_FUNC_btf_find_by_name_kind:
        return &bpf_btf_find_by_name_kind_proto;
    case BPF_FUNC_sys_close:
        return &bpf_sys_close_proto;
    case BPF_FUNC_kallsyms_lookup_name:
        return &bpf_kallsyms_lookup_name_proto;
    default:
        return tracing_prog_func_proto(func_id, prog);
    }
}

const bpf_func_proto* tracing_prog_func_proto(u32 func_id, const bpf_prog*) { return bpf_base_func_proto(func_id); }

const bpf_verifier_ops bpf_syscall_verifier_ops = {
    .get_func_proto = syscall_prog_func_proto,
    .is_valid_access = syscall_prog_is_valid_access,
};

const bpf_prog_ops bpf_syscall_prog_ops = {
    .test_run = bpf_prog_test_run_syscall,
};

namespace {

// The commands the kernel road allows.
bool kern_cmd_allowed(int cmd)
{
    switch (cmd) {
    case BPF_MAP_CREATE:
    case BPF_MAP_UPDATE_ELEM:
    case BPF_MAP_DELETE_ELEM:
    case BPF_PROG_LOAD:
    case BPF_MAP_GET_FD_BY_ID:
    case BPF_RAW_TRACEPOINT_OPEN:
    case BPF_BTF_LOAD:
    case BPF_MAP_FREEZE:
    case BPF_LINK_CREATE:
        return true;
    default:
        return false;
    }
}

int kern_bpf(int cmd, union bpf_attr* attr, u32 size)
{
    if (!kern_cmd_allowed(cmd))
        return -EINVAL;
    return __sys_bpf(cmd, KERNEL_BPFPTR(attr), size);
}

// A syscall program run directly: its context is kernel memory.
int kern_test_run(union bpf_attr* attr)
{
    auto& t = attr->test;
    if (t.data_in || t.data_out || t.ctx_out || t.duration || t.repeat || t.flags)
        return -EINVAL;
    bpf_prog* prog = bpf_prog_get_type_dev(t.prog_fd, BPF_PROG_TYPE_SYSCALL, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    if (t.ctx_size_in < prog->aux->max_ctx_offset || t.ctx_size_in > 65535) {
        bpf_prog_put(prog);
        return -EINVAL;
    }
    bpf_tramp_run_ctx run_ctx = {};
    u64 start = __bpf_prog_enter_sleepable_recur(prog, &run_ctx);
    if (!start) {
        // Recursion: the program is already running here.
        __bpf_prog_exit_sleepable_recur(prog, 0, &run_ctx);
        bpf_prog_put(prog);
        return -EBUSY;
    }
    // The exit below times the run with the scheduler clock and counts it;
    // the program runs bare, so that the run is counted once.
    t.retval = prog->bpf_func(u64_to_bpfptr_addr(t.ctx_in), prog->insnsi);
    __bpf_prog_exit_sleepable_recur(prog, start, &run_ctx);
    bpf_prog_put(prog);
    return 0;
}

}  // namespace

int kern_sys_bpf(int cmd, union bpf_attr* attr, unsigned int size)
{
    if (cmd == BPF_PROG_TEST_RUN)
        return kern_test_run(attr);
    return kern_bpf(cmd, attr, size);
}

u64 bpf_sys_bpf(u64 cmd, u64 attr, u64 attr_size, u64, u64)
{
    return u64(s64(kern_bpf(int(cmd), static_cast<union bpf_attr*>(u64_to_bpfptr_addr(attr)), u32(attr_size))));
}

u64 bpf_sys_close(u64 fd, u64, u64, u64, u64) { return u64(s64(close_fd(unsigned(fd)))); }

u64 bpf_kallsyms_lookup_name(u64 name, u64 name_sz, u64 flags, u64 res, u64)
{
    auto* out = static_cast<u64*>(u64_to_bpfptr_addr(res));
    auto* text = static_cast<const char*>(u64_to_bpfptr_addr(name));
    *out = 0;
    if (flags)
        return u64(-EINVAL);
    if (name_sz <= 1 || text[name_sz - 1])
        return u64(-EINVAL);
    if (!kallsyms_show_value(current_cred()))
        return u64(-EPERM);
    *out = kallsyms_lookup_name(text);
    return *out ? 0 : u64(-ENOENT);
}

const bpf_func_proto bpf_sys_bpf_proto = {
    .func = bpf_sys_bpf,
    .might_sleep = true,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE},
};

const bpf_func_proto bpf_sys_close_proto = {
    .func = bpf_sys_close,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_ANY},
};

const bpf_func_proto bpf_kallsyms_lookup_name_proto = {
    .func = bpf_kallsyms_lookup_name,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM, ARGK_MEM_SIZE_OR_ZERO, ARGK_ANY,
                 ARGK_MEM | KIND_UNINIT | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE},
    .arg_size = {0, 0, 0, sizeof(u64)},
};

EXPORT_SYMBOL(kern_sys_bpf);

}  // namespace orvek
