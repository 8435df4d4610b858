// Context access conversion: every field of every context and socket
// record is read (at each width and offset the access checks allow, plain
// and sign-extending) through the rewriting pass, and the rewritten program
// runs in the interpreter on real packet buffers, XDP buffers and TCP
// sockets. The result is compared with a model of the program-visible
// record built from the same kernel objects, so narrow reads are checked
// in the machine's own byte order; every other register must come out of
// the sequence unchanged. Writes, the timestamp rules, the guarded
// socket-operations reads, the prologues and the pass's refusals follow.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/byteorder.h>
#include <orvek/filter.h>
#include <orvek/in_abi.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/skmsg.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/vmalloc.h>
#include <orvek/xdp.h>

#include "verifier_internal.h"

namespace {

using namespace orvek;

using convert_fn = u32 (*)(bpf_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*);

// Packs the operands in the order opcode, destination, source, offset, immediate. Operands left
// out are zero, so an exit needs nothing but its opcode, and a store of an immediate passes 0 as
// its source.
bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) { return bpf_raw_insn(code, dst, src, off, imm); }

// Sizes other than 1, 2 and 4 fall through to the doubleword code, so a caller's mistake such as 3
// would build an 8-byte access instead of failing.
u8 size_code(u32 bytes) { return bytes == 1 ? BPF_B : bytes == 2 ? BPF_H : bytes == 4 ? BPF_W : BPF_DW; }

// A 64-bit constant load takes two instruction slots: the low half goes in the first, the high
// half in the second. For 0x5a5a5a5a00003333 the first immediate is 0x3333 and the second
// 0x5a5a5a5a. Positions in a program must therefore come from p.size() and not from a count of
// loads.
void ld_imm64(std::vector<bpf_insn>& p, u8 dst, u64 v)
{
    p.push_back(I(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, s32(u32(v))));
    p.push_back(I(0, 0, 0, 0, s32(u32(v >> 32))));
}

// Each register has its own pattern, so R3 holds 0x5a5a5a5a00003333. The upper half is nonzero so
// that a 32-bit operation on a register that should be left alone shows too, since it would clear
// those bits.
u64 reg_init(u8 r) { return 0x5a5a5a5a00000000ull + 0x1111u * r; }

// The outcome of one rewritten access.
struct outcome {
    // The result of the pass. When it is nonzero the program was not run, and regs still holds
    // zeros that mean nothing.
    int err = 0;
    // Filled in by the running program itself, which is given this array's address as a constant.
    // The values are those after the access, indexed by register number.
    u64 regs[10] = {};
    std::vector<bpf_insn> insns;  // the whole rewritten program
    u32 access_at = 0;            // where the access's sequence starts
    u32 access_len = 0;           // and its length
    bool cb_access = false;
};

// One access of a context or socket record through the rewriting pass.
struct access {
    // Left null for the socket pointer types, which the pass converts by ptr_type without help
    // from the program type.
    convert_fn conv = nullptr;        // the type's converter (context accesses)
    u32 ptr_type = PTR_TO_CTX;        // the register type the walk saw
    // Zero means that no field size was recorded, which is how whole-width accesses and the
    // control block area are described here.
    int field_size = 0;               // the field size the access check recorded
    bool tstamp_type_access = false;  // the program's timestamp-type flag
    u8 ctx_reg = BPF_REG_1;
    bpf_insn insn{};    // the load or store, naming ctx_reg
    // The default matches none of R0 to R9, so a read or an immediate store leaves every register
    // except the context with its reg_init value.
    u8 val_reg = 0xff;  // a store's value register and value
    u64 val = 0;
};

// Holds the message of the latest run: the log's text after a refusal, empty after a success.
// Every run overwrites it, so a test must look at it before the next call.
std::string& log_text()
{
    static std::string s;
    return s;
}

// Builds a program around the access, puts it through convert_ctx_accesses with a hand-made
// verifier environment, and interprets the result on ctx. The checking walk itself is not run.
// What it would have recorded (pointer type, field size, timestamp flag) comes from the access
// record instead, so a test can also describe combinations that must be refused.
outcome run(const access& a, void* ctx, const bpf_verifier_ops* ops_override = nullptr)
{
    outcome out;
    // The program: every register but the context a known value, the
    // access, then every register stored to out.regs.
    std::vector<bpf_insn> p;
    // The context arrives in R1. It has to be copied before the loop below, which fills R1 with
    // its own pattern once another register holds the context.
    if (a.ctx_reg != BPF_REG_1)
        p.push_back(I(BPF_ALU64 | BPF_MOV | BPF_X, a.ctx_reg, BPF_REG_1));
    // The context register is skipped because overwriting it would lose the pointer. The nine
    // loads take 18 slots, so the access lands at index 18 when the context stays in R1 and at 19
    // when the move came first.
    for (u8 r = 0; r < 10; r++)
        if (r != a.ctx_reg)
            ld_imm64(p, r, r == a.val_reg ? a.val : reg_init(r));
    u32 at = u32(p.size());
    p.push_back(a.insn);
    // One register must carry the address of out.regs, yet its own value after the access has to
    // be recorded too, and it may even be the access's destination. Its value is therefore spilled
    // to the stack before the address replaces it.
    u8 addr = a.ctx_reg == BPF_REG_9 ? BPF_REG_8 : BPF_REG_9;
    p.push_back(I(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, addr, -8));
    ld_imm64(p, addr, u64(reinterpret_cast<orvek::uintptr_t>(out.regs)));
    for (u8 r = 0; r < 10; r++)
        if (r != addr)
            p.push_back(I(BPF_STX | BPF_MEM | BPF_DW, addr, r, s16(r * 8)));
    // By now this register's value is already in out.regs, so it is free to carry the spilled
    // value to its place. With R9 as the address register, R8 brings the value from the stack into
    // regs[9], at byte 72. Doing this before the loop would record a wrong value for R8.
    u8 tmp = addr == BPF_REG_9 ? BPF_REG_8 : BPF_REG_9;
    p.push_back(I(BPF_LDX | BPF_MEM | BPF_DW, tmp, BPF_REG_10, -8));
    p.push_back(I(BPF_STX | BPF_MEM | BPF_DW, addr, tmp, s16(addr * 8)));
    // An exit needs a value in R0. The caller ignores it, as the results travel through out.regs,
    // where the real R0 has already been stored.
    p.push_back(I(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0));
    p.push_back(I(BPF_JMP | BPF_EXIT));

    bpf_verifier_ops ops{};
    ops.convert_ctx_access = a.conv;
    bpf_verifier_env* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(bpf_verifier_env), GFP_KERNEL));
    env->ops = ops_override ? ops_override : &ops;
    env->prog = bpf_prog_alloc(u32(bpf_prog_size(u32(p.size()))), GFP_KERNEL);
    env->prog->len = u32(p.size());
    std::memcpy(env->prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
    env->prog->tstamp_type_access = a.tstamp_type_access;
    // One entry more than there are instructions; the inclusive bound of the loop below fills that
    // last one as well.
    env->insn_aux_data =
        static_cast<bpf_insn_aux_data*>(kvzalloc((p.size() + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
    for (u32 i = 0; i <= p.size(); i++)
        env->insn_aux_data[i].orig_idx = i;
    // Only the access gets a pointer type. The stores around it keep a zero entry, so the pass has
    // no reason to rewrite them, and the length arithmetic further down relies on that.
    env->insn_aux_data[at].ptr_type = a.ptr_type;
    env->insn_aux_data[at].ctx_field_size = a.field_size;
    // There is a single subprogram. Its start is the zero left by the allocation, and the entry
    // after it marks its end.
    env->subprog_cnt = 1;
    env->subprog_info[1].start = u32(p.size());
    // Kernel-level logging formats each message into the log's own
    // buffer: the last one is there after the pass.
    env->log.level = BPF_LOG_KERNEL;

    // Has to be taken before the pass, which changes the length. Everything after the call goes
    // through env->prog again and keeps no pointer from before it.
    u32 old_len = env->prog->len;
    out.err = convert_ctx_accesses(env);
    log_text() = out.err ? env->log.kbuf : "";
    out.insns.assign(env->prog->insnsi, env->prog->insnsi + env->prog->len);
    out.access_at = at;
    // The access was one instruction, so a sequence of n makes the program n - 1 longer. A load,
    // shift and mask add two instructions, and 2 + 1 gives the length 3.
    out.access_len = env->prog->len - old_len + 1;
    out.cb_access = env->prog->cb_access;
    // A refused program may be only partly rewritten, so it is not run.
    if (!out.err)
        bpf_interpreter_entry(512)(ctx, env->prog->insnsi);
    // The environment goes last because it holds the pointers to the other two. The instructions
    // were copied into out.insns, so they outlive the program.
    kvfree(env->insn_aux_data);
    __bpf_prog_free(env->prog);
    kvfree(env);
    return out;
}

// A read of size bytes at off into dst, plain or sign-extending.
access read_of(convert_fn conv, s16 off, u32 size, int field_size, u8 dst = BPF_REG_0, u8 ctx = BPF_REG_1,
               bool sx = false)
{
    access a;
    a.conv = conv;
    a.field_size = field_size;
    // The register is named twice, here for the setup in run and as the source of the load below.
    // If the two differed, the load would go through a filler pattern instead of the context
    // pointer.
    a.ctx_reg = ctx;
    a.insn = I(u8(BPF_LDX | (sx ? BPF_MEMSX : BPF_MEM) | size_code(size)), dst, ctx, off);
    return a;
}

// The context is fixed at R1, so val_reg must be some other register: run does not load a value
// into the context register. The field size stays zero, so the store does not count as narrowed
// even when size is less than 4.
access store_reg(convert_fn conv, s16 off, u32 size, u64 val, u8 val_reg = BPF_REG_2)
{
    access a;
    a.conv = conv;
    a.insn = I(u8(BPF_STX | BPF_MEM | size_code(size)), BPF_REG_1, val_reg, off);
    a.val_reg = val_reg;
    a.val = val;
    return a;
}

// There is no value register here, so all registers but the context are expected to survive. For
// an 8-byte store the immediate is sign-extended: -5 fills all 64 bits.
access store_imm(convert_fn conv, s16 off, u32 size, s32 imm)
{
    access a;
    a.conv = conv;
    a.insn = I(u8(BPF_ST | BPF_MEM | size_code(size)), BPF_REG_1, 0, off, imm);
    return a;
}

// The value a read of size bytes at off of the program-visible record
// (modelled in rec) gives: the bytes in the machine's order, zero- or
// sign-extended.
u64 expected_read(const void* rec, u32 off, u32 size, bool sx)
{
    // A byte of 0x80 gives 0x80 when plain and 0xffffffffffffff80 when sign-extended. The wider
    // cases copy the bytes out, so the record needs no particular type or alignment. At 8 bytes
    // there is nothing to extend and sx has no effect.
    u64 v = 0;
    const u8* b = static_cast<const u8*>(rec) + off;
    switch (size) {
    case 1: v = sx ? u64(s64(s8(b[0]))) : b[0]; break;
    case 2: {
        u16 h;
        std::memcpy(&h, b, 2);
        v = sx ? u64(s64(s16(h))) : h;
        break;
    }
    case 4: {
        u32 w;
        std::memcpy(&w, b, 4);
        v = sx ? u64(s64(s32(w))) : w;
        break;
    }
    default: std::memcpy(&v, b, 8); break;
    }
    return v;
}

// Checks a read's result and that no other register changed.
void expect_read(const outcome& o, u8 dst, u8 ctx, u64 want, const std::string& what)
{
    // A failed assertion leaves this function but not the calling test. It is enough to skip the
    // register checks, which would otherwise compare zeros after a refusal.
    ASSERT_EQ(o.err, 0) << what << ": " << log_text();
    EXPECT_EQ(o.regs[dst], want) << what;
    for (u8 r = 0; r < 10; r++) {
        // The context register holds a pointer and not a pattern, so it is left out of the
        // comparison. When dst and ctx are the same register, nine others are checked instead of
        // eight.
        if (r != dst && r != ctx) {
            EXPECT_EQ(o.regs[r], reg_init(r)) << what << " changed R" << int(r);
        }
    }
}

// A field of a program-visible record and how the access checks let it
// be read: narrow (field size 4: 1, 2 and 4 bytes at every aligned
// offset), or whole (width bytes only, no field size).
struct field {
    const char* name;
    u32 off;
    u32 width;
    // When false, a single size is tried, equal to width, and no field size is passed to the pass.
    bool narrow;
    // Zero together with narrow describes plain bytes, such as the control block area, which can
    // be read in pieces without cutting them out of a larger load.
    int field_size = 4;
    // Matters when it is smaller than the visible field: 2 for a 16-bit kernel field that the
    // program sees as a 32-bit word.
    u32 target = 4;  // the width of the kernel field behind it
};

// What a read gives: the record's bytes in the machine's order; but a
// narrow read at least as wide as the kernel field behind it gets the
// field's value as it is (no bytes are cut out of it).
u64 expected_field_read(const field& f, const void* model, u32 at, u32 size, bool sx)
{
    u32 fs = u32(f.field_size);
    // The plain cases: whole fields, areas without a field size, reads of the full field, and
    // reads narrower than the kernel field, whose bytes really are cut out by shift and mask.
    if (!f.narrow || !fs || size >= fs || size < f.target)
        return expected_read(model, at, size, sx);
    // Goes back to the start of the field and takes its whole value. For vlan_tci at 24 with a
    // 2-byte kernel field, a 2-byte read at 26 gives at - 2 % 4 = 24, so the expected value is the
    // tag 0x0123 and not the zero upper half. No mask is needed, because the value is no wider
    // than the kernel field, which is no wider than the read.
    u64 v = expected_read(model, at - (at - f.off) % fs, fs, false);
    if (sx)
        v = size == 1 ? u64(s64(s8(v))) : size == 2 ? u64(s64(s16(v))) : u64(s64(s32(v)));
    return v;
}

// Reads every field at every allowed size and offset, plain and
// sign-extending, with several register choices, against the model.
void check_fields(convert_fn conv, u32 ptr_type, const std::vector<field>& fields, void* ctx, const void* model,
                  bool tstamp_type_access = false)
{
    // Three pairs load into the context register itself, which destroys the pointer, and three
    // keep them apart. R8 and R9 appear on both sides so that a sequence that borrows a high
    // register for scratch meets one already in use.
    struct regs {
        u8 dst, ctx;
    } choices[] = {{BPF_REG_0, BPF_REG_1}, {BPF_REG_1, BPF_REG_1}, {BPF_REG_7, BPF_REG_9},
                   {BPF_REG_9, BPF_REG_9}, {BPF_REG_8, BPF_REG_8}, {BPF_REG_3, BPF_REG_6}};
    for (const field& f : fields) {
        for (u32 size : {1u, 2u, 4u, 8u}) {
            // Narrow fields are tried at 1, 2 and 4 bytes but not beyond their own width, so a
            // 2-byte port gets no 4-byte read here. Other fields get their one width.
            if (f.narrow ? (size > 4 || size > f.width) : size != f.width)
                continue;
            // Steps by the size of the read from the start of the field: a 4-byte field at 24 is
            // read at 24, 25, 26 and 27, then at 24 and 26, then at 24.
            for (u32 at = f.off; at + size <= f.off + f.width; at += size) {
                for (bool sx : {false, true}) {
                    // An 8-byte load already fills the register, so there is no sign-extending
                    // form of it.
                    if (sx && size == 8)
                        continue;
                    for (const regs& rc : choices) {
                        access a = read_of(conv, s16(at), size, f.narrow ? f.field_size : 0, rc.dst, rc.ctx, sx);
                        a.ptr_type = ptr_type;
                        a.tstamp_type_access = tstamp_type_access;
                        outcome o = run(a, ctx);
                        std::string what = std::string(f.name) + " off " + std::to_string(at) + " size " +
                                           std::to_string(size) + (sx ? " sx" : "") + " R" + std::to_string(rc.dst) +
                                           "=R" + std::to_string(rc.ctx);
                        expect_read(o, rc.dst, rc.ctx, expected_field_read(f, model, at, size, sx), what);
                    }
                }
            }
        }
    }
}

// Keeps the low 32 bits of an address. Where a model puts the result in an 8-byte field, the upper
// half is expected to read as zero, so those comparisons rely on kernel addresses that fit in 32
// bits.
u32 ptr32(const void* p) { return u32(reinterpret_cast<orvek::uintptr_t>(p)); }

// ---- The kernel objects ------------------------------------------------------------------------

class ConvertCtx : public ::testing::Test {
protected:
    net_device* dev = nullptr;
    socket* sock = nullptr;
    struct sock* sk = nullptr;
    sk_buff* skb = nullptr;
    // The socket's own values for the fields that SetUp replaces to make it look connected.
    // TearDown puts them back before the release.
    struct {
        be32 daddr, rcv_saddr;
        u8 v6_daddr[16], v6_rcv_saddr[16];
        be16 dport;
        u16 num;
        u8 state;
        int bound_dev_if;
    } saved{};

    void SetUp() override
    {
        dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
        ASSERT_NE(dev, nullptr);
        dev->ifindex = 42;
        // A real TCP socket, so that tcp_sk reaches a whole tcp_sock behind sk and the conversions
        // run on the layout the kernel uses.
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
        sk = sock->sk;
        // These copies must come before the assignments below, or TearDown would put the made-up
        // values back.
        saved.daddr = sk->sk_daddr;
        saved.rcv_saddr = sk->sk_rcv_saddr;
        std::memcpy(saved.v6_daddr, sk->sk_v6_daddr, 16);
        std::memcpy(saved.v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
        saved.dport = sk->sk_dport;
        saved.num = sk->sk_num;
        saved.state = sk->sk_state;
        saved.bound_dev_if = sk->sk_bound_dev_if;
        sk->sk_daddr = be32(0xc0a80102u);
        sk->sk_rcv_saddr = be32(0x0a000001u);
        for (int i = 0; i < 16; i++) {
            // Each byte differs from its neighbours and between the two addresses (0x20 to 0x2f
            // against 0xf0 down to 0xe1), so a load from the wrong word or the wrong address
            // cannot pass.
            sk->sk_v6_daddr[i] = u8(0x20 + i);
            sk->sk_v6_rcv_saddr[i] = u8(0xf0 - i);
        }
        sk->sk_dport = be16(0x1f90);
        sk->sk_num = 0x3039;
        sk->sk_state = 1;
        sk->sk_bound_dev_if = 7;
        sk->sk_mark = 0xa1b2c3d4;
        sk->sk_priority = 0x66;
        sk->sk_rx_queue_mapping = 3;
        sk->sk_txhash = 0x0badf00d;
        tcp_sock* tp = tcp_sk(sk);
        tp->snd_cwnd = 10;
        tp->srtt_us = 800;
        // The minimum round-trip time is kept in a filter and not a plain number, so it is set
        // through its reset function; the models read it back with tcp_min_rtt, which gives 77.
        minmax_reset(&tp->rtt_min, 1, 77);
        tp->snd_ssthresh = 0x7fffffff;
        tp->rcv_nxt = 0x10002000;
        tp->snd_nxt = 0x30004000;
        tp->snd_una = 0x30003000;
        tp->mss_cache = 1448;
        tp->ecn_flags = 0x5;
        // The counters from here on mostly take consecutive values, so a conversion that uses a
        // neighbour's offset gives a visibly wrong number.
        tp->rate_delivered = 12;
        tp->rate_interval_us = 13;
        tp->packets_out = 14;
        tp->retrans_out = 15;
        tp->total_retrans = 16;
        tp->segs_in = 17;
        tp->data_segs_in = 18;
        tp->segs_out = 19;
        tp->data_segs_out = 20;
        tp->lost_out = 21;
        tp->sacked_out = 22;
        // Both byte counters go beyond 32 bits, so a load of just the lower half would be noticed.
        tp->bytes_received = 0x0000000123456789ull;
        tp->bytes_acked = 0x00000abcdef01234ull;
        tp->dsack_dups = 23;
        tp->delivered = 24;
        tp->delivered_ce = 25;
        tp->inet_conn.retransmits = 3;
        tp->bpf_sock_ops_cb_flags = 0x2d;

        // 100 bytes in the head, 50 in a page.
        skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // The headroom has to be there before data is added: data_meta is later set 8 bytes before
        // the data and must stay inside the buffer.
        skb_reserve(skb, 32);
        skb_put(skb, 100);
        page* pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        skb_fill_page_desc(skb, 0, pg, 0, 50);
        // The lengths are adjusted by hand for the page. The packet ends up with len 150 and
        // data_len 50, so the linear part is 100 bytes; this difference is what the data_end tests
        // depend on.
        skb->len += 50;
        skb->data_len += 50;
        skb->truesize += PAGE_SIZE;
        skb->pkt_type = 5;
        skb->mark = 0x11223344;
        skb->queue_mapping = 7;
        skb->protocol = be16(cpu_to_be16(0x86dd));
        skb->vlan_proto = be16(cpu_to_be16(0x88a8));
        skb->vlan_tci = 0x0123;
        skb->priority = 0x55667788;
        skb->iif = 9;
        skb->dev = dev;
        skb->tc_index = 0x0abc;
        skb->hash = 0xdeadbeef;
        skb->napi_id = 0x1001;
        // Assigned without taking a reference, as is the device above, so both must be cleared
        // before the buffer is freed.
        skb->sk = sk;
        skb->tstamp = 0x0011223344556677ll;
        // The control block is shared: here it is seen as the record that the packet programs use.
        // Other tests lay a different view over the same bytes and overwrite what is set here.
        auto* cb = reinterpret_cast<bpf_skb_data_end*>(skb->cb);
        // The bytes run from 0x80 to 0x93. All have the top bit set, so plain and sign-extending
        // reads of them give different results.
        for (int i = 0; i < 20; i++)
            cb->qdisc_cb.data[i] = u8(0x80 + i);
        cb->qdisc_cb.tc_classid = 0x1234;
        cb->qdisc_cb.pkt_len = 1514;
        cb->data_meta = skb->data - 8;
        // The end of the linear part, 100 bytes after the data, and not the end of the packet,
        // whose last 50 bytes lie in a page.
        cb->data_end = skb->data + skb_headlen(skb);
        skb_shinfo(skb)->gso_segs = 3;
        skb_shinfo(skb)->gso_size = 1448;
        skb_shinfo(skb)->hw_tstamp = 0x0102030405060708ull;
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the buffer or the
        // socket may not exist.
        if (skb) {
            skb->sk = nullptr;
            skb->dev = nullptr;
            kfree_skb(skb);
        }
        if (sock) {
            // Released as it was made: closed and unbound.
            sk->sk_daddr = saved.daddr;
            sk->sk_rcv_saddr = saved.rcv_saddr;
            std::memcpy(sk->sk_v6_daddr, saved.v6_daddr, 16);
            std::memcpy(sk->sk_v6_rcv_saddr, saved.v6_rcv_saddr, 16);
            sk->sk_dport = saved.dport;
            sk->sk_num = saved.num;
            sk->sk_state = saved.state;
            sk->sk_bound_dev_if = saved.bound_dev_if;
            sock_release(sock);
        }
        kfree(dev);
    }

    // The program-visible __sk_buff of the packet.
    __sk_buff skb_model(bool tstamp_type_access = false) const
    {
        // Built from the buffer's present state, so it has to be made again after a test changes a
        // field. Members not set below, flow_keys among them, stay zero.
        __sk_buff m{};
        auto* cb = reinterpret_cast<const bpf_skb_data_end*>(skb->cb);
        m.len = skb->len;
        m.pkt_type = skb->pkt_type;
        m.mark = skb->mark;
        m.queue_mapping = skb->queue_mapping;
        m.protocol = u16(skb->protocol);
        // Looks at the whole VLAN word and not just the tag, so a protocol with a zero tag still
        // counts as present.
        m.vlan_present = skb->vlan_all != 0;
        m.vlan_tci = skb->vlan_tci;
        m.vlan_proto = u16(skb->vlan_proto);
        m.priority = skb->priority;
        m.ingress_ifindex = u32(skb->iif);
        m.ifindex = skb->dev ? u32(skb->dev->ifindex) : 0;
        m.tc_index = skb->tc_index;
        std::memcpy(m.cb, cb->qdisc_cb.data, 20);
        m.hash = skb->hash;
        m.tc_classid = cb->qdisc_cb.tc_classid;
        m.data = ptr32(skb->data);
        m.data_end = ptr32(cb->data_end);
        // Identifiers 0 and 1 are shown to the program as 0; the first one that passes through is
        // 2.
        m.napi_id = skb->napi_id >= 2 ? skb->napi_id : 0;
        // The model reads the socket without a test, so it can only be built while skb->sk is set.
        m.family = skb->sk->sk_family;
        m.remote_ip4 = u32(skb->sk->sk_daddr);
        m.local_ip4 = u32(skb->sk->sk_rcv_saddr);
        std::memcpy(m.remote_ip6, skb->sk->sk_v6_daddr, 16);
        std::memcpy(m.local_ip6, skb->sk->sk_v6_rcv_saddr, 16);
        // The remote port keeps its network-order bits, widened to a word, while the local port is
        // already a plain number in the socket.
        m.remote_port = u16(skb->sk->sk_dport);
        m.local_port = skb->sk->sk_num;
        m.data_meta = ptr32(cb->data_meta);
        // A monotonic time on a packet at ingress is a delivery time. A program without the
        // timestamp-type flag is shown 0 in its place; one with the flag sees the real value.
        bool delivery_at_ingress = skb->mono_tstamp && skb->tc_at_ingress;
        m.tstamp = (tstamp_type_access || !delivery_at_ingress) ? u64(skb->tstamp) : 0;
        m.wire_len = cb->qdisc_cb.pkt_len;
        m.gso_segs = skb_shinfo(skb)->gso_segs;
        m.sk = ptr32(skb->sk);
        m.gso_size = skb_shinfo(skb)->gso_size;
        m.tstamp_type = skb->mono_tstamp;
        m.hwtstamp = skb_shinfo(skb)->hw_tstamp;
        return m;
    }
};

// The last two numbers, where given, are the recorded field size and the width of the kernel
// field. The gap from 48 to 67 is the control block area, which needs a field size of zero and is
// checked on its own. flow_keys at 144 and tstamp_type at 180 are also left out and appear in
// later tests.
const std::vector<field> skb_fields = {
    {"len", 0, 4, true},
    {"pkt_type", 4, 4, true, 4, 1},
    {"mark", 8, 4, true},
    {"queue_mapping", 12, 4, true, 4, 2},
    {"protocol", 16, 4, true, 4, 2},
    {"vlan_present", 20, 4, true},
    {"vlan_tci", 24, 4, true, 4, 2},
    {"vlan_proto", 28, 4, true, 4, 2},
    {"priority", 32, 4, true},
    {"ingress_ifindex", 36, 4, true},
    {"ifindex", 40, 4, true},
    {"tc_index", 44, 4, true, 4, 2},
    {"hash", 68, 4, true},
    {"tc_classid", 72, 4, true, 4, 2},
    {"data", 76, 4, false},
    {"data_end", 80, 4, false},
    {"napi_id", 84, 4, true},
    {"family", 88, 4, true, 4, 2},
    {"remote_ip4", 92, 4, false},
    {"local_ip4", 96, 4, false},
    {"remote_ip6[0]", 100, 4, false},
    {"remote_ip6[1]", 104, 4, false},
    {"remote_ip6[2]", 108, 4, false},
    {"remote_ip6[3]", 112, 4, false},
    {"local_ip6[0]", 116, 4, false},
    {"local_ip6[1]", 120, 4, false},
    {"local_ip6[2]", 124, 4, false},
    {"local_ip6[3]", 128, 4, false},
    {"remote_port", 132, 4, true, 4, 2},
    {"local_port", 136, 4, true, 4, 2},
    {"data_meta", 140, 4, false},
    {"tstamp", 152, 8, false},
    {"wire_len", 160, 4, true},
    {"gso_segs", 164, 4, true, 4, 2},
    {"sk", 168, 8, false},
    {"gso_size", 176, 4, true, 4, 2},
    {"hwtstamp", 184, 8, false},
};

TEST_F(ConvertCtx, every_packet_field_reads_as_the_buffer_holds)
{
    // One model serves all the reads below, since none of them changes the buffer.
    __sk_buff m = skb_model();
    check_fields(bpf_convert_ctx_access, PTR_TO_CTX, skb_fields, skb, &m);
    // The program area of the control block at any width.
    std::vector<field> cb = {{"cb", 48, 20, true, 0}};
    check_fields(bpf_convert_ctx_access, PTR_TO_CTX, cb, skb, &m);
    // The same through the traffic-control converter.
    check_fields(tc_cls_act_convert_ctx_access, PTR_TO_CTX, skb_fields, skb, &m);
}

TEST_F(ConvertCtx, edge_values_of_the_packet_fields)
{
    // The interesting values are the ends of the 3-bit packet type, the VLAN word with only one of
    // its halves set, the identifiers on both sides of the limit of 2, and the missing device that
    // must read as index 0.
    struct {
        const char* what;
        void (*set)(sk_buff*);
    } cases[] = {
        {"pkt_type 0", [](sk_buff* s) { s->pkt_type = 0; }},
        {"pkt_type 7", [](sk_buff* s) { s->pkt_type = 7; }},
        {"vlan word with only the protocol",
         [](sk_buff* s) {
             // vlan_all covers both the protocol and the tag, so it is cleared first; the other
             // order would wipe the value just set.
             s->vlan_all = 0;
             s->vlan_proto = be16(0x0081);
         }},
        {"no vlan", [](sk_buff* s) { s->vlan_all = 0; }},
        {"vlan tag 1",
         [](sk_buff* s) {
             s->vlan_all = 0;
             s->vlan_tci = 1;
         }},
        {"napi id 0", [](sk_buff* s) { s->napi_id = 0; }},
        {"napi id 1", [](sk_buff* s) { s->napi_id = 1; }},
        {"napi id 2", [](sk_buff* s) { s->napi_id = 2; }},
        {"no device", [](sk_buff* s) { s->dev = nullptr; }},
    };
    std::vector<field> fields = {{"pkt_type", 4, 4, true, 4, 1},
                                 {"vlan_present", 20, 4, true},
                                 {"napi_id", 84, 4, true},
                                 {"ifindex", 40, 4, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain image of the descriptor, which takes no references. It is copied back at the end
        // of each case so that the next one starts from the SetUp values and TearDown finds the
        // device pointer as it was.
        sk_buff saved;
        std::memcpy(static_cast<void*>(&saved), skb, sizeof(saved));
        c.set(skb);
        __sk_buff m = skb_model();
        check_fields(bpf_convert_ctx_access, PTR_TO_CTX, fields, skb, &m);
        std::memcpy(static_cast<void*>(skb), &saved, sizeof(saved));
    }
    // Shows that the descriptor was put back: the protocol and tag from SetUp are there again.
    EXPECT_EQ(skb_model().vlan_present, 1u);
}

TEST_F(ConvertCtx, narrow_reads_are_cut_in_the_machine_byte_order)
{
    // A 1-byte read of len at 0: the 32-bit load, the shift of the byte
    // that comes first in memory, the mask.
    outcome o = run(read_of(bpf_convert_ctx_access, 0, 1, 4), skb);
    ASSERT_EQ(o.err, 0);
    // Here the instructions themselves are compared, not just the result. On a big-endian machine
    // the first byte in memory is the top one of the loaded word, hence a shift by 24 before the
    // mask; on a little-endian one the mask alone is enough.
    std::vector<bpf_insn> want = {I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, s16(offsetof(sk_buff, len)))};
    if (cpu_is_big_endian)
        want.push_back(I(BPF_ALU | BPF_RSH | BPF_K, 0, 0, 0, 24));
    want.push_back(I(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0, 0xff));
    // Must hold before the loop, which indexes the rewritten program by the expected length.
    ASSERT_EQ(o.access_len, want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(std::memcmp(&o.insns[o.access_at + i], &want[i], sizeof(bpf_insn)), 0) << i;
    // At 3 the shift is the other byte order's.
    o = run(read_of(bpf_convert_ctx_access, 3, 1, 4), skb);
    ASSERT_EQ(o.err, 0);
    // The last byte is the lowest one on a big-endian machine, so a load and a mask remain. On a
    // little-endian machine it is the top one, and the shift by 24 makes three instructions.
    EXPECT_EQ(o.access_len, cpu_is_big_endian ? 2u : 3u);
    // A sign-extending byte read ends with the sign-extending move.
    o = run(read_of(bpf_convert_ctx_access, 0, 1, 4, 0, 1, true), skb);
    ASSERT_EQ(o.err, 0);
    // The offset of 8 in a register move asks for sign extension from 8 bits. It has to be the
    // last step, after the byte has been shifted down and masked.
    EXPECT_EQ(std::memcmp(&o.insns[o.access_at + o.access_len - 1],
                          &(const bpf_insn&)I(BPF_ALU64 | BPF_MOV | BPF_X, 0, 0, 8), sizeof(bpf_insn)),
              0);
    // A 2-byte read of protocol is as wide as the kernel field: no cut.
    o = run(read_of(bpf_convert_ctx_access, 16, 2, 4), skb);
    ASSERT_EQ(o.err, 0);
    EXPECT_EQ(o.access_len, 1u);
    EXPECT_EQ(o.insns[o.access_at].code, BPF_LDX | BPF_MEM | BPF_H);
}

TEST(ConvertCtxShift, a_narrow_read_is_cut_from_the_end_its_bytes_are_on)
{
    // On the big-endian board the first byte of a word is its top one: a
    // byte read at 0 shifts by 24, at 3 not at all; the host the other way.
    struct {
        // With o the offset within the load, the little-endian shift is o * 8 and the big-endian
        // one (size_default - size - o) * 8. One byte at 1 of 4 gives 8 and 16; offset 37 with a
        // 2-byte load has o = 1, giving 8 and 0. The larger offsets check that only the remainder
        // counts.
        u32 off, size, size_default, big, little;
    } cases[] = {{0, 1, 4, 24, 0}, {1, 1, 4, 16, 8},  {2, 1, 4, 8, 16},  {3, 1, 4, 0, 24}, {0, 2, 4, 16, 0},
                 {2, 2, 4, 0, 16}, {0, 4, 4, 0, 0},   {0, 1, 2, 8, 0},   {1, 1, 2, 0, 8},  {36, 1, 2, 8, 0},
                 {37, 1, 2, 0, 8}, {84, 1, 4, 24, 0}, {87, 1, 4, 0, 24}, {50, 2, 4, 0, 16}};
    for (auto c : cases) {
        // The byte order is an argument here, so both columns are checked on whatever machine runs
        // the test.
        EXPECT_EQ(bpf_ctx_narrow_access_shift(c.off, c.size, c.size_default, true), c.big) << c.off << "/" << c.size;
        EXPECT_EQ(bpf_ctx_narrow_access_shift(c.off, c.size, c.size_default, false), c.little)
            << c.off << "/" << c.size;
    }
}

TEST_F(ConvertCtx, packet_writes_reach_the_buffer)
{
    // Each row has a store, a way to read the kernel field back, and the value expected there. For
    // queue_mapping, 0xffff and anything above it must be ignored, so those rows expect the 7 from
    // SetUp, whether the value comes from a register or an immediate.
    struct {
        const char* what;
        access a;
        u64 (*read)(const sk_buff*);
        u64 want;
    } cases[] = {
        {"mark", store_reg(bpf_convert_ctx_access, 8, 4, 0xfeedface), [](const sk_buff* s) { return u64(s->mark); },
         0xfeedface},
        {"mark imm", store_imm(bpf_convert_ctx_access, 8, 4, -2), [](const sk_buff* s) { return u64(s->mark); },
         0xfffffffe},
        {"priority", store_reg(bpf_convert_ctx_access, 32, 4, 9), [](const sk_buff* s) { return u64(s->priority); }, 9},
        {"tc_index", store_imm(bpf_convert_ctx_access, 44, 4, 0x77), [](const sk_buff* s) { return u64(s->tc_index); },
         0x77},
        {"queue_mapping 5", store_reg(bpf_convert_ctx_access, 12, 4, 5),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 5},
        {"queue_mapping 0xffff", store_reg(bpf_convert_ctx_access, 12, 4, 0xffff),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 7},
        {"queue_mapping 0x10000", store_reg(bpf_convert_ctx_access, 12, 4, 0x10000),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 7},
        {"queue_mapping imm 5", store_imm(bpf_convert_ctx_access, 12, 4, 5),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 5},
        {"queue_mapping imm 0xffff", store_imm(bpf_convert_ctx_access, 12, 4, 0xffff),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 7},
        {"queue_mapping imm -1", store_imm(bpf_convert_ctx_access, 12, 4, -1),
         [](const sk_buff* s) { return u64(s->queue_mapping); }, 7},
        {"tc_classid", store_reg(bpf_convert_ctx_access, 72, 4, 0x4321),
         [](const sk_buff* s) { return u64(reinterpret_cast<const bpf_skb_data_end*>(s->cb)->qdisc_cb.tc_classid); },
         0x4321},
        {"cb[2] 2 bytes", store_reg(bpf_convert_ctx_access, 56, 2, 0xabcd),
         [](const sk_buff* s) {
             // Program offset 56 is 8 bytes into the control block area, which starts at 48.
             u16 v;
             std::memcpy(&v, reinterpret_cast<const bpf_skb_data_end*>(s->cb)->qdisc_cb.data + 8, 2);
             return u64(v);
         },
         0xabcd},
        {"cb 8 bytes at 48", store_reg(bpf_convert_ctx_access, 48, 8, 0x0102030405060708ull),
         [](const sk_buff* s) {
             u64 v;
             std::memcpy(&v, reinterpret_cast<const bpf_skb_data_end*>(s->cb)->qdisc_cb.data, 8);
             return v;
         },
         0x0102030405060708ull},
        {"tstamp with the flag", store_reg(bpf_convert_ctx_access, 152, 8, 0x1122334455667788ull),
         [](const sk_buff* s) { return u64(s->tstamp); }, 0x1122334455667788ull},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put back after each row. Without that, the rows that expect a refused value to leave 7
        // in place would find the 5 written by an earlier row.
        u16 qm = skb->queue_mapping;
        // Picks rows by the start of their label. The flag goes into the access before it runs, so
        // that the time is stored without touching the monotonic bit.
        if (std::string(c.what).rfind("tstamp", 0) == 0)
            c.a.tstamp_type_access = true;
        outcome o = run(c.a, skb);
        ASSERT_EQ(o.err, 0) << log_text();
        EXPECT_EQ(c.read(skb), c.want);
        // A store has no destination register, so any scratch register its sequence borrows must
        // be back to its old value afterwards. For immediate stores val_reg is 0xff, and R1 is the
        // one register left out.
        for (u8 r = 0; r < 10; r++) {
            if (r != 1 && r != c.a.val_reg) {
                EXPECT_EQ(o.regs[r], reg_init(r)) << "R" << int(r);
            }
        }
        skb->queue_mapping = qm;
    }
    // Writing cb marks the program as using the control block.
    EXPECT_TRUE(run(store_reg(bpf_convert_ctx_access, 48, 4, 1), skb).cb_access);
    // Reading the control block marks the program just as writing does; a read of len does not.
    EXPECT_TRUE(run(read_of(bpf_convert_ctx_access, 52, 4, 0), skb).cb_access);
    EXPECT_FALSE(run(read_of(bpf_convert_ctx_access, 0, 4, 4), skb).cb_access);
}

// Goes through combinations of the monotonic bit, the ingress bit and the program's flag. One of
// them changes what the program sees and does: monotonic at ingress without the flag reads as 0,
// and a write there clears the monotonic bit. In the other states the time passes through and the
// bit stays.
TEST_F(ConvertCtx, timestamps_follow_the_delivery_time_rules)
{
    const s64 t = 0x0011223344556677ll;
    struct {
        bool mono, ingress, flag;
    } states[] = {{false, false, false}, {true, false, false}, {false, true, false},
                  {true, true, false},   {true, true, true},   {false, true, true}};
    for (auto s : states) {
        SCOPED_TRACE(std::to_string(s.mono) + std::to_string(s.ingress) + std::to_string(s.flag));
        skb->mono_tstamp = s.mono;
        skb->tc_at_ingress = s.ingress;
        skb->tstamp = t;
        access r = read_of(bpf_convert_ctx_access, 152, 8, 0);
        r.tstamp_type_access = s.flag;
        outcome o = run(r, skb);
        // The three settings printed by the trace are in the order monotonic, ingress, flag, so a
        // failure under 110 is the case that expects 0.
        expect_read(o, 0, 1, (s.mono && s.ingress && !s.flag) ? 0 : u64(t), "tstamp read");
        // tstamp_type reads the monotonic flag.
        o = run(read_of(tc_cls_act_convert_ctx_access, 180, 1, 0), skb);
        expect_read(o, 0, 1, s.mono ? 1 : 0, "tstamp_type");
        // A write at ingress without the flag makes the time a receive time.
        access w = store_reg(bpf_convert_ctx_access, 152, 8, 0x99);
        w.tstamp_type_access = s.flag;
        o = run(w, skb);
        ASSERT_EQ(o.err, 0);
        EXPECT_EQ(skb->tstamp, 0x99);
        // Monotonic at ingress without the flag ends as 0; with the flag, or away from ingress, a
        // set bit stays 1. A clear bit is not set by the write.
        EXPECT_EQ(bool(skb->mono_tstamp), s.mono && !(s.ingress && !s.flag));
        EXPECT_EQ(bool(skb->tc_at_ingress), s.ingress);
        access wi = store_imm(bpf_convert_ctx_access, 152, 8, -5);
        wi.tstamp_type_access = s.flag;
        // The register store above may have cleared the bit, so it is set up again for the
        // immediate form. That form is a separate path, as its value is sign-extended from 32
        // bits.
        skb->mono_tstamp = s.mono;
        ASSERT_EQ(run(wi, skb).err, 0);
        EXPECT_EQ(skb->tstamp, -5);
        EXPECT_EQ(bool(skb->mono_tstamp), s.mono && !(s.ingress && !s.flag));
    }
    skb->mono_tstamp = 0;
    skb->tc_at_ingress = 0;
}

TEST_F(ConvertCtx, the_bit_masks_match_the_descriptor_fields)
{
    // Each flag set alone shows in the byte and mask the conversions use,
    // whatever the byte order: read back through the converted program.
    sk_buff* s = skb;
    s->mono_tstamp = 1;
    s->tc_at_ingress = 0;
    // Each bit is set with the other clear, so a mask that picked the wrong bit of the two would
    // give the opposite answer in both checks.
    expect_read(run(read_of(tc_cls_act_convert_ctx_access, 180, 1, 0), s), 0, 1, 1, "mono alone");
    s->mono_tstamp = 0;
    s->tc_at_ingress = 1;
    expect_read(run(read_of(tc_cls_act_convert_ctx_access, 180, 1, 0), s), 0, 1, 0, "ingress alone");
    s->tc_at_ingress = 0;
    for (u8 pt = 0; pt < 8; pt++) {
        s->pkt_type = pt;
        // These flags are set so that, should they share a byte with the packet type, a mask that
        // is too wide or a wrong shift would add to the value. All eight packet types must come
        // back unchanged.
        s->ignore_df = 1;
        s->queue_change_ok = 1;
        expect_read(run(read_of(bpf_convert_ctx_access, 4, 4, 4), s), 0, 1, pt, "pkt_type " + std::to_string(pt));
    }
}

TEST_F(ConvertCtx, traffic_control_ifindex_and_sk_skb_data_end)
{
    // With a device, the traffic-control form is the two loads.
    outcome o = run(read_of(tc_cls_act_convert_ctx_access, 40, 4, 4), skb);
    expect_read(o, 0, 1, 42, "tc ifindex");
    // Two instructions leave no room for a test of the device pointer, so this form relies on the
    // packet having a device. The socket-filter form below must also work without one.
    EXPECT_EQ(o.access_len, 2u);
    // The socket-filter form tests the device.
    skb->dev = nullptr;
    expect_read(run(read_of(bpf_convert_ctx_access, 40, 4, 4), skb), 0, 1, 0, "no device");
    skb->dev = dev;
    // sk_skb: data_end is the end of the linear data, in any register pair.
    u64 end = ptr32(skb->data + skb_headlen(skb));
    // The expected value is the data pointer plus 100, although the packet is 150 bytes long, so
    // the sequence has to leave out the part held in pages.
    for (u8 ctx : {1, 2, 8, 9}) {
        for (u8 dst : {0, 1, 3, 8, 9}) {
            SCOPED_TRACE(std::to_string(dst) + "=" + std::to_string(ctx));
            outcome d = run(read_of(sk_skb_convert_ctx_access, 80, 4, 0, dst, ctx), skb);
            expect_read(d, dst, ctx, end, "data_end");
            // When the result replaces the context pointer, the first load into that register
            // would lose the packet while more of its fields are still needed. That form is four
            // instructions longer, and the register check in expect_read shows that any register
            // it borrows is put back.
            EXPECT_EQ(d.access_len, dst == ctx ? 9u : 5u);
        }
    }
    // sk_skb's cb is its own view of the control block.
    auto* scb = reinterpret_cast<sk_skb_cb*>(skb->cb);
    std::memset(scb->data, 0, sizeof(scb->data));
    // Index 4 of this view is program offset 52, and the store at 60 further down lands at index
    // 12.
    scb->data[4] = 0x42;
    o = run(read_of(sk_skb_convert_ctx_access, 52, 1, 0), skb);
    expect_read(o, 0, 1, 0x42, "sk_skb cb");
    EXPECT_TRUE(o.cb_access);
    ASSERT_EQ(run(store_imm(sk_skb_convert_ctx_access, 60, 4, 0x5150), skb).err, 0);
    u32 w;
    std::memcpy(&w, scb->data + 12, 4);
    EXPECT_EQ(w, 0x5150u);
    // Everything else as the packet converter.
    __sk_buff m = skb_model();
    check_fields(sk_skb_convert_ctx_access, PTR_TO_CTX,
                 {{"len", 0, 4, true}, {"family", 88, 4, true, 4, 2}, {"remote_port", 132, 4, true, 4, 2}}, skb, &m);
}

TEST_F(ConvertCtx, flow_dissector_and_xdp_records)
{
    u8 keys[64];
    bpf_flow_dissector fd{};
    fd.flow_keys = reinterpret_cast<bpf_flow_keys*>(keys);
    fd.skb = skb;
    fd.data = skb->data;
    // Set to 60 bytes, unlike the 100 in the packet's own control block, so a conversion that went
    // through the packet instead of this record would give the wrong end.
    fd.data_end = skb->data + 60;
    __sk_buff fm{};
    fm.data = ptr32(fd.data);
    fm.data_end = ptr32(fd.data_end);
    fm.flow_keys = ptr32(keys);
    check_fields(flow_dissector_convert_ctx_access, PTR_TO_CTX,
                 {{"data", 76, 4, false}, {"data_end", 80, 4, false}, {"flow_keys", 144, 8, false}}, &fd, &fm);
    // len is a valid packet field but not one this record offers, so the converter gives no
    // instructions and the pass refuses it.
    EXPECT_EQ(run(read_of(flow_dissector_convert_ctx_access, 0, 4, 4), &fd).err, -EINVAL);

    net_device* out = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    ASSERT_NE(out, nullptr);
    // A different index from the receiving device's 42, so mixing up ingress and egress shows.
    out->ifindex = 77;
    u8 frame[128];
    xdp_rxq_info rxq{};
    rxq.dev = dev;
    rxq.queue_index = 5;
    xdp_txq_info txq{};
    txq.dev = out;
    xdp_buff xdp{};
    // The three pointers are at 24, 32 and 100 bytes into the frame. Only the addresses are read,
    // so the frame needs no contents.
    xdp.data_hard_start = frame;
    xdp.data_meta = frame + 24;
    xdp.data = frame + 32;
    xdp.data_end = frame + 100;
    xdp.rxq = &rxq;
    xdp.txq = &txq;
    // Filled by position, in the order of the offsets checked below: data, data_end, data_meta,
    // ingress index, queue, egress index. The last three are reached through the queue records
    // and, for the two indexes, on through their devices.
    xdp_md xm{ptr32(xdp.data), ptr32(xdp.data_end), ptr32(xdp.data_meta), 42, 5, 77};
    check_fields(xdp_convert_ctx_access, PTR_TO_CTX,
                 {{"data", 0, 4, false},
                  {"data_end", 4, 4, false},
                  {"data_meta", 8, 4, false},
                  {"ingress_ifindex", 12, 4, false},
                  {"rx_queue_index", 16, 4, false},
                  {"egress_ifindex", 20, 4, false}},
                 &xdp, &xm);
    kfree(out);
}

TEST_F(ConvertCtx, socket_pointer_records)
{
    bpf_sock bm{};
    bm.bound_dev_if = u32(sk->sk_bound_dev_if);
    bm.family = sk->sk_family;
    bm.type = sk->sk_type;
    bm.protocol = sk->sk_protocol;
    bm.mark = sk->sk_mark;
    bm.priority = sk->sk_priority;
    // Source means the local side in this record and destination the remote side, so the receive
    // address goes to src and the peer's address to dst.
    bm.src_ip4 = u32(sk->sk_rcv_saddr);
    std::memcpy(bm.src_ip6, sk->sk_v6_rcv_saddr, 16);
    bm.src_port = sk->sk_num;
    bm.dst_port = u16(sk->sk_dport);
    bm.dst_ip4 = u32(sk->sk_daddr);
    std::memcpy(bm.dst_ip6, sk->sk_v6_daddr, 16);
    bm.state = sk->sk_state;
    bm.rx_queue_mapping = 3;
    std::vector<field> fields = {
        {"bound_dev_if", 0, 4, false},   {"family", 4, 4, true, 4, 2},
        {"type", 8, 4, true, 4, 2},      {"protocol", 12, 4, true, 4, 2},
        {"mark", 16, 4, false},          {"priority", 20, 4, false},
        {"src_ip4", 24, 4, true},        {"src_ip6", 28, 16, true},
        {"src_port", 44, 4, true, 4, 2}, {"dst_port", 48, 2, true, 2, 2},
        {"dst_ip4", 52, 4, true},        {"dst_ip6", 56, 16, true},
        {"state", 72, 4, true, 4, 1},    {"rx_queue_mapping", 76, 4, true},
    };
    // No converter is given: the pass has to choose one from the pointer type, and both types must
    // produce the same view.
    for (u32 pt : {PTR_TO_SOCKET, PTR_TO_SOCK_COMMON})
        check_fields(nullptr, pt, fields, sk, &bm);
    // A 4-byte read of dst_port is the port as a whole.
    access a = read_of(nullptr, 48, 4, 4);
    // The whole word is asked for although the port fills just two bytes of it. The result is the
    // port with zeros above it, not whatever follows the port in the socket.
    a.ptr_type = PTR_TO_SOCKET;
    expect_read(run(a, sk), 0, 1, u16(sk->sk_dport), "dst_port as a word");
    // No recorded receive queue reads as -1.
    sk->sk_rx_queue_mapping = 0xffff;
    a = read_of(nullptr, 76, 4, 4);
    a.ptr_type = PTR_TO_SOCKET;
    expect_read(run(a, sk), 0, 1, 0xffffffffu, "no queue");
    sk->sk_rx_queue_mapping = 3;

    tcp_sock* tp = tcp_sk(sk);
    bpf_tcp_sock tm{};
    tm.snd_cwnd = tp->snd_cwnd;
    tm.srtt_us = tp->srtt_us;
    tm.rtt_min = tcp_min_rtt(tp);
    tm.snd_ssthresh = tp->snd_ssthresh;
    tm.rcv_nxt = tp->rcv_nxt;
    tm.snd_nxt = tp->snd_nxt;
    tm.snd_una = tp->snd_una;
    tm.mss_cache = tp->mss_cache;
    tm.ecn_flags = tp->ecn_flags;
    tm.rate_delivered = tp->rate_delivered;
    tm.rate_interval_us = tp->rate_interval_us;
    tm.packets_out = tp->packets_out;
    tm.retrans_out = tp->retrans_out;
    tm.total_retrans = tp->total_retrans;
    tm.segs_in = tp->segs_in;
    tm.data_segs_in = tp->data_segs_in;
    tm.segs_out = tp->segs_out;
    tm.data_segs_out = tp->data_segs_out;
    tm.lost_out = tp->lost_out;
    tm.sacked_out = tp->sacked_out;
    tm.bytes_received = tp->bytes_received;
    tm.bytes_acked = tp->bytes_acked;
    tm.dsack_dups = tp->dsack_dups;
    tm.delivered = tp->delivered;
    tm.delivered_ce = tp->delivered_ce;
    tm.icsk_retransmits = tp->inet_conn.retransmits;
    std::vector<field> tcp_fields;
    for (u32 off = 0; off < sizeof(bpf_tcp_sock); off += 4) {
        if (off == 84 || off == 92)
            continue;
        // The byte counters at 80 and 88 are 8 bytes wide. The extra step below moves past the
        // upper half, so the offsets go 80, 88, 96.
        bool wide = off == 80 || off == 88;
        tcp_fields.push_back({"tcp", off, wide ? 8u : 4u, false});
        if (wide)
            off += 4;
    }
    check_fields(nullptr, PTR_TO_TCP_SOCK, tcp_fields, sk, &tm);
    // The upper halves of the byte counters are no field starts.
    for (s16 off : {84, 92}) {
        // A read that starts in the middle of a counter must be refused and not answered with half
        // of its value.
        access h = read_of(nullptr, off, 4, 0);
        h.ptr_type = PTR_TO_TCP_SOCK;
        EXPECT_EQ(run(h, sk).err, -EINVAL);
        EXPECT_EQ(log_text(), "bpf verifier is misconfigured\n");
    }

    xdp_sock xs{9};
    bpf_xdp_sock xm{9};
    check_fields(nullptr, PTR_TO_XDP_SOCK, {{"queue_id", 0, 4, false}}, &xs, &xm);
}

TEST_F(ConvertCtx, socket_operations_record)
{
    tcp_sock* tp = tcp_sk(sk);
    bpf_sock_ops_kern k{};
    k.sk = sk;
    for (int i = 0; i < 4; i++)
        k.args[i] = 0x100u + u32(i);
    k.op = 4;
    k.is_fullsock = 1;
    skb->cb[0] = 0;
    // The TCP view lies over the same control block as the packet record, so the data_end stored
    // by SetUp can no longer be relied on. The end of the data is passed in k.skb_data_end
    // instead.
    TCP_SKB_CB(skb)->tcp_flags = 0x12;
    bpf_sock_ops m{};
    // Rebuilds the expected record for the present state of k, so it has to be called after each
    // change to is_fullsock or the packet.
    auto model = [&]() {
        m = {};
        m.op = k.op;
        for (int i = 0; i < 4; i++)
            m.args[i] = k.args[i];
        m.family = sk->sk_family;
        m.remote_ip4 = u32(sk->sk_daddr);
        m.local_ip4 = u32(sk->sk_rcv_saddr);
        std::memcpy(m.remote_ip6, sk->sk_v6_daddr, 16);
        std::memcpy(m.local_ip6, sk->sk_v6_rcv_saddr, 16);
        m.remote_port = u16(sk->sk_dport);
        m.local_port = sk->sk_num;
        m.is_fullsock = k.is_fullsock;
        m.state = sk->sk_state;
        // The TCP counters, the transmit hash and the socket pointer exist for a full socket only;
        // otherwise they must read as 0. Family, addresses, ports and state above are available in
        // both cases.
        if (k.is_fullsock) {
            m.snd_cwnd = tp->snd_cwnd;
            m.srtt_us = tp->srtt_us;
            m.cb_flags = tp->bpf_sock_ops_cb_flags;
            m.rtt_min = tcp_min_rtt(tp);
            m.snd_ssthresh = tp->snd_ssthresh;
            m.rcv_nxt = tp->rcv_nxt;
            m.snd_nxt = tp->snd_nxt;
            m.snd_una = tp->snd_una;
            m.mss_cache = tp->mss_cache;
            m.ecn_flags = tp->ecn_flags;
            m.rate_delivered = tp->rate_delivered;
            m.rate_interval_us = tp->rate_interval_us;
            m.packets_out = tp->packets_out;
            m.retrans_out = tp->retrans_out;
            m.total_retrans = tp->total_retrans;
            m.segs_in = tp->segs_in;
            m.data_segs_in = tp->data_segs_in;
            m.segs_out = tp->segs_out;
            m.data_segs_out = tp->data_segs_out;
            m.lost_out = tp->lost_out;
            m.sacked_out = tp->sacked_out;
            m.sk_txhash = sk->sk_txhash;
            m.bytes_received = tp->bytes_received;
            m.bytes_acked = tp->bytes_acked;
            m.sk = ptr32(sk);
        }
        // Without a packet, its data pointer, length, flags and hardware time must read as 0 and
        // not go through the null pointer.
        m.skb_data = k.skb ? ptr32(k.skb->data) : 0;
        m.skb_data_end = ptr32(k.skb_data_end);
        m.skb_len = k.skb ? k.skb->len : 0;
        m.skb_tcp_flags = k.skb ? TCP_SKB_CB(k.skb)->tcp_flags : 0;
        m.skb_hwtstamp = k.skb ? skb_shinfo(k.skb)->hw_tstamp : 0;
    };
    std::vector<field> fields;
    for (u32 off = 0; off < 168; off += 4)
        fields.push_back({"sock_ops", off, 4, false});
    for (u32 off : {168u, 176u, 184u, 192u, 200u, 216u})
        fields.push_back({"sock_ops 8", off, 8, false});
    fields.push_back({"skb_len", 208, 4, false});
    fields.push_back({"skb_tcp_flags", 212, 4, true, 4, 1});
    // The four combinations of the two guards. A guarded read must give 0 on the closed side, and
    // in both cases leave the other registers alone, including when the destination is the context
    // register.
    for (bool full : {true, false}) {
        for (bool with_skb : {true, false}) {
            SCOPED_TRACE(std::string(full ? "full" : "request") + (with_skb ? " with packet" : ""));
            k.is_fullsock = full;
            k.skb = with_skb ? skb : nullptr;
            k.skb_data_end = with_skb ? skb->data + skb_headlen(skb) : nullptr;
            model();
            check_fields(sock_ops_convert_ctx_access, PTR_TO_CTX, fields, &k, &m);
        }
    }
    // The reply and the transmit hash are written; the hash only of a
    // full socket, with the scratch register put back.
    k.is_fullsock = 1;
    ASSERT_EQ(run(store_reg(sock_ops_convert_ctx_access, 4, 4, 0xcafe), &k).err, 0);
    EXPECT_EQ(k.reply, 0xcafeu);
    // R9 and R8 are tried as the value register because a scratch register fixed at either would
    // overwrite the value before it is stored.
    for (u8 val : {2, 9, 8}) {
        outcome o = run(store_reg(sock_ops_convert_ctx_access, 164, 4, 0x1234 + val, val), &k);
        ASSERT_EQ(o.err, 0);
        EXPECT_EQ(sk->sk_txhash, 0x1234u + val);
        for (u8 r = 0; r < 10; r++) {
            if (r != 1 && r != val) {
                EXPECT_EQ(o.regs[r], reg_init(r)) << "R" << int(r);
            }
        }
    }
    // The immediate form has no value register to avoid but goes through the same guard.
    ASSERT_EQ(run(store_imm(sock_ops_convert_ctx_access, 164, 4, 0x77), &k).err, 0);
    EXPECT_EQ(sk->sk_txhash, 0x77u);
    // The write still converts and runs without an error; it simply has no effect, and the 0x77
    // from before must remain.
    k.is_fullsock = 0;
    ASSERT_EQ(run(store_imm(sock_ops_convert_ctx_access, 164, 4, 0x88), &k).err, 0);
    EXPECT_EQ(sk->sk_txhash, 0x77u);
}

TEST_F(ConvertCtx, message_reuseport_and_lookup_records)
{
    u8 buf[64];
    sk_msg msg{};
    msg.data = buf;
    msg.data_end = buf + 40;
    // The size comes from the scatter list's own count and is not worked out from the two
    // pointers.
    msg.sg.size = 40;
    msg.sk = sk;
    sk_msg_md mm{};
    mm.data = ptr32(buf);
    mm.data_end = ptr32(buf + 40);
    mm.family = sk->sk_family;
    mm.remote_ip4 = u32(sk->sk_daddr);
    mm.local_ip4 = u32(sk->sk_rcv_saddr);
    std::memcpy(mm.remote_ip6, sk->sk_v6_daddr, 16);
    std::memcpy(mm.local_ip6, sk->sk_v6_rcv_saddr, 16);
    mm.remote_port = u16(sk->sk_dport);
    mm.local_port = sk->sk_num;
    mm.size = 40;
    mm.sk = ptr32(sk);
    // Pointers are read at their full 8 bytes; the loop adds the words from 16 to 68 in between.
    std::vector<field> mf = {{"data", 0, 8, false}, {"data_end", 8, 8, false}, {"sk", 72, 8, false}};
    for (u32 off = 16; off < 72; off += 4)
        mf.push_back({"msg", off, 4, false});
    check_fields(sk_msg_convert_ctx_access, PTR_TO_CTX, mf, &msg, &mm);

    struct sock* other = sk;
    sk_reuseport_kern rk{};
    rk.skb = skb;
    rk.sk = sk;
    rk.migrating_sk = other;
    // Just 20 bytes past the data, where the packet's linear part has 100, so the end has to come
    // from this record.
    rk.data_end = skb->data + 20;
    rk.hash = 0x9abcdef0;
    rk.bind_inany = true;
    sk_reuseport_md rm{};
    rm.data = ptr32(skb->data);
    rm.data_end = ptr32(rk.data_end);
    rm.len = skb->len;
    rm.eth_protocol = u16(skb->protocol);
    // Taken from the socket, while the Ethernet protocol above comes from the packet.
    rm.ip_protocol = sk->sk_protocol;
    rm.bind_inany = 1;
    rm.hash = rk.hash;
    rm.sk = ptr32(sk);
    rm.migrating_sk = ptr32(other);
    check_fields(sk_reuseport_convert_ctx_access, PTR_TO_CTX,
                 {{"data", 0, 8, false},
                  {"data_end", 8, 8, false},
                  {"len", 16, 4, true},
                  {"eth_protocol", 20, 4, true, 4, 2},
                  {"ip_protocol", 24, 4, true, 4, 2},
                  {"bind_inany", 28, 4, true, 4, 1},
                  {"hash", 32, 4, false},
                  {"sk", 40, 8, false},
                  {"migrating_sk", 48, 8, false}},
                 &rk, &rm);

    u8 saddr6[16], daddr6[16];
    for (int i = 0; i < 16; i++) {
        saddr6[i] = u8(i * 3);
        daddr6[i] = u8(255 - i);
    }
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        bpf_sk_lookup_kern lk{};
        lk.family = v6 ? AF_INET6 : AF_INET;
        lk.protocol = IPPROTO_TCP;
        lk.sport = be16(0x2211);
        lk.dport = 8080;
        // The IPv4 pair is set in both rounds and must read the same in both.
        lk.v4.saddr = be32(0x01020304);
        lk.v4.daddr = be32(0x05060708);
        // For IPv4 both pointers are null. Reads of the IPv6 addresses must then give zeros, at
        // every width, and the model leaves them zero for that round.
        lk.v6.saddr = v6 ? saddr6 : nullptr;
        lk.v6.daddr = v6 ? daddr6 : nullptr;
        // Null in the IPv4 round, where it must read as 0.
        lk.selected_sk = v6 ? sk : nullptr;
        lk.ingress_ifindex = 42;
        sk_lookup_md lm{};
        lm.sk = ptr32(lk.selected_sk);
        lm.family = lk.family;
        lm.protocol = lk.protocol;
        lm.remote_ip4 = u32(lk.v4.saddr);
        lm.local_ip4 = u32(lk.v4.daddr);
        if (v6) {
            std::memcpy(lm.remote_ip6, saddr6, 16);
            std::memcpy(lm.local_ip6, daddr6, 16);
        }
        // The remote port keeps its network-order bits; the local port is a plain number, here
        // 8080.
        lm.remote_port = u16(lk.sport);
        lm.local_port = lk.dport;
        lm.ingress_ifindex = 42;
        check_fields(sk_lookup_convert_ctx_access, PTR_TO_CTX,
                     {{"sk", 0, 8, false},
                      {"family", 8, 4, true, 4, 2},
                      {"protocol", 12, 4, true, 4, 2},
                      {"remote_ip4", 16, 4, true},
                      {"remote_ip6", 20, 16, true},
                      {"remote_port", 36, 2, true, 2, 2},
                      {"pad", 38, 2, true, 2, 2},
                      {"local_ip4", 40, 4, true},
                      {"local_ip6", 44, 16, true},
                      {"local_port", 60, 4, true, 4, 2},
                      {"ingress_ifindex", 64, 4, true}},
                     &lk, &lm);
        // A 4-byte read of remote_port is the port as a whole.
        expect_read(run(read_of(sk_lookup_convert_ctx_access, 36, 4, 0), &lk), 0, 1, u16(lk.sport), "port word");
    }
}

// ---- The pass -----------------------------------------------------------------------------------

int pull_calls;
// What the next call of test_pull returns. Zero is success, and anything else stands for a failed
// copy.
u64 pull_result;
// Takes the place of the pull helper in the prologue test. The prologue must ask for length 0. On
// success the cloned bit is cleared, as the buffer now has its own data; on failure it stays set.
u64 test_pull(u64 skb, u64 len, u64, u64, u64)
{
    pull_calls++;
    EXPECT_EQ(len, 0u);
    if (!pull_result)
        reinterpret_cast<sk_buff*>(orvek::uintptr_t(skb))->cloned = 0;
    return pull_result;
}

TEST_F(ConvertCtx, the_unclone_prologue_runs_before_a_writing_program)
{
    // Round 0 is traffic control, round 1 is sk_skb. They differ in their prologue hook and in the
    // verdict returned when the packet cannot be made writable: 2 and 0.
    for (int type = 0; type < 2; type++) {
        bpf_verifier_ops ops{};
        ops.convert_ctx_access = type ? sk_skb_convert_ctx_access : tc_cls_act_convert_ctx_access;
        ops.gen_prologue = type ? sk_skb_prologue : tc_cls_act_prologue;
        s32 drop = type ? 0 : 2;
        for (bool write : {false, true}) {
            // r0 = skb->len; exit
            std::vector<bpf_insn> p = {I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0), I(BPF_JMP | BPF_EXIT)};
            bpf_verifier_env* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(*env), GFP_KERNEL));
            env->ops = &ops;
            // The pass adds the prologue depending on this flag, so the round without direct
            // writes must leave the program at its two instructions.
            env->seen_direct_write = write;
            env->prog = bpf_prog_alloc(u32(bpf_prog_size(2)), GFP_KERNEL);
            env->prog->len = 2;
            std::memcpy(env->prog->insnsi, p.data(), sizeof(bpf_insn) * 2);
            env->insn_aux_data = static_cast<bpf_insn_aux_data*>(kvzalloc(3 * sizeof(bpf_insn_aux_data), GFP_KERNEL));
            env->insn_aux_data[0].ptr_type = PTR_TO_CTX;
            env->insn_aux_data[0].ctx_field_size = 4;
            env->subprog_cnt = 1;
            env->subprog_info[1].start = 2;
            ASSERT_EQ(convert_ctx_accesses(env), 0);
            bpf_prog* prog = env->prog;
            // Ten instructions go in front of the original two. The positions 5 and 7 used below
            // are the helper call and the immediate of the drop verdict.
            ASSERT_EQ(prog->len, write ? 12u : 2u);
            if (write) {
                EXPECT_EQ(prog->insnsi[5].code, BPF_JMP | BPF_CALL);
                EXPECT_EQ(prog->insnsi[5].imm, BPF_FUNC_skb_pull_data);
                EXPECT_EQ(prog->insnsi[7].imm, drop);
                // The interpreter finds a helper by adding the immediate to the address of
                // __bpf_call_base. The helper number placed by the prologue must therefore be
                // replaced by that distance before the program can run, and the distance must fit
                // in 32 bits.
                prog->insnsi[5].imm = s32(reinterpret_cast<orvek::uintptr_t>(&test_pull) -
                                          reinterpret_cast<orvek::uintptr_t>(&__bpf_call_base));
                // A packet that is not cloned skips the helper. A cloned one calls it once and, if
                // that works, goes on to return len, which also shows that R1 was restored after
                // the call. If it fails, the drop verdict is returned and the program's own load
                // is not reached.
                struct {
                    bool cloned;
                    u64 result;
                    u32 ret;
                    int calls;
                } runs[] = {{false, 0, skb->len, 0}, {true, 0, skb->len, 1}, {true, u64(-ENOMEM), u32(drop), 1}};
                for (auto r : runs) {
                    // Set for every run, because a successful pull clears it.
                    skb->cloned = r.cloned;
                    pull_calls = 0;
                    pull_result = r.result;
                    EXPECT_EQ(bpf_interpreter_entry(512)(skb, prog->insnsi), r.ret);
                    EXPECT_EQ(pull_calls, r.calls);
                }
                // The failed run leaves the bit set, although this buffer was never really cloned,
                // and TearDown is going to free it.
                skb->cloned = 0;
            } else {
                EXPECT_EQ(bpf_interpreter_entry(512)(skb, prog->insnsi), skb->len);
            }
            kvfree(env->insn_aux_data);
            __bpf_prog_free(env->prog);
            kvfree(env);
        }
    }
    // The no-op prologue writes nothing even for a writing program.
    bpf_insn buf[16];
    EXPECT_EQ(bpf_noop_prologue(buf, true, nullptr), 0);
}

// A converter that returns a valid instruction but leaves the width of the kernel field unset,
// through the last parameter it ignores. The pass must notice this when a field size was recorded.
u32 no_target(bpf_access_type, const bpf_insn* si, bpf_insn* buf, bpf_prog*, u32*)
{
    buf[0] = *si;
    return 1;
}

TEST_F(ConvertCtx, the_pass_refuses_what_it_cannot_rewrite)
{
    // A direct write in a type without prologue hook.
    bpf_verifier_ops plain{};
    plain.convert_ctx_access = bpf_convert_ctx_access;
    {
        std::vector<bpf_insn> p = {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0), I(BPF_JMP | BPF_EXIT)};
        bpf_verifier_env* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(*env), GFP_KERNEL));
        env->ops = &plain;
        // The program has no context access at all, so the refusal must come from the missing
        // prologue hook alone.
        env->seen_direct_write = true;
        env->prog = bpf_prog_alloc(u32(bpf_prog_size(2)), GFP_KERNEL);
        env->prog->len = 2;
        std::memcpy(env->prog->insnsi, p.data(), sizeof(bpf_insn) * 2);
        env->insn_aux_data = static_cast<bpf_insn_aux_data*>(kvzalloc(3 * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        env->log.level = BPF_LOG_KERNEL;
        EXPECT_EQ(convert_ctx_accesses(env), -EINVAL);
        EXPECT_STREQ(env->log.kbuf, "bpf verifier is misconfigured\n");
        kvfree(env->insn_aux_data);
        __bpf_prog_free(env->prog);
        kvfree(env);
    }
    // flow_keys has no packet conversion.
    EXPECT_EQ(run(read_of(bpf_convert_ctx_access, 144, 8, 0), skb).err, -EINVAL);
    EXPECT_EQ(log_text(), "bpf verifier is misconfigured\n");
    // A recorded field size the converter gives no width for.
    EXPECT_EQ(run(read_of(no_target, 0, 4, 4), skb).err, -EINVAL);
    EXPECT_EQ(log_text(), "bpf verifier is misconfigured\n");
    // A narrowed write.
    access w = store_reg(bpf_convert_ctx_access, 8, 2, 1);
    // Two bytes of a 4-byte field. A narrow read can be cut from a wider load, but a wider store
    // would overwrite the other bytes, so the pass must refuse.
    w.field_size = 4;
    EXPECT_EQ(run(w, skb).err, -EINVAL);
    EXPECT_EQ(log_text(), "bpf verifier narrow ctx access misconfigured\n");
    // A context access of a type without converter stays as it is.
    access keep = read_of(nullptr, 8, 4, 0);
    outcome o = run(keep, skb);
    ASSERT_EQ(o.err, 0);
    EXPECT_EQ(o.access_len, 1u);
}

TEST_F(ConvertCtx, stack_spills_get_a_barrier_and_typed_loads_become_fault_tolerant)
{
    // This program is inspected and not run, so its loads need no valid pointers. In order: a
    // spill to the stack, a plain load, a sign-extending load, a store, and the exit.
    std::vector<bpf_insn> p = {I(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8), I(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 4),
                               I(BPF_LDX | BPF_MEMSX | BPF_H, 2, 1, 6), I(BPF_STX | BPF_MEM | BPF_W, 1, 2, 0),
                               I(BPF_JMP | BPF_EXIT)};
    bpf_verifier_ops ops{};
    bpf_verifier_env* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(*env), GFP_KERNEL));
    env->ops = &ops;
    env->prog = bpf_prog_alloc(u32(bpf_prog_size(u32(p.size()))), GFP_KERNEL);
    env->prog->len = u32(p.size());
    std::memcpy(env->prog->insnsi, p.data(), sizeof(bpf_insn) * p.size());
    env->insn_aux_data =
        static_cast<bpf_insn_aux_data*>(kvzalloc((p.size() + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
    // The pass takes these marks as the checking walk would have left them: one spill that needs a
    // barrier, and three accesses through typed pointers, one of them untrusted.
    env->insn_aux_data[0].sanitize_stack_spill = true;
    env->insn_aux_data[1].ptr_type = PTR_TO_BTF_ID;
    env->insn_aux_data[2].ptr_type = PTR_TO_BTF_ID | PTR_UNTRUSTED;
    env->insn_aux_data[3].ptr_type = PTR_TO_BTF_ID;
    env->subprog_cnt = 1;
    env->subprog_info[1].start = u32(p.size());
    ASSERT_EQ(convert_ctx_accesses(env), 0);
    bpf_insn* q = env->prog->insnsi;
    // Five instructions became six: only the barrier is added, directly after the spill, while the
    // two loads are changed in place.
    ASSERT_EQ(env->prog->len, 6u);
    EXPECT_EQ(q[0].code, BPF_STX | BPF_MEM | BPF_DW);
    EXPECT_EQ(q[1].code, BPF_ST | BPF_NOSPEC);
    EXPECT_EQ(q[2].code, BPF_LDX | BPF_PROBE_MEM | BPF_W);
    EXPECT_EQ(q[3].code, BPF_LDX | BPF_PROBE_MEMSX | BPF_H);
    // The store through a typed pointer keeps its ordinary form; just the loads are changed.
    EXPECT_EQ(q[4].code, BPF_STX | BPF_MEM | BPF_W);
    // One exception entry for each of the two changed loads.
    EXPECT_EQ(env->prog->aux->num_exentries, 2u);
    kvfree(env->insn_aux_data);
    __bpf_prog_free(env->prog);
    kvfree(env);
}

TEST_F(ConvertCtx, random_packet_reads_agree_with_the_model)
{
    // The fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20270101);
    for (int n = 0; n < 400; n++) {
        skb->pkt_type = rng() & 7;
        skb->mark = rng();
        skb->queue_mapping = u16(rng());
        // Half of the steps have no VLAN word at all, a case that 32 random bits would almost
        // never give.
        skb->vlan_all = (rng() & 1) ? rng() : 0;
        skb->priority = rng();
        skb->iif = int(rng());
        skb->hash = rng();
        // Values 0 to 3 fall on both sides of the limit below which the identifier reads as 0.
        skb->napi_id = rng() % 4;
        skb->tc_index = u16(rng());
        skb->mono_tstamp = rng() & 1;
        skb->tc_at_ingress = rng() & 1;
        skb->tstamp = s64(u64(rng()) << 32 | rng());
        skb_shinfo(skb)->gso_size = u16(rng());
        bool flag = rng() & 1;
        const field& f = skb_fields[rng() % skb_fields.size()];
        u32 size = f.width;
        if (f.narrow) {
            u32 sizes[] = {1, 2, 4};
            size = sizes[rng() % 3];
        }
        // Picks a random aligned position inside the field: for a 4-byte field at 24 and a size of
        // 2, either 24 or 26. A whole field has one position, its start.
        u32 at = f.off + (rng() % (f.width / size)) * size;
        bool sx = size < 8 && (rng() & 1);
        // The context can be R1 to R9 and the destination R0 to R9, so they are sometimes the same
        // register. R10 is left out, as it is the read-only frame pointer.
        u8 ctx = u8(1 + rng() % 9);
        u8 dst = u8(rng() % 10);
        // Built after the changes above and with the same flag as the access, since the flag
        // decides whether a delivery time at ingress is shown.
        __sk_buff m = skb_model(flag);
        access a = read_of(bpf_convert_ctx_access, s16(at), size, f.narrow ? 4 : 0, dst, ctx, sx);
        a.tstamp_type_access = flag;
        expect_read(run(a, skb), dst, ctx, expected_field_read(f, &m, at, size, sx),
                    std::string(f.name) + " random " + std::to_string(n));
    }
}

}  // namespace
