// Observation of interpreter runs, in builds that compile it into the
// interpreter (the fuzz build defines ORVEK_BPF_ACCESS_HOOK for it). While
// bpf_interp_hooks is set, a run reports each frame it enters and leaves,
// each load, store and atomic access before it is made, and each helper
// call before and after it. Unset (the default) a run reports nothing.
#pragma once

#include <orvek/bpf.h>

namespace orvek {

struct bpf_interp_hooks_ops {
    // A frame starts at insn with its frame pointer fp (R10); leave ends
    // the innermost one.
    void (*enter)(const bpf_insn* insn, uintptr_t fp);
    void (*leave)(const bpf_insn* insn);
    // insn reads (write false) or writes size bytes at addr.
    void (*access)(const bpf_insn* insn, uintptr_t addr, u32 size, bool write);
    // A helper call at insn to fn, with the registers R0 to R10; ret is
    // called after it with R0 set.
    void (*call)(const bpf_insn* insn, uintptr_t fn, const u64* regs);
    void (*ret)(const bpf_insn* insn, uintptr_t fn, const u64* regs);
};

extern const bpf_interp_hooks_ops* bpf_interp_hooks;

}  // namespace orvek
