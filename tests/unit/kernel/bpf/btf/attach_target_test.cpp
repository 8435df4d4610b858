// The attach-target check on a small hand-built BTF object: the refusals of
// each step with their messages (extension programs on static, unjitted,
// same-type and packet-changing targets among them) and a raw tracepoint's
// target.
#include <orvek/btf.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../bpf_support.h"
#include "../btf_kestrum.h"
#include "verifier_internal.h"

namespace {

// Runs the attach-target check on hand-made program records and a tiny BTF blob, and compares its
// error, its message text and the target information it fills in. The blob is loaded through the
// normal BTF path, or installed as the kernel's BTF for the sleepable case. Program records then
// point at that object and at function information naming its types, and check() clears the caught
// log before each call, so that a test sees the messages of one call only.
std::string& attach_log()
{
    static std::string log;
    return log;
}

}  // namespace

// The check's messages, caught for the tests (see test.cmake).
extern "C" void __wrap__ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz(orvek::bpf_verifier_log*, const char* fmt, ...)
{
    // A message is cut at 511 characters; messages of one call are appended to each other.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    attach_log() += buf;
}

namespace attach_target_test {
namespace {

using namespace orvek;

// BTF numbers types by their position, starting at 1 because 0 is void. The order here must
// therefore follow the records in blob(), and the numbers reach the expected messages: ID_PROTO is
// the 2 in "attach_btf_id 2".
enum : u32 {
    ID_INT = 1,
    ID_PROTO,
    ID_PTR,
    ID_TRACE,
    ID_SECURITY,
    ID_PLAIN,
    ID_OTHER,
    ID_GLOBAL,
};

// int; int (void); a pointer to it; typedefs btf_trace_sched_switch and
// other naming the pointer; functions security_file_open, plain_fn and
// global_fn of the prototype.
std::vector<u8> blob()
{
    // The section opens with a NUL, so that name offset 0 is the empty name, which the prototype
    // and the pointer use.
    std::string strs(1, '\0');
    // Returns the offset at which the name starts: "int" lands at 1 and the next name at 5. The
    // braces of w evaluate from left to right, so names are laid down in record order.
    auto str = [&](const char* s) {
        u32 off = u32(strs.size());
        strs += s;
        strs += '\0';
        return off;
    };
    // The kind sits in bits 24 and up. For a function the low field holds its linkage instead of a
    // count, and 1 means global.
    auto info = [](u32 kind, u32 vlen) { return (kind << 24) | vlen; };
    // A record is a name offset, the info word and a size or type ID. The integer alone has a
    // fourth word, which makes it signed and 32 bits wide.
    std::vector<u32> w = {
        str("int"), info(BTF_KIND_INT, 0), 4, (1u << 24) | 32,
        0, info(BTF_KIND_FUNC_PROTO, 0), ID_INT,
        0, info(BTF_KIND_PTR, 0), ID_PROTO,
        str("btf_trace_sched_switch"), info(BTF_KIND_TYPEDEF, 0), ID_PTR,
        str("security_file_open"), info(BTF_KIND_FUNC, 1), ID_PROTO,
        str("plain_fn"), info(BTF_KIND_FUNC, 1), ID_PROTO,
        str("other"), info(BTF_KIND_TYPEDEF, 0), ID_PTR,
        str("global_fn"), info(BTF_KIND_FUNC, 1), ID_PROTO,
    };
    btf_header h{};
    h.magic = BTF_MAGIC;
    h.version = 1;
    h.hdr_len = sizeof(h);
    h.type_len = u32(w.size() * 4);
    // Section offsets count from the end of the header. The type offset stays 0, so the strings
    // begin right where the types end.
    h.str_off = h.type_len;
    h.str_len = u32(strs.size());
    std::vector<u8> out(sizeof(h) + h.type_len + h.str_len);
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + sizeof(h), w.data(), h.type_len);
    std::memcpy(out.data() + sizeof(h) + h.type_len, strs.data(), strs.size());
    return out;
}

// Holds one reference to the loaded blob for its lifetime. If loading fails, btf stays null, which
// is why the tests assert on it first.
struct object {
    struct btf* btf = nullptr;
    object()
    {
        std::vector<u8> b = blob();
        bpf_attr a{};
        a.btf_load.btf = reinterpret_cast<std::uintptr_t>(b.data());
        a.btf_load.btf_size = u32(b.size());
        int fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
        if (fd < 0)
            return;
        btf = btf_get_by_fd(fd);
        // The descriptor is only a way to the object; the reference taken just above keeps it
        // alive afterwards.
        host_syscall(6, unsigned(fd));
        if (IS_ERR(btf))
            btf = nullptr;
    }
    ~object()
    {
        if (btf)
            btf_put(btf);
    }
};

// A program record with its aux record, as the check reads them.
struct prog {
    // Zeroed storage for a program of one instruction. Because p points into this buffer and
    // p->aux at the member below, a copied record would still refer to the old one.
    std::vector<unsigned char> mem = std::vector<unsigned char>(bpf_prog_size(1), 0);
    bpf_prog_aux aux{};
    // The subprograms of a target, as instruction offset and type ID. ID_PLAIN is left out on
    // purpose, so that looking it up fails with "Subprog plain_fn doesn't exist".
    bpf_func_info info[2] = {{0, ID_GLOBAL}, {4, ID_SECURITY}};
    bpf_func_info_aux info_aux[2] = {};
    bpf_prog* p;
    prog(u32 type, u32 attach_type)
    {
        p = reinterpret_cast<bpf_prog*>(mem.data());
        p->aux = &aux;
        p->type = type;
        p->expected_attach_type = attach_type;
    }
    // A loaded target with BTF and function information, JIT-compiled.
    void as_target(struct btf* btf)
    {
        // Borrows the BTF without taking a reference, so its owner must outlive this record.
        aux.btf = btf;
        aux.func_info = info;
        aux.func_info_aux = info_aux;
        aux.func_info_cnt = 2;
        p->jited = 1;
    }
};

// Program types come first, attach types on the next line; EXT and ITER are both 28 without
// clashing, as they belong to different numberings.
constexpr u32 TRACING = 26, EXT = 28, SCHED_CLS = 3;
constexpr u32 RAW_TP = 23, FENTRY = 24, ITER = 28;

// A null tgt stands for attaching to the kernel rather than to another program.
int check(const prog& pr, const prog* tgt, u32 btf_id, bpf_attach_target_info* info)
{
    attach_log().clear();
    bpf_verifier_log log{};
    log.level = BPF_LOG_LEVEL1;
    return bpf_check_attach_target(&log, pr.p, tgt ? tgt->p : nullptr, btf_id, info);
}

TEST(AttachTarget, Refusals)
{
    object o;
    ASSERT_NE(o.btf, nullptr);
    // Each row starts from the same extension and target and spoils one thing, through setup, the
    // type ID or the missing target. The log is compared as a whole, so an additional message
    // would fail the row too.
    struct row {
        const char* name;
        void (*setup)(prog& pr, prog& tgt);
        bool with_target;
        u32 btf_id;
        int err;
        const char* log;
    } rows[] = {
        {"no btf_id", [](prog&, prog&) {}, true, 0, -EINVAL, "Tracing programs must provide btf_id\n"},
        {"no BTF", [](prog& p, prog&) { p.aux.attach_btf = nullptr; }, false, ID_PLAIN, -EINVAL,
         "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n"},
        {"no such type", [](prog&, prog&) {}, true, 99, -EINVAL, "attach_btf_id 99 is invalid\n"},
        {"no name", [](prog&, prog&) {}, true, ID_PROTO, -EINVAL, "attach_btf_id 2 doesn't have a name\n"},
        {"no such subprogram", [](prog&, prog&) {}, true, ID_PLAIN, -EINVAL, "Subprog plain_fn doesn't exist\n"},
        {"static target", [](prog&, prog& t) { t.info_aux[0].unreliable = true; }, true, ID_GLOBAL, -EINVAL,
         "Cannot replace static functions\n"},
        {"extension not JIT'd", [](prog& p, prog&) { p.p->jit_requested = 0; }, true, ID_GLOBAL, -EINVAL,
         "Extension programs should be JITed\n"},
        {"packet data changed", [](prog& p, prog&) { p.aux.changes_pkt_data = true; }, true, ID_GLOBAL, -EINVAL,
         "Extension program changes packet data, while original does not\n"},
        {"target not JIT'd", [](prog&, prog& t) { t.p->jited = 0; }, true, ID_GLOBAL, -EINVAL,
         "Can attach to only JITed progs\n"},
        {"recursive", [](prog&, prog& t) { t.p->type = EXT; }, true, ID_GLOBAL, -EINVAL,
         "Cannot recursively attach\n"},
        {"fentry target",
         [](prog&, prog& t) {
             t.p->type = TRACING;
             t.p->expected_attach_type = FENTRY;
         },
         true, ID_GLOBAL, -EINVAL, "Cannot extend fentry/fexit\n"},
        {"kernel function", [](prog&, prog&) {}, false, ID_PLAIN, -EINVAL, "Cannot replace kernel functions\n"},
        {"bound to a device", [](prog& p, prog&) { p.aux.dev_bound = true; }, true, ID_GLOBAL, -EINVAL,
         "Target program bound device mismatch"},
    };
    // Both records are rebuilt for each row, so a change made by one setup cannot reach the next.
    for (const row& r : rows) {
        prog ext(EXT, 0);
        ext.p->jit_requested = 1;
        ext.aux.attach_btf = o.btf;
        prog tgt(SCHED_CLS, 0);
        tgt.as_target(o.btf);
        r.setup(ext, tgt);
        bpf_attach_target_info info{};
        EXPECT_EQ(check(ext, r.with_target ? &tgt : nullptr, r.btf_id, &info), r.err) << r.name;
        EXPECT_EQ(attach_log(), r.log) << r.name;
        // A refused check must leave the target information untouched.
        EXPECT_EQ(info.tgt_name, nullptr) << r.name;
    }
}

TEST(AttachTarget, TracingPrograms)
{
    object o;
    ASSERT_NE(o.btf, nullptr);
    prog tgt(TRACING, FENTRY);
    tgt.as_target(o.btf);
    prog fentry(TRACING, FENTRY);
    fentry.aux.attach_btf = o.btf;
    bpf_attach_target_info info{};
    // Both programs are of the tracing type, which is refused even though the function exists in
    // the target.
    EXPECT_EQ(check(fentry, &tgt, ID_GLOBAL, &info), -EINVAL);
    EXPECT_EQ(attach_log(), "Cannot recursively attach\n");

    prog raw(TRACING, RAW_TP);
    raw.aux.attach_btf = o.btf;
    EXPECT_EQ(check(raw, nullptr, ID_TRACE, &info), 0);
    // The prefix btf_trace_ is cut off the typedef's name to give the tracepoint's name.
    EXPECT_STREQ(info.tgt_name, "sched_switch");
    // Reached by following the typedef to the pointer and the pointer to the prototype.
    EXPECT_EQ(info.tgt_type, btf_type_by_id(o.btf, ID_PROTO));
    EXPECT_EQ(info.tgt_addr, 0);
    EXPECT_EQ(info.tgt_mod, nullptr);
    EXPECT_EQ(attach_log(), "");

    // Shared by the refusals below and looked at once at the end, so one that filled in a name
    // would show there.
    bpf_attach_target_info none{};
    // A typedef to the same pointer, refused only because its name lacks the prefix.
    EXPECT_EQ(check(raw, nullptr, ID_OTHER, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "attach_btf_id 7 points to wrong type name other\n");
    EXPECT_EQ(check(raw, nullptr, ID_SECURITY, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "attach_btf_id 5 is not a typedef\n");
    prog other(SCHED_CLS, 0);
    other.as_target(o.btf);
    EXPECT_EQ(check(raw, &other, ID_TRACE, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "Subprog btf_trace_sched_switch doesn't exist\n");
    // Giving the target a subprogram with the typedef's ID gets past the lookup that failed above,
    // so the refusal of the attach type itself is reached.
    other.info[0].type_id = ID_TRACE;
    EXPECT_EQ(check(raw, &other, ID_TRACE, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");

    prog iter(TRACING, ITER);
    iter.aux.attach_btf = o.btf;
    // An iterator has to name a function, and ID_TRACE is a typedef.
    EXPECT_EQ(check(iter, nullptr, ID_TRACE, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "attach_btf_id 4 is not a function\n");
    prog fentry_k(TRACING, FENTRY);
    fentry_k.aux.attach_btf = o.btf;
    EXPECT_EQ(check(fentry_k, nullptr, ID_TRACE, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "attach_btf_id 4 is not a function\n");
    // An attach type no tracing program has.
    prog odd(TRACING, 5);
    odd.aux.attach_btf = o.btf;
    EXPECT_EQ(check(odd, nullptr, ID_PLAIN, &none), -EINVAL);
    // This refusal prints nothing, so the error code is the only sign of it.
    EXPECT_EQ(attach_log(), "");
    // A saved target type that the given target does not have.
    prog again(TRACING, FENTRY);
    again.aux.attach_btf = o.btf;
    // No target program is passed below, so the saved type has nothing to match.
    again.aux.saved_dst_prog_type = SCHED_CLS;
    EXPECT_EQ(check(again, nullptr, ID_PLAIN, &none), -EINVAL);
    EXPECT_EQ(attach_log(), "");
    EXPECT_EQ(none.tgt_name, nullptr);
}

TEST(AttachTarget, SleepableNeedsSleepableFmodretTarget)
{
    // The test blob stands in for the kernel's BTF, so that an fmodret set
    // can be registered on it: global_fn without the sleepable flag,
    // security_file_open with it.
    std::vector<u8> b = blob();
    bpf_test::kestrum_guard k(b.data(), unsigned(b.size()));
    ASSERT_TRUE(k.ok());
    // The pairs follow the set's header in one block, so room for two is added to its size. The
    // set points into this vector, which has to outlive the registration call.
    std::vector<unsigned char> mem(sizeof(btf_id_flags_set) + 2 * sizeof(btf_id_flags_pair));
    auto* set = reinterpret_cast<btf_id_flags_set*>(mem.data());
    set->cnt = 2;
    set->pairs[0] = {ID_GLOBAL, 0};
    set->pairs[1] = {ID_SECURITY, KF_SLEEPABLE};
    btf_kfunc_id_set kset = {nullptr, set, nullptr};
    ASSERT_EQ(register_btf_fmodret_id_set(&kset), 0);

    prog tgt(SCHED_CLS, 0);
    // The target uses the same BTF the set is registered on, so the IDs in the set and in the
    // function information mean the same functions.
    tgt.as_target(k.get());
    prog fentry(TRACING, FENTRY);
    fentry.aux.sleepable = true;
    bpf_attach_target_info info{};
    // Both functions are in the set, so it is the missing KF_SLEEPABLE flag that refuses
    // global_fn.
    EXPECT_EQ(check(fentry, &tgt, ID_GLOBAL, &info), -EINVAL);
    EXPECT_EQ(attach_log(), "global_fn is not sleepable\n");
    // Program and target are unchanged and only the function differs, which shows that the flag
    // decides.
    EXPECT_EQ(check(fentry, &tgt, ID_SECURITY, &info), 0) << attach_log();
    EXPECT_STREQ(info.tgt_name, "security_file_open");
}

}  // namespace
}  // namespace attach_target_test
