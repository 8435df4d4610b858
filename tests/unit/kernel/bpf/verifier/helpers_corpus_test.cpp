// Programs compiled by clang calling helpers: syscall programs of the
// generic set (progs/helpers.c), and a socket filter, a traffic-control
// and an XDP program of their types' own sets (progs/net_helpers.c), each
// walked with its type's helper table, as root and with CAP_BPF alone (the
// socket filter also with no capability):
// each is accepted, every call it makes names a helper of that table, and
// after the call fix-ups every helper call is aimed at that helper's
// function.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "../bpf_support.h"
#include "btf_tables.h"
#include "pass_env.h"

// Both corpora, each in a namespace of its own.
namespace sys_corpus {
#include "bpf_verifier_helpers.h"
}
namespace net_corpus {
#include "bpf_verifier_net_helpers.h"
#include "verifier_internal.h"
}

namespace {

using namespace pass_test;

// One corpus: its programs and the compiler's BTF.
struct corpus_view {
    const sys_corpus::corpus::program* progs;
    size_t nr_progs;
    const unsigned* types;
    unsigned stride;
    const unsigned* words;
    unsigned nr_types;
    const unsigned char* strings;
    unsigned strings_len;
};

#define CORPUS_VIEW(ns)                                                                                         \
    corpus_view                                                                                                 \
    {                                                                                                           \
        reinterpret_cast<const sys_corpus::corpus::program*>(ns::corpus::programs),                           \
            sizeof(ns::corpus::programs) / sizeof(ns::corpus::programs[0]), &ns::corpus::btf_types[0][0],      \
            sizeof(ns::corpus::btf_types[0]) / sizeof(unsigned), ns::corpus::btf_type_words,                   \
            sizeof(ns::corpus::btf_type_words) / sizeof(unsigned), ns::corpus::btf_strings,                    \
            sizeof(ns::corpus::btf_strings)                                                                     \
    }

std::vector<bpf_insn> insns_of(const sys_corpus::corpus::program& p)
{
    std::vector<bpf_insn> v(p.len);
    std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
    return v;
}

// With the compiler's BTF, func info and line info, which a callback's
// subprogram needs.
struct corpus_env : pass_env {
    btf_table bt;
    bpf_attr attr{};
    corpus_env(const corpus_view& c, const sys_corpus::corpus::program& p, u32 type, bool capable)
        : pass_env(insns_of(p), capable)
    {
        bt.load(c.types, c.stride, c.words, c.nr_types, c.strings, c.strings_len);
        aux.btf = bt.done();
        attr.prog_load.func_info = u64(reinterpret_cast<orvek::uintptr_t>(p.funcs));
        attr.prog_load.func_info_rec_size = 8;
        attr.prog_load.func_info_cnt = p.nr_funcs;
        attr.prog_load.line_info = u64(reinterpret_cast<orvek::uintptr_t>(p.lines));
        attr.prog_load.line_info_rec_size = 16;
        attr.prog_load.line_info_cnt = p.nr_lines;
        env.prog->type = type;
        env.prog->aux->sleepable = type == BPF_PROG_TYPE_SYSCALL;
        env.ops = bpf_prog_type_verifier_ops(type);
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~corpus_env()
    {
        kfree(env.explored_states);
        kvfree(aux.func_info);
        kfree(aux.func_info_aux);
        kvfree(aux.linfo);
    }
    int run()
    {
        int err = cfg();
        if (!err)
            err = check_btf_func(&env, &attr, KERNEL_BPFPTR(&attr));
        if (!err)
            err = check_btf_line(&env, &attr, KERNEL_BPFPTR(&attr));
        if (err)
            return err;
        verifier_log().clear();
        return do_check_main(&env);
    }
};

// The type a packet program's name starts with.
u32 type_of(const char* name)
{
    if (!std::strncmp(name, "socket_", 7))
        return BPF_PROG_TYPE_SOCKET_FILTER;
    if (!std::strncmp(name, "tc_", 3))
        return BPF_PROG_TYPE_SCHED_CLS;
    if (!std::strncmp(name, "xdp_", 4))
        return BPF_PROG_TYPE_XDP;
    ADD_FAILURE() << "no type for " << name;
    return BPF_PROG_TYPE_SYSCALL;
}

// Walks one program with the capabilities held, then fixes its calls up.
void check_program(const corpus_view& cv, const sys_corpus::corpus::program& p, u32 type, bool capable)
{
    corpus_env t(cv, p, type, capable);
    ASSERT_NE(t.env.ops, nullptr);
    EXPECT_EQ(t.run(), 0) << p.name << "\n" << verifier_log();
    std::vector<const bpf_func_proto*> calls;
    for (u32 i = 0; i < t.env.prog->len; i++) {
        const bpf_insn* in = &t.env.prog->insnsi[i];
        if (!bpf_helper_call(in))
            continue;
        const bpf_func_proto* fn = t.env.ops->get_func_proto(u32(in->imm), t.env.prog);
        EXPECT_NE(fn, nullptr) << p.name << " " << i;
        if (fn)
            calls.push_back(fn);
    }
    EXPECT_GE(calls.size(), 1u) << p.name;
    // None of these helpers is replaced: the calls stay in their order
    // (guards may come between them) and get the distance to the helper's
    // function.
    ASSERT_EQ(do_misc_fixups(&t.env), 0) << p.name << "\n" << verifier_log();
    size_t n = 0;
    for (u32 i = 0; i < t.env.prog->len; i++) {
        const bpf_insn* in = &t.env.prog->insnsi[i];
        if (!bpf_helper_call(in))
            continue;
        ASSERT_LT(n, calls.size()) << p.name << " " << i;
        EXPECT_EQ(in->imm, s32(reinterpret_cast<std::uintptr_t>(calls[n]->func) -
                               reinterpret_cast<std::uintptr_t>(&__bpf_call_base)))
            << p.name << " " << i;
        n++;
    }
    EXPECT_EQ(n, calls.size()) << p.name;
}

void check_corpus(const corpus_view& cv, bool packet)
{
    for (auto caps : {std::initializer_list<int>{CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON},
                      std::initializer_list<int>{CAP_BPF}}) {
        bpf_test::with_caps c(caps);
        for (size_t k = 0; k < cv.nr_progs; k++)
            check_program(cv, cv.progs[k], packet ? type_of(cv.progs[k].name) : u32(BPF_PROG_TYPE_SYSCALL), true);
    }
}

TEST(HelperCorpus, SyscallProgramsAccepted)
{
    corpus_view cv = CORPUS_VIEW(sys_corpus);
    ASSERT_EQ(cv.nr_progs, 5u);
    check_corpus(cv, false);
}

TEST(HelperCorpus, PacketProgramsAccepted)
{
    corpus_view cv = CORPUS_VIEW(net_corpus);
    ASSERT_EQ(cv.nr_progs, 3u);
    check_corpus(cv, true);
    // A socket filter loads without any capability too.
    bpf_test::with_caps none({});
    for (size_t k = 0; k < cv.nr_progs; k++)
        if (type_of(cv.progs[k].name) == BPF_PROG_TYPE_SOCKET_FILTER)
            check_program(cv, cv.progs[k], BPF_PROG_TYPE_SOCKET_FILTER, false);
}

}  // namespace
