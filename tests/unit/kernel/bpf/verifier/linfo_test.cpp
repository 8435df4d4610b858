// Func info, line info and CO-RE relocation records against the
// subprogram table and a small BTF object: their layouts, sizes and
// trailing bytes (with the size written back), the return-type rules of
// global functions, the source lines of the log and the final offsets.
#include <gtest/gtest.h>

#include <algorithm>

#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "btf_tables.h"
#include "pass_env.h"
#include "verifier_internal.h"

namespace linfo_test {

namespace {

using namespace pass_test;

// main (0..1) calls the subprogram at 2; "int main(void)", "int *f(void)"
// and "static int g(void)".
// An allocator of kernel memory for the test's record buffers.
template <class T> struct kernel_alloc {
    using value_type = T;
    kernel_alloc() = default;
    // Allocators of different element types convert freely, as std::vector may need when it
    // rebinds its allocator; there is no state to carry over.
    template <class U> kernel_alloc(const kernel_alloc<U>&) {}
    // A request for no elements still asks for one byte, so the size passed down is not zero.
    T* allocate(size_t n) { return static_cast<T*>(orvek::kvmalloc(n ? n * sizeof(T) : 1, orvek::GFP_KERNEL)); }
    void deallocate(T* p, size_t) { orvek::kvfree(p); }
    // With no state, any two allocators are equal, so memory obtained through one may be released
    // through another and vectors can hand over their buffers when moved.
    template <class U> bool operator==(const kernel_alloc<U>&) const { return true; }
};

// A pass_env with a BTF table, a load request and the record buffers the request points to. The
// fixture must stay alive while attr is in use, because attr holds plain addresses of fbuf and
// lbuf.
struct info_env : pass_env {
    btf_table bt;
    unsigned int_id, main_id, f_id, g_id, l_file, l_text, l_text2;
    bpf_attr attr{};

    // The call offset counts from the next instruction, so call_sub(1) at 0 reaches 0 + 1 + 1 = 2.
    // That gives two subprograms, starting at 0 and 2, in a program of four instructions.
    explicit info_env(std::vector<bpf_insn> p = {call_sub(1), exit_insn(), mov64(0, 0), exit_insn()})
        : pass_env(std::move(p))
    {
        // In the BTF encoding the low byte 0x20 is a width of 32 bits and bit 24 marks the integer
        // as signed.
        int_id = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned proto_int = bt.add(BTF_KIND_FUNC_PROTO, "", 0, int_id);
        unsigned ptr = bt.add(BTF_KIND_PTR, "", 0, int_id);
        // The return type of f is CONST, then PTR, then INT, so its prototype names a modifier and
        // not the pointer record itself.
        unsigned cptr = bt.add(BTF_KIND_CONST, "", 0, ptr);
        unsigned proto_ptr = bt.add(BTF_KIND_FUNC_PROTO, "", 0, cptr);
        // For a function type the third argument is the linkage, 1 for global and 0 for static.
        // The same numbers are expected back in func_info_aux.
        main_id = bt.add(BTF_KIND_FUNC, "main", 1, proto_int);
        f_id = bt.add(BTF_KIND_FUNC, "f", 1, proto_ptr);
        g_id = bt.add(BTF_KIND_FUNC, "g", 0, proto_int);
        l_file = bt.str("prog.c");
        // The leading spaces and tab belong to the test: the log is expected to show this line as
        // "int x = 1;".
        l_text = bt.str("  \tint x = 1;");
        l_text2 = bt.str("return x;");
        // The checks called directly take types and strings from aux.btf. Only the BtfInfo test
        // clears it, to have the object looked up by descriptor.
        aux.btf = bt.done();
        EXPECT_EQ(cfg(), 0);
    }
    // Lays the records rec_size bytes apart and runs the check on them. A larger rec_size leaves a
    // zero tail behind each record, a smaller one cuts the record short. With rec_size 12 the
    // second record starts at byte 12 and bytes 8 to 11 stay zero. A cnt of 0 means the real
    // number of records.
    int funcs(std::vector<bpf_func_info> recs, u32 rec_size = 8, u32 cnt = 0)
    {
        // The 16 spare bytes keep the buffer non-empty even when there are no records, so its
        // address is still a real one.
        fbuf.assign(recs.size() * rec_size + 16, 0);
        for (size_t i = 0; i < recs.size(); i++)
            std::memcpy(&fbuf[i * rec_size], &recs[i], std::min<size_t>(rec_size, sizeof(recs[i])));
        return funcs_raw(rec_size, cnt ? cnt : u32(recs.size()));
    }
    // Takes fbuf as it stands, for tests that set single bytes themselves.
    int funcs_raw(u32 rec_size, u32 cnt)
    {
        attr.prog_load.func_info = u64(reinterpret_cast<orvek::uintptr_t>(fbuf.data()));
        attr.prog_load.func_info_rec_size = rec_size;
        attr.prog_load.func_info_cnt = cnt;
        // The tests compare the whole log, so text from an earlier call must be gone.
        verifier_log().clear();
        // The request and the pointer to the caller's copy of it are the same object here, so a
        // record size written back can be read from attr.
        return check_btf_func(&env, &attr, KERNEL_BPFPTR(&attr));
    }
    // The counterpart of funcs for line records. A non-zero cnt announces a count the buffer does
    // not hold, which suits only requests that are refused before any record is read.
    int lines(std::vector<bpf_line_info> recs, u32 rec_size = 16, u32 cnt = 0)
    {
        lbuf.assign(recs.size() * rec_size + 16, 0);
        for (size_t i = 0; i < recs.size(); i++)
            std::memcpy(&lbuf[i * rec_size], &recs[i], std::min<size_t>(rec_size, sizeof(recs[i])));
        attr.prog_load.line_info = u64(reinterpret_cast<orvek::uintptr_t>(lbuf.data()));
        attr.prog_load.line_info_rec_size = rec_size;
        attr.prog_load.line_info_cnt = cnt ? cnt : u32(recs.size());
        verifier_log().clear();
        return check_btf_line(&env, &attr, KERNEL_BPFPTR(&attr));
    }
    bpf_line_info line(u32 off) { return {off, l_file, l_text, (5u << 10) | 3}; }
    // The records go to the check as a kernel caller's would: from kernel
    // memory, which its copies of kernel pointers are allowed to read.
    std::vector<unsigned char, kernel_alloc<unsigned char>> fbuf, lbuf;
    // The arrays an accepted check leaves in aux belong to the test and are released here, each by
    // the function for its kind of allocation.
    ~info_env()
    {
        kvfree(aux.func_info);
        kfree(aux.func_info_aux);
        kvfree(aux.linfo);
    }
};

// Each row departs in one respect from an acceptable request, which is {0, main} and {2, g} in
// 8-byte records. Of the record sizes, 4 is shorter than a record, 10 is not a multiple of 4 and
// 256 is too large.
TEST(FuncInfo, Refusals)
{
    struct row {
        const char* name;
        std::vector<bpf_func_info> recs;  // type ids: 1 main, 2 f, 3 g (resolved below)
        u32 rec_size, cnt;
        int err;
        const char* log;
    } rows[] = {
        {"one record for two functions", {{0, 1}}, 8, 0, -EINVAL,
         "number of funcs in func_info doesn't match number of subprogs\n"},
        {"three records", {{0, 1}, {2, 3}, {3, 3}}, 8, 0, -EINVAL,
         "number of funcs in func_info doesn't match number of subprogs\n"},
        {"record size 4", {{0, 1}, {2, 3}}, 4, 0, -EINVAL, "invalid func info rec size 4\n"},
        {"record size 10", {{0, 1}, {2, 3}}, 10, 0, -EINVAL, "invalid func info rec size 10\n"},
        {"record size 256", {{0, 1}, {2, 3}}, 256, 0, -EINVAL, "invalid func info rec size 256\n"},
        {"first record not at 0", {{1, 1}, {2, 3}}, 8, 0, -EINVAL, "nonzero insn_off 1 for the first func info record"},
        {"offsets not rising", {{0, 1}, {0, 3}}, 8, 0, -EINVAL,
         "same or smaller insn offset (0) than previous func info record (0)"},
        {"offset not a subprogram start", {{0, 1}, {1, 3}}, 8, 0, -EINVAL,
         "func_info BTF section doesn't match subprog layout in BPF program\n"},
        {"type of another kind", {{0, 0}, {2, 3}}, 8, 0, -EINVAL, "invalid type id 1 in func info"},
        {"type past the table", {{0, 1}, {2, 99}}, 8, 0, -EINVAL, "invalid type id 99 in func info"},
    };
    for (const auto& w : rows) {
        info_env t;
        auto recs = w.recs;
        // The rows are built before any table exists, so they hold indices that become real ids
        // here. Index 0 is the int, a type that is not a function; 99 is not an index and passes
        // through as an id past the eight types of the table.
        u32 ids[] = {t.int_id, t.main_id, t.f_id, t.g_id};
        for (auto& r : recs)
            r.type_id = r.type_id < 4 ? ids[r.type_id] : r.type_id;
        EXPECT_EQ(t.funcs(recs, w.rec_size, w.cnt), w.err) << w.name;
        // The id of the int is given out by the table, so the text with the placeholder 1 is
        // rebuilt with the real number before comparing.
        std::string want = w.log;
        if (want == "invalid type id 1 in func info")
            want = "invalid type id " + std::to_string(t.int_id) + " in func info";
        EXPECT_EQ(verifier_log(), want) << w.name;
        // A refused request must leave both pointers null, since the destructor frees whatever it
        // finds in them.
        EXPECT_EQ(t.aux.func_info, nullptr) << w.name;
        EXPECT_EQ(t.aux.func_info_aux, nullptr) << w.name;
    }
}

TEST(FuncInfo, AcceptedRecordsAndTrailingBytes)
{
    info_env t;
    // The records are 12 bytes long with a zero tail, which is accepted. The stored array has the
    // kernel's 8-byte layout again, so index 1 below is the record that began at byte 12.
    ASSERT_EQ(t.funcs({{0, t.main_id}, {2, t.g_id}}, 12), 0) << verifier_log();
    ASSERT_NE(t.aux.func_info, nullptr);
    EXPECT_EQ(t.aux.func_info_cnt, 2u);
    EXPECT_EQ(t.aux.func_info[1].insn_off, 2u);
    EXPECT_EQ(t.aux.func_info[1].type_id, t.g_id);
    // The linkage is copied from the function types: main is global, g is static.
    EXPECT_EQ(t.aux.func_info_aux[0].linkage, 1);
    EXPECT_EQ(t.aux.func_info_aux[1].linkage, 0);

    // A non-zero byte in a loader's longer record: refused, and the request
    // learns the kernel's record size.
    info_env u;
    // funcs() would leave the tails zero, so the two 12-byte records are placed by hand.
    u.fbuf.assign(24, 0);
    bpf_func_info r0 = {0, u.main_id}, r1 = {2, u.g_id};
    std::memcpy(&u.fbuf[0], &r0, 8);
    std::memcpy(&u.fbuf[12], &r1, 8);
    // The second record fills bytes 12 to 19 and its tail is 20 to 23, so byte 22 is one the
    // kernel does not know.
    u.fbuf[22] = 1;
    EXPECT_EQ(u.funcs_raw(12, 2), -E2BIG);
    EXPECT_EQ(verifier_log(), "nonzero tailing record in func info");
    // The size written back tells the loader which record length to use instead of 12.
    EXPECT_EQ(u.attr.prog_load.func_info_rec_size, 8u);
    EXPECT_EQ(u.aux.func_info, nullptr);
}

// A tail call or a legacy packet load can end a function with a result it did not compute itself,
// so a subprogram holding one must return an integer. Static g and global f differ here in return
// type as well as linkage.
TEST(FuncInfo, GlobalFunctionsReturningPointers)
{
    struct row {
        const char* name;
        bpf_insn body;  // the subprogram's first instruction
        bool pointer;   // the subprogram is f (returns int *), else g
        int err;
        const char* log;
    } rows[] = {
        {"tail call, int", call_helper(BPF_FUNC_tail_call), false, 0, ""},
        {"tail call, pointer", call_helper(BPF_FUNC_tail_call), true, -EINVAL,
         "tail_call is only allowed in functions that return 'int'.\n"},
        {"legacy load, pointer", insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 1), true, -EINVAL,
         "LD_ABS is only allowed in functions that return 'int'.\n"},
        {"plain, pointer", mov64(0, 0), true, 0, ""},
    };
    for (const auto& w : rows) {
        // The body lands at instruction 2, the first one of the subprogram, and the exit at 3
        // closes it.
        info_env t({call_sub(1), exit_insn(), w.body, exit_insn()});
        EXPECT_EQ(t.funcs({{0, t.main_id}, {2, w.pointer ? t.f_id : t.g_id}}), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
    }
    // The main program may do both whatever it returns.
    info_env t({call_helper(BPF_FUNC_tail_call), insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 1), exit_insn()});
    // Giving main the type of f, which returns a pointer, shows that subprogram 0 is exempt from
    // the rule.
    EXPECT_EQ(t.funcs({{0, t.f_id}}), 0) << verifier_log();
}

TEST(FuncInfo, WithoutRecordsSubprogramsMayNotHoldLegacyLoadsOrTailCalls)
{
    struct row {
        bpf_insn body;
        const char* log;
    } rows[] = {
        {insn(BPF_LD | BPF_IND | BPF_H, 0, 1), "LD_ABS is not allowed in subprogs without BTF\n"},
        {call_helper(BPF_FUNC_tail_call), "tail_call is not allowed in subprogs without BTF\n"},
    };
    for (const auto& w : rows) {
        info_env t({call_sub(1), exit_insn(), w.body, exit_insn()});
        // A count of zero leaves no return types to consult, so the check can only refuse these
        // instructions in a subprogram.
        EXPECT_EQ(t.funcs({}), -EINVAL);
        EXPECT_EQ(verifier_log(), w.log);
        // check_btf_info runs the same check when neither kind is given.
        verifier_log().clear();
        // An all-zero request has neither func nor line info, which leads check_btf_info to the
        // same refusal.
        bpf_attr none{};
        EXPECT_EQ(check_btf_info(&t.env, &none, KERNEL_BPFPTR(&none)), -EINVAL);
        EXPECT_EQ(verifier_log(), w.log);
    }
    info_env t({call_helper(BPF_FUNC_tail_call), insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 1), exit_insn()});
    // Both instructions are present, but the program has no subprogram besides main, so nothing is
    // refused.
    EXPECT_EQ(check_subprogs_without_btf(&t.env), 0);
}

// Besides rising offsets, each subprogram start needs a record of its own. With starts 0 and 2,
// {0, 1} ends before reaching 2 and {0, 3} steps over it. A count of 2^27 records of 16 bytes
// makes 2^31 bytes, one more than a signed int can hold, and is refused without a message.
TEST(LineInfo, Refusals)
{
    struct row {
        const char* name;
        std::vector<u32> offs;
        u32 rec_size, cnt;
        int err;
        const char* log;
    } rows[] = {
        {"first record at 1", {1, 2}, 16, 0, -EINVAL, "missing bpf_line_info for func#0\n"},
        {"no record for the subprogram", {0, 1}, 16, 0, -EINVAL,
         "missing bpf_line_info for 1 funcs starting from func#1\n"},
        {"subprogram skipped", {0, 3}, 16, 0, -EINVAL, "missing bpf_line_info for func#1\n"},
        {"offset past the end", {0, 9}, 16, 0, -EINVAL, "Invalid line_info[1].insn_off:9 (prev_offset:0 prog->len:4)\n"},
        {"offsets not rising", {0, 0}, 16, 0, -EINVAL, "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:4)\n"},
        {"2^27 records", {0, 2}, 16, 1u << 27, -EINVAL, ""},
        {"record size 12", {0, 2}, 12, 0, -EINVAL, ""},
        {"record size 18", {0, 2}, 18, 0, -EINVAL, ""},
    };
    for (const auto& w : rows) {
        info_env t;
        std::vector<bpf_line_info> recs;
        for (u32 o : w.offs)
            recs.push_back(t.line(o));
        EXPECT_EQ(t.lines(recs, w.rec_size, w.cnt), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        EXPECT_EQ(t.aux.linfo, nullptr) << w.name;
    }

    // A record at the second slot of a 64-bit load.
    std::vector<bpf_insn> p = {mov64(0, 0)};
    // The load takes slots 1 and 2 and the exit is at 3. Slot 2 has no opcode of its own, so a
    // source line cannot start there.
    ld_imm64(p, 1, 0, 5);
    p.push_back(exit_insn());
    info_env t(p);
    EXPECT_EQ(t.lines({t.line(0), t.line(2)}), -EINVAL);
    EXPECT_EQ(verifier_log(), "Invalid insn code at line_info[1].insn_off\n");

    // String offsets outside the table.
    for (int which : {0, 1}) {
        info_env u;
        // Valid string offsets run from 0 to str_len - 1, so str_len is the first one outside. The
        // loop spoils the file name first and then the line text.
        auto bad = u.line(2);
        (which ? bad.line_off : bad.file_name_off) = u.bt.obj.hdr.str_len;
        EXPECT_EQ(u.lines({u.line(0), bad}), -EINVAL);
        EXPECT_EQ(verifier_log(), "Invalid line_info[1].line_off or .file_name_off\n");
    }

    // A non-zero trailing byte; the request learns the size 16.
    info_env v;
    std::vector<bpf_line_info> recs = {v.line(0), v.line(2)};
    // With 20-byte records the second one starts at 20, its known part ends at 35 and its tail is
    // 36 to 39. The non-zero byte goes into the last of these.
    v.lbuf.assign(48, 0);
    std::memcpy(&v.lbuf[0], &recs[0], 16);
    std::memcpy(&v.lbuf[20], &recs[1], 16);
    v.lbuf[39] = 7;
    v.attr.prog_load.line_info = u64(reinterpret_cast<orvek::uintptr_t>(v.lbuf.data()));
    v.attr.prog_load.line_info_rec_size = 20;
    v.attr.prog_load.line_info_cnt = 2;
    verifier_log().clear();
    EXPECT_EQ(check_btf_line(&v.env, &v.attr, KERNEL_BPFPTR(&v.attr)), -E2BIG);
    EXPECT_EQ(verifier_log(), "nonzero tailing record in line_info");
    EXPECT_EQ(v.attr.prog_load.line_info_rec_size, 16u);
}

TEST(LineInfo, AcceptedRecordsAndTheLog)
{
    info_env t;
    auto second = t.line(1);
    // Only the text changes; all three records keep the same line number and column.
    second.line_off = t.l_text2;
    ASSERT_EQ(t.lines({t.line(0), second, t.line(2)}), 0) << verifier_log();
    EXPECT_EQ(t.aux.nr_linfo, 3u);
    EXPECT_EQ(t.env.subprog_info[0].linfo_idx, 0u);
    // Subprogram 1 starts at instruction 2, and the record for that instruction has index 2.
    EXPECT_EQ(t.env.subprog_info[1].linfo_idx, 2u);

    // Each line once per change, its leading white space skipped.
    verifier_log().clear();
    // What counts is whether the record differs from the one printed last, not its line number or
    // text: instruction 2 prints the same words as 0 again. Instruction 3 has no record of its own
    // and falls under the one just printed, so it adds nothing.
    verbose_linfo(&t.env, 0, "%d: ", 0);
    verbose_linfo(&t.env, 0, "%d: ", 0);
    verbose_linfo(&t.env, 1, "%d: ", 1);
    verbose_linfo(&t.env, 2, "%d: ", 2);
    verbose_linfo(&t.env, 3, "%d: ", 3);
    verbose_linfo(&t.env, 9, "%d: ", 9);  // past the end: nothing
    EXPECT_EQ(verifier_log(), "0: int x = 1;\n1: return x;\n2: int x = 1;\n");
    // Nothing at log level 0.
    verifier_log().clear();
    // With no previous line remembered, only the log level can account for the silence.
    t.env.prev_linfo = nullptr;
    t.env.log.level = 0;
    verbose_linfo(&t.env, 0, "%d: ", 0);
    EXPECT_EQ(verifier_log(), "");

    // The control-flow check quotes the source lines of a refused jump.
    t.env.log.level = 1;
    t.env.prev_linfo = nullptr;
    // Without this capability a back-edge is refused, which is the error wanted here.
    t.env.bpf_capable = false;
    // The jump at 2 with offset -3 goes to 2 + 1 - 3 = 0, the instruction whose call leads to 2,
    // and so closes a loop.
    t.insns()[2] = jeq(0, 0, -3);
    verifier_log().clear();
    EXPECT_EQ(check_cfg(&t.env), -EINVAL);
    EXPECT_EQ(verifier_log(), "2: int x = 1;\n0: int x = 1;\nback-edge from insn 2 to 0\n");
}

// Here insn_off counts bytes, not instructions: the program is 4 * 8 = 32 bytes long, so 32 is the
// first offset past the end and 4 falls inside an instruction. When the count is 0 the record size
// of 0 does not matter.
TEST(CoreRelo, Records)
{
    struct row {
        const char* name;
        u32 insn_off, rec_size, cnt;
        int err;
        const char* log;
    } rows[] = {
        {"offset not a multiple of 8", 4, 16, 1, -EINVAL, "Invalid core_relo[0].insn_off:4 prog->len:4\n"},
        {"offset past the end", 32, 16, 1, -EINVAL, "Invalid core_relo[0].insn_off:32 prog->len:4\n"},
        {"2^27 records", 0, 16, 1u << 27, -EINVAL, ""},
        {"record size 8", 0, 8, 1, -EINVAL, ""},
        {"trailing byte", 0, 20, 1, -E2BIG, "nonzero tailing record in core_relo"},
        {"no records", 0, 0, 0, 0, ""},
    };
    for (const auto& w : rows) {
        info_env t;
        // The records are read as a kernel caller's: from kernel memory.
        std::vector<unsigned char, kernel_alloc<unsigned char>> buf(64, 0);
        // One valid relocation of 16 bytes at the start of a 64-byte buffer serves all rows. The
        // row with 2^27 records has to be refused on its count, before the buffer is read.
        bpf_core_relo r = {w.insn_off, t.int_id, 0, BPF_CORE_FIELD_BYTE_OFFSET};
        std::memcpy(buf.data(), &r, sizeof(r));
        // In a 20-byte record bytes 16 to 19 are the tail, so this sets the last of them.
        if (w.err == -E2BIG)
            buf[19] = 1;
        t.attr.prog_load.core_relos = u64(reinterpret_cast<orvek::uintptr_t>(buf.data()));
        t.attr.prog_load.core_relo_rec_size = w.rec_size;
        t.attr.prog_load.core_relo_cnt = w.cnt;
        verifier_log().clear();
        EXPECT_EQ(check_core_relo(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        if (w.err == -E2BIG) {
            EXPECT_EQ(t.attr.prog_load.core_relo_rec_size, 16u);
        }
    }
}

TEST(BtfInfo, TheProgramsBtfObject)
{
    // Func and line info name the program's BTF by descriptor.
    info_env t;
    // The constructor has set the object already; it is cleared so that the check must find it
    // through prog_btf_fd.
    t.aux.btf = nullptr;
    std::vector<bpf_func_info> recs = {{0, t.main_id}, {2, t.g_id}};
    t.fbuf.assign(16, 0);
    std::memcpy(t.fbuf.data(), recs.data(), 16);
    t.attr.prog_load.func_info = u64(reinterpret_cast<orvek::uintptr_t>(t.fbuf.data()));
    t.attr.prog_load.func_info_rec_size = 8;
    t.attr.prog_load.func_info_cnt = 2;
    t.attr.prog_load.prog_btf_fd = 77;

    // No object behind the descriptor.
    EXPECT_EQ(check_btf_info(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), -EBADF);
    EXPECT_EQ(t.aux.btf, nullptr);
    // The kernel's own object is not the program's to name.
    btf_table_fd(77, &t.bt);
    // The same table is now marked as the kernel's, so only the flag differs between this refusal
    // and the acceptance below.
    t.bt.obj.kernel_btf = true;
    EXPECT_EQ(check_btf_info(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), -EACCES);
    EXPECT_EQ(t.aux.btf, nullptr);
    // A loaded object: the program takes it and its records are checked.
    t.bt.obj.kernel_btf = false;
    // The request is unchanged since the two refusals, so neither may have spoiled it or left an
    // object in aux.
    EXPECT_EQ(check_btf_info(&t.env, &t.attr, KERNEL_BPFPTR(&t.attr)), 0) << verifier_log();
    EXPECT_EQ(t.aux.btf, &t.bt.obj);
    EXPECT_EQ(t.aux.func_info_cnt, 2u);
    // The descriptor must not go on naming t.bt, which ends with this test.
    btf_table_fd(-1, nullptr);
}

TEST(FuncInfo, FinalOffsetsFollowTheSubprograms)
{
    info_env t;
    ASSERT_EQ(t.funcs({{0, t.main_id}, {2, t.g_id}}), 0);
    // A rewriting pass moved the subprogram.
    t.env.subprog_info[1].start = 7;
    // Record i takes the start of subprogram i, so the first stays at 0 and the second goes from 2
    // to 7.
    adjust_btf_func(&t.env);
    EXPECT_EQ(t.aux.func_info[0].insn_off, 0u);
    EXPECT_EQ(t.aux.func_info[1].insn_off, 7u);
}

}  // namespace
}  // namespace linfo_test
