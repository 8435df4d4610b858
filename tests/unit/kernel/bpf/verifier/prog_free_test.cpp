// What the func and line info checks leave with a program (its BTF object,
// func-info records and their extras, line info) goes with the program:
// when its last descriptor closes, and when the check after them refuses it.
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>

#include "../bpf_support.h"
#include "btf_tables.h"
#include "lib/workqueue_boot.h"
#include "pass_env.h"

namespace prog_free_test {

namespace {

using namespace pass_test;

constexpr int BTF_FD = 91;

struct InfoLoad {
    btf_table bt;
    unsigned main_id, g_id, file, text;

    InfoLoad()
    {
        unsigned int_id = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned proto = bt.add(BTF_KIND_FUNC_PROTO, "", 0, int_id);
        main_id = bt.add(BTF_KIND_FUNC, "main", 1, proto);
        g_id = bt.add(BTF_KIND_FUNC, "g", 0, proto);
        file = bt.str("prog.c");
        text = bt.str("return 0;");
        bt.done();
        btf_table_fd(BTF_FD, &bt);
    }
    ~InfoLoad() { btf_table_fd(-1, nullptr); }

    // Loads main (0..1) calling g (2..): func info for both, a line each.
    long load(std::vector<bpf_insn> p)
    {
        constexpr unsigned long INSNS = bpf_test::UBASE + 0x3000, FUNCS = bpf_test::UBASE + 0x2000,
                                LINES = bpf_test::UBASE + 0x2800;
        bpf_func_info funcs[] = {{0, main_id}, {2, g_id}};
        bpf_line_info lines[] = {{0, file, text, 1u << 10}, {2, file, text, 2u << 10}};
        bpf_test::put_bytes(INSNS, p.data(), p.size() * sizeof(bpf_insn));
        bpf_test::put_bytes(FUNCS, funcs, sizeof(funcs));
        bpf_test::put_bytes(LINES, lines, sizeof(lines));
        bpf_attr attr{};
        attr.prog_load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
        attr.prog_load.insns = INSNS;
        attr.prog_load.insn_cnt = u32(p.size());
        attr.prog_load.prog_btf_fd = BTF_FD;
        attr.prog_load.func_info = FUNCS;
        attr.prog_load.func_info_rec_size = sizeof(bpf_func_info);
        attr.prog_load.func_info_cnt = 2;
        attr.prog_load.line_info = LINES;
        attr.prog_load.line_info_rec_size = sizeof(bpf_line_info);
        attr.prog_load.line_info_cnt = 2;
        int saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        long fd = bpf_test::bpf(BPF_PROG_LOAD, attr);
        bpf_jit_enable = saved_jit;
        return fd;
    }
    static void settle()
    {
        for (int i = 0; i < 2; i++) {
            rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
};

TEST(ProgramFree, ReleasesTheBtfInfo)
{
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        bool loads;
    } rows[] = {
        {"loaded, then closed", {call_sub(1), exit_insn(), mov64(0, 0), exit_insn()}, true},
        // An unknown ALU operation: refused by the opcode check, which runs
        // after the func and line info were taken.
        {"refused after the info checks",
         {call_sub(1), exit_insn(), mov64(0, 0), insn(BPF_ALU64 | 0xf0 | BPF_K, 0), exit_insn()},
         false},
    };
    for (const auto& w : rows) {
        InfoLoad t;
        int before = btf_puts(&t.bt.obj);
        long fd = t.load(w.prog);
        if (w.loads) {
            ASSERT_GE(fd, 0) << w.name;
            EXPECT_EQ(btf_puts(&t.bt.obj), before) << w.name << ": the program holds its BTF";
            bpf_prog* prog = bpf_prog_get(u32(fd));
            ASSERT_FALSE(IS_ERR(prog)) << w.name;
            EXPECT_EQ(prog->aux->btf, &t.bt.obj) << w.name;
            EXPECT_EQ(prog->aux->func_info_cnt, 2u) << w.name;
            EXPECT_NE(prog->aux->func_info_aux, nullptr) << w.name;
            EXPECT_EQ(prog->aux->nr_linfo, 2u) << w.name;
            bpf_prog_put(prog);
            host_syscall(6, unsigned(fd));  // close
        } else {
            EXPECT_EQ(fd, -EINVAL) << w.name;
        }
        InfoLoad::settle();
        EXPECT_EQ(btf_puts(&t.bt.obj), before + 1) << w.name << ": one drop of the program's BTF";
    }
}

}  // namespace
}  // namespace prog_free_test
