// The verifier's print, caught for the tests.
#include <cstdarg>
#include <cstdio>

#include "verifier_env.h"

namespace bounds_test {

// Replaces the verifier's branch push and its message printer at link time, keeping pushed states
// and text in function-local statics that test_env clears on construction.
std::string& verifier_log()
{
    static std::string log;
    return log;
}

std::vector<std::unique_ptr<pushed_branch>>& pushed_branches()
{
    static std::vector<std::unique_ptr<pushed_branch>> branches;
    return branches;
}

bool fail_push;

}  // namespace bounds_test

extern "C" orvek::bpf_verifier_state* __wrap__ZN5orvek10push_stackEPNS_16bpf_verifier_envEiib(
    orvek::bpf_verifier_env* env, int insn_idx, int prev_insn_idx, bool speculative)
{
    // Lets a test take the verifier's path for a failed push.
    if (bounds_test::fail_push)
        return nullptr;
    auto b = std::make_unique<bounds_test::pushed_branch>();
    orvek::bpf_verifier_state* cur = env->cur_state;
    b->st = *cur;
    b->st.jmp_history = nullptr;
    b->st.jmp_history_cnt = 0;
    b->frame = *cur->frame[cur->curframe];
    // The slots are copied as well, since the struct copy still points at the live frame's stack.
    b->stack.assign(b->frame.stack, b->frame.stack + b->frame.allocated_stack / orvek::BPF_REG_SIZE);
    b->frame.stack = b->stack.data();
    // Only the current frame is kept, renumbered as frame 0; pointers to live frames must not
    // remain.
    for (auto& f : b->st.frame)
        f = nullptr;
    b->st.curframe = 0;
    b->st.frame[0] = &b->frame;
    b->st.speculative = speculative;
    b->insn_idx = insn_idx;
    b->prev_insn_idx = prev_insn_idx;
    b->speculative = speculative;
    // Taken before the move empties b; the heap object itself stays put.
    orvek::bpf_verifier_state* st = &b->st;
    bounds_test::pushed_branches().push_back(std::move(b));
    return st;
}

extern "C" void __wrap__ZN5orvek7verboseEPvPKcz(void*, const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    bounds_test::verifier_log() += buf;
}
