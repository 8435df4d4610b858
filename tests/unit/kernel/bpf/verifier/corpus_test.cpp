// Programs compiled by clang (progs/corpus.c) through the checks before
// the walk: subprogram discovery, jump ranges and the control-flow check
// with and without CAP_BPF, then the compiler's own func-info and line-info
// records against the compiler's BTF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <orvek/errno.h>

#include "btf_tables.h"
#include "pass_env.h"

namespace corpus_test {

// The generated programs, in this file's namespace.
#include "bpf_verifier_corpus.h"
#include "verifier_internal.h"

namespace {

using namespace pass_test;

// Feeds compiler-built programs to the checks before the walk and holds the compiler's func-info
// and line-info records against the subprogram table those checks build. A test picks a program by
// name, and corpus_env copies its instructions and points a load request at its records. Discovery
// has to run before check_btf_func and check_btf_line, because both are matched to the subprograms
// it found.
std::vector<bpf_insn> insns_of(const corpus::program& p)
{
    std::vector<bpf_insn> v(p.len);
    std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
    return v;
}

// An unknown name fails the test but still returns the first program, so the caller has a valid
// reference to go on with.
const corpus::program& prog(const char* name)
{
    for (const auto& p : corpus::programs)
        if (!std::strcmp(p.name, name))
            return p;
    ADD_FAILURE() << "no program " << name;
    return corpus::programs[0];
}

// Keeps the BTF table beside the environment whose aux.btf refers to it, so the type data is there
// for as long as the test uses the environment.
struct corpus_env : pass_env {
    btf_table bt;
    bpf_attr attr{};
    explicit corpus_env(const corpus::program& p, bool capable = true) : pass_env(insns_of(p), capable)
    {
        bt.load(&corpus::btf_types[0][0], sizeof(corpus::btf_types[0]) / sizeof(unsigned), corpus::btf_type_words,
                sizeof(corpus::btf_type_words) / sizeof(unsigned), corpus::btf_strings, sizeof(corpus::btf_strings));
        aux.btf = bt.done();
        // The request carries addresses as plain 64-bit numbers, and the tests pass it with
        // KERNEL_BPFPTR so that they are read as kernel memory, not user memory. The record sizes
        // are those of bpf_func_info, two 32-bit fields, and bpf_line_info, four.
        attr.prog_load.func_info = u64(reinterpret_cast<orvek::uintptr_t>(p.funcs));
        attr.prog_load.func_info_rec_size = 8;
        attr.prog_load.func_info_cnt = p.nr_funcs;
        attr.prog_load.line_info = u64(reinterpret_cast<orvek::uintptr_t>(p.lines));
        attr.prog_load.line_info_rec_size = 16;
        attr.prog_load.line_info_cnt = p.nr_lines;
    }
    // The BTF checks leave these arrays in aux. A test that stops before them, or never calls
    // them, has null pointers here, which both free functions accept.
    ~corpus_env()
    {
        kvfree(aux.func_info);
        kfree(aux.func_info_aux);
        kvfree(aux.linfo);
    }
};

TEST(Corpus, AcceptedWithCapBpf)
{
    struct row {
        const char* name;
        u32 subprogs;
    } rows[] = {{"subprogs", 3}, {"callback", 2}, {"loop", 1}};
    for (const auto& w : rows) {
        const auto& p = prog(w.name);
        corpus_env t(p);
        ASSERT_EQ(t.cfg(), 0) << w.name << ": " << verifier_log();
        EXPECT_EQ(t.env.subprog_cnt, w.subprogs) << w.name;
        EXPECT_EQ(verifier_log(), "") << w.name;

        // The compiler's records match the subprograms the checks found.
        ASSERT_EQ(check_btf_func(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), 0) << w.name << ": " << verifier_log();
        ASSERT_EQ(check_btf_line(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), 0) << w.name << ": " << verifier_log();
        // One func-info record per subprogram, in the same order, which lets the loop below
        // compare the two by index.
        ASSERT_EQ(t.aux.func_info_cnt, w.subprogs);
        for (u32 i = 0; i < w.subprogs; i++) {
            EXPECT_EQ(t.aux.func_info[i].insn_off, t.env.subprog_info[i].start) << w.name << " " << i;
            // linfo_idx picks the subprogram's first line record, which must sit exactly on its
            // first instruction.
            EXPECT_EQ(t.aux.linfo[t.env.subprog_info[i].linfo_idx].insn_off, t.env.subprog_info[i].start);
        }
        // The adjustment takes the offsets from the subprogram table again. No instruction has
        // moved, so they must come out unchanged.
        adjust_btf_func(&t.env);
        for (u32 i = 0; i < w.subprogs; i++)
            EXPECT_EQ(t.aux.func_info[i].insn_off, t.env.subprog_info[i].start) << w.name << " " << i;
    }
}

TEST(Corpus, GlobalAndStaticLinkage)
{
    const auto& p = prog("subprogs");
    corpus_env t(p);
    ASSERT_EQ(t.cfg(), 0);
    ASSERT_EQ(check_btf_func(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), 0) << verifier_log();
    // subprogs and global_add are global, scale is static.
    std::vector<std::string> names;
    std::vector<u16> linkage;
    // The record's type id leads to the function's BTF type and its name, while the linkage comes
    // from func_info_aux at the same index: 1 for global, 0 for static.
    for (u32 i = 0; i < t.aux.func_info_cnt; i++) {
        const btf_type* ft = btf_type_by_id(t.aux.btf, t.aux.func_info[i].type_id);
        names.push_back(btf_name_by_offset(t.aux.btf, ft->name_off));
        linkage.push_back(t.aux.func_info_aux[i].linkage);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"subprogs", "scale", "global_add"}));
    EXPECT_EQ(linkage, (std::vector<u16>{1, 0, 1}));
}

TEST(Corpus, WithoutCapBpf)
{
    struct row {
        const char* name;
        int err;
        std::string log;
    } rows[] = {
        {"subprogs", -EPERM,
         "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
        {"callback", -EPERM,
         "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
        {"loop", -EINVAL, "back-edge from insn "},
    };
    // Only the start of the log is compared, because the instruction numbers after "back-edge from
    // insn " depend on the compiler. The loop program gets past the capability check on calls and
    // fails on its back edge instead.
    for (const auto& w : rows) {
        corpus_env t(prog(w.name), false);
        EXPECT_EQ(t.cfg(), w.err) << w.name;
        EXPECT_EQ(verifier_log().substr(0, w.log.size()), w.log) << w.name;
    }
}

// The passes are called one by one, not through cfg(), because the line records must be loaded
// between discovery and check_cfg for the refusal to quote source lines.
TEST(Corpus, LoopBackEdgeQuotesItsSourceLines)
{
    corpus_env t(prog("loop"), false);
    ASSERT_EQ(add_subprog_and_kfunc(&t.env), 0);
    ASSERT_EQ(check_subprogs(&t.env), 0);
    ASSERT_EQ(check_btf_line(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), 0) << verifier_log();
    // Cleared so that the searches below see only what check_cfg writes.
    verifier_log().clear();
    EXPECT_EQ(check_cfg(&t.env), -EINVAL);
    // "<t>: <source line>", "<w>: <source line>", then the refusal; the loop
    // body's lines are the compiler's.
    const std::string& log = verifier_log();
    EXPECT_NE(log.find("s += i * i;"), std::string::npos) << log;
    EXPECT_NE(log.find("back-edge from insn "), std::string::npos) << log;
}

}  // namespace
}  // namespace corpus_test
