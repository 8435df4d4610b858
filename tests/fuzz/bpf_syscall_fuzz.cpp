// The bpf() system call on fuzzed commands, sizes and records: the first
// 512 bytes of the input are a program area in user memory, the rest
// records of a command byte, a size byte (one of the sizes the commands
// check against, or past the record) and that many attribute bytes. A
// load's instructions come from the program area. No call may crash or
// leak, and once everything the sequence opened is closed no program, map
// or link is left in the id spaces. Descriptor 64 is a process descriptor
// of the running task, for task storage keys.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/cpumask.h>
#include <orvek/fcntl.h>
#include <orvek/host/platform.h>
#include <orvek/pid.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 4 * 4096;
// The program area lies past the attribute record and the 4097 bytes a
// record may be read as, which are rewritten before every call.
constexpr unsigned long PROG_AT = UBASE + 8192;
constexpr unsigned long ATTR_AT = UBASE;
constexpr unsigned long NR_BPF = 361;
constexpr unsigned long NR_CLOSE_RANGE = 436;
constexpr unsigned long NR_CLOSE = 6;
constexpr unsigned long NR_FCNTL = 55;
constexpr u64 MAP_BUDGET = 24u << 20;
constexpr unsigned PIDFD_AT = 64;
constexpr u32 SIZES[] = {0, 4, 8, 12, 16, 20, 32, 48, 64, 120, 144, 200, 4097, 144, 144, 144};

unsigned long page_dir;

struct fuzz_input {
    const u8* data;
    size_t size;
};

void setup(void*)
{
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    // Programs run in the interpreter.
    bpf_jit_enable = 0;
    // Sleepable programs, and objects of the BPF object allocator, are
    // freed after tasks-trace grace periods, which need the tick.
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    // The task's own descriptors below 3 stay; the sequence's go at the end.
    bool had_low[3];
    for (int fd = 0; fd < 3; ++fd)
        had_low[fd] = host_syscall(NR_FCNTL, unsigned(fd), F_GETFD) >= 0;
    // A process descriptor of this task at a fixed number, the key of
    // task storage maps; the sequence's own descriptors still start at the
    // lowest free number.
    long pidfd = ksys_pidfd_open(current->tgid, 0);
    if (pidfd >= 0) {
        host_syscall(NR_FCNTL, unsigned(pidfd), F_DUPFD, PIDFD_AT);
        host_syscall(NR_CLOSE, unsigned(pidfd));
    }
    u8 prog[512] = {};
    size_t n = in->size < sizeof(prog) ? in->size : sizeof(prog);
    if (n)
        std::memcpy(prog, in->data, n);
    if (copy_to_user(reinterpret_cast<void __user*>(PROG_AT), prog, sizeof(prog)))
        std::abort();
    size_t at = n;
    u64 map_bytes = 0;
    while (at + 2 <= in->size) {
        u8 cmd = in->data[at] % 40;
        u32 size = SIZES[in->data[at + 1] & 15];
        at += 2;
        bpf_attr attr;
        std::memset(&attr, 0, sizeof(attr));
        size_t take = size < sizeof(attr) ? size : sizeof(attr);
        if (take > in->size - at)
            take = in->size - at;
        if (take)
            std::memcpy(&attr, in->data + at, take);
        at += take;
        if (cmd == BPF_MAP_CREATE) {
            // Maps sized near the board's memory leave the next allocation
            // to the out-of-memory killer, which, with no process to kill
            // on the fuzzed board, stops it: past a budget for the whole
            // sequence (a generous estimate of each map's records, per
            // processor) a creation is left out.
            const auto& mc = attr.map_create;
            u64 records = (u64(mc.key_size) + mc.value_size + 64) * (mc.max_entries ? mc.max_entries : 1);
            map_bytes += records * NR_CPUS;
            if (map_bytes > MAP_BUDGET)
                continue;
        }
        if (cmd == BPF_PROG_LOAD) {
            attr.prog_load.insns = PROG_AT;
            attr.prog_load.insn_cnt %= 65;
        }
        u8 zeros[4097 - sizeof(attr)] = {};
        if (copy_to_user(reinterpret_cast<void __user*>(ATTR_AT), &attr, sizeof(attr)) ||
            copy_to_user(reinterpret_cast<void __user*>(ATTR_AT + sizeof(attr)), zeros, sizeof(zeros)))
            std::abort();
        host_syscall(NR_BPF, cmd, ATTR_AT, size, 0, 0);
    }
    host_syscall(NR_CLOSE_RANGE, 3, ~0u, 0);
    for (int fd = 0; fd < 3; ++fd)
        if (!had_low[fd])
            host_syscall(NR_CLOSE, unsigned(fd));
    for (int round = 0; round < 3; round++) {
        task_work_run();
        fuzz::settle();
        // Then the frees behind tasks-trace grace periods, and the map
        // and allocator releases that waited for them.
        rcu_barrier_tasks_trace();
        flush_workqueue(system_unbound_wq);
        flush_workqueue(system_wq);
        flush_workqueue(system_percpu_wq);
    }
    u32 id = 0;
    if (bpf_prog_get_curr_or_next(&id)) {
        std::fprintf(stderr, "bpf_syscall: program %u left\n", id);
        std::abort();
    }
    id = 0;
    if (bpf_map* m = bpf_map_get_curr_or_next(&id)) {
        std::fprintf(stderr, "bpf_syscall: map %u left (%p)\n", id, static_cast<void*>(m));
        std::abort();
    }
    id = 0;
    if (bpf_link_get_curr_or_next(&id)) {
        std::fprintf(stderr, "bpf_syscall: link %u left\n", id);
        std::abort();
    }
    current->thread.page_dir = saved_dir;
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: the system-call table, the sysctls and the BPF
    // file system are the board's.
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
