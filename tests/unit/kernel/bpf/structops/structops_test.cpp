// struct_ops maps and links, the test descriptor and TCP's congestion-control
// descriptor. Without kernel BTF: the refusals. With a small kernel BTF
// installed (the kernel's own layouts of the tables, the socket records and
// the value types): the descriptors found, maps updated with native-bodied
// programs behind host trampolines, the test run calling a member, and a
// BPF congestion control selected by a TCP socket and called back.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/moduleloader.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/sockptr.h>
#include <orvek/tcp.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../bpf_support.h"
#include "../btf_kestrum.h"
#include "lib/workqueue_boot.h"

using orvek::u32;
using orvek::u64;
using orvek::u8;

namespace {

// The log is built on first use and shared by the whole program: the bpf_log wrapper appends to
// it, and tests compare it and clear it. Nothing trims it in between, so a test that compares the
// whole text has to clear it after each check.
std::string& log_text()
{
    static std::string log;
    return log;
}

// Whether the wrapped generator writes host trampolines (else it answers
// as the architecture does, -ENOTSUPP).
bool host_trampolines = false;

// What a host trampoline enters: the program and its member's model.
struct tramp_ctx {
    // Copied from the link without taking a reference, so the program has to outlive the calls
    // made through its stub.
    orvek::bpf_prog* prog;
    // Held by value, so the thunk does not depend on how long the caller's model lives.
    orvek::btf_func_model model;
};
// Owns the contexts whose raw addresses are written into the stubs. Each one is a separate
// allocation, so its address stays put when the vector grows, and none is removed, so a stub's
// context remains valid until the program ends.
std::vector<std::unique_ptr<tramp_ctx>>& tramp_ctxs()
{
    static std::vector<std::unique_ptr<tramp_ctx>> v;
    return v;
}

// Called by the stub with its context in eax and the member's arguments on
// the stack as the caller left them: gathers them into 64-bit words and
// runs the program on them.
__attribute__((regparm(1))) u64 tramp_thunk(tramp_ctx* c, u32 w0, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6,
                                            u32 w7, u32 w8, u32 w9, u32 w10, u32 w11)
{
    // The stub jumps here instead of calling, so the return address on the stack is still that of
    // the member's caller and w0 is the first word the caller pushed. The parameter list is fixed
    // at twelve words; the loop below uses those the model accounts for.
    const u32 words[12] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11};
    u64 args[12] = {};
    unsigned w = 0;
    // i counts arguments and w counts stack words; they drift apart once an argument takes two
    // words. For sizes 4, 8, 4 the arguments start at words 0, 1 and 3.
    for (unsigned i = 0; i < c->model.nr_args && w < 12; i++) {
        u8 size = c->model.arg_size[i];
        // A 64-bit argument lies in two stack words, low half first, so both are joined and w
        // moves on by two.
        if (size > 4 && w + 1 < 12) {
            args[i] = words[w] | (u64(words[w + 1]) << 32);
            w += 2;
        } else {
            // A narrow argument still fills a whole stack word whose upper bytes mean nothing, so
            // they are masked off: size 1 keeps 0xff, size 2 keeps 0xffff. Testing for 4 or more
            // first also avoids a shift by 32, which is undefined.
            args[i] = size >= 4 ? words[w] : words[w] & ((1u << (8 * size)) - 1);
            w++;
        }
    }
    // The array becomes the program's context, so argument i is word i there, whatever its size
    // was on the stack.
    return c->prog->bpf_func(args, c->prog->insnsi);
}

}  // namespace

// Link-time wrappers (see test.cmake).
extern "C" void __wrap__ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz(orvek::bpf_verifier_log*, const char* fmt, ...)
{
    // The log object passed in is ignored and the message goes to log_text() alone, so tests can
    // call the checks with a null log. A message longer than 511 characters is cut.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_text() += buf;
}

// With the linker's --wrap option this name reaches the kernel's own function, while calls to the
// plain name land in the wrapper below.
extern "C" int __real__ZN5orvek22btf_distill_func_protoEPNS_16bpf_verifier_logEPNS_3btfEPKNS_8btf_typeEPKcPNS_14btf_func_modelE(
    orvek::bpf_verifier_log* log, orvek::btf* btf, const orvek::btf_type* func_proto, const char* name,
    orvek::btf_func_model* m);

// The kernel's model when it gives one; else the model of a prototype of
// integer and pointer arguments.
extern "C" int __wrap__ZN5orvek22btf_distill_func_protoEPNS_16bpf_verifier_logEPNS_3btfEPKNS_8btf_typeEPKcPNS_14btf_func_modelE(
    orvek::bpf_verifier_log* log, orvek::btf* btf, const orvek::btf_type* func_proto, const char* name,
    orvek::btf_func_model* m)
{
    using namespace orvek;
    // The kernel's function goes first and fills m itself when it succeeds.
    int err = __real__ZN5orvek22btf_distill_func_protoEPNS_16bpf_verifier_logEPNS_3btfEPKNS_8btf_typeEPKcPNS_14btf_func_modelE(
        log, btf, func_proto, name, m);
    // Just -EINVAL leads to the fallback; success and other errors go back unchanged. The model is
    // then reset, so nothing from the failed attempt stays in it.
    if (err != -EINVAL)
        return err;
    *m = {};
    // Gives 0 for void, the pointer size for pointers, the type's size otherwise, and -1 when the
    // type has none. The callers read 0 differently: it is fine as a return type and refused as a
    // parameter.
    auto size_of = [&](u32 id) -> int {
        if (!id)
            return 0;
        // Modifiers such as const or typedef are peeled off first, so that a qualified pointer is
        // still seen as a pointer.
        const btf_type* t = btf_type_skip_modifiers(btf, id, nullptr);
        if (t && btf_kind(t) == BTF_KIND_PTR)
            return int(sizeof(void*));
        u32 size = 0;
        // The id is passed by address, but it is the lambda's own copy, so the caller's type id
        // does not change.
        return btf_type_id_size(btf, &id, &size) ? int(size) : -1;
    };
    int ret = size_of(func_proto->type);
    if (ret < 0)
        return -EINVAL;
    m->ret_size = u8(ret);
    // In BTF the parameter records follow directly after the prototype's type record, and the vlen
    // field gives their number.
    const auto* params = reinterpret_cast<const btf_param*>(func_proto + 1);
    m->nr_args = u8(btf_vlen(func_proto));
    for (unsigned i = 0; i < m->nr_args; i++) {
        int s = size_of(params[i].type);
        // Type id 0 is refused here along with types without a size. BTF also marks a variadic
        // tail with such a parameter, so variadic prototypes get no model.
        if (s <= 0)
            return -EINVAL;
        m->arg_size[i] = u8(s);
    }
    return 0;
}

// The host trampoline: mov eax, ctx; mov ecx, thunk; jmp ecx.
extern "C" int __wrap__ZN5orvek27arch_prepare_bpf_trampolineEPNS_15bpf_tramp_imageEPvS2_PKNS_14btf_func_modelEjPNS_14bpf_trampolineES2_(
    orvek::bpf_tramp_image*, void* image, void* image_end, const orvek::btf_func_model* m, u32,
    orvek::bpf_trampoline* tr, void*)
{
    using namespace orvek;
    // Tests clear the flag to see how the callers clean up after a failed trampoline.
    if (!host_trampolines)
        return -ENOTSUPP;
    // Two 5-byte moves and one 2-byte jump.
    constexpr int STUB = 12;
    if (static_cast<u8*>(image_end) - static_cast<u8*>(image) < STUB)
        return -E2BIG;
    // One fentry program is entered per image: the first on the list. An empty list leaves nothing
    // to jump to and is refused.
    orvek::hlist_node* n = tr->progs_hlist[orvek::BPF_TRAMP_FENTRY].first;
    if (!n)
        return -EINVAL;
    auto* link = container_of(n, orvek::bpf_tramp_link, tramp_hlist);
    auto c = std::make_unique<tramp_ctx>();
    c->prog = link->link.prog;
    c->model = *m;
    // Both addresses have to fit in 32 bits, as they become immediate operands. The context's
    // address is taken before its owner is moved into the list; the move transfers ownership and
    // leaves the object where it is.
    u32 ctx = u32(std::uintptr_t(c.get())), thunk = u32(std::uintptr_t(&tramp_thunk));
    tramp_ctxs().push_back(std::move(c));
    // The zero bytes are room for the operands: the context at offset 1 and the thunk at offset 6,
    // each behind its one-byte opcode. The jump target is absolute, so the stub does not depend on
    // where the image lies.
    u8 code[STUB] = {0xb8, 0, 0, 0, 0, 0xb9, 0, 0, 0, 0, 0xff, 0xe1};
    std::memcpy(code + 1, &ctx, 4);
    std::memcpy(code + 6, &thunk, 4);
    std::memcpy(image, code, STUB);
    // Success is the number of bytes written, not 0.
    return STUB;
}

namespace {

using namespace bpf_test;
using namespace orvek;

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// ---- A small kernel BTF with the kernel's own layouts ----

class btf_builder {
public:
    // String offset 0 has to be the empty name, which records without a name refer to. The first
    // real string therefore starts at offset 1.
    btf_builder() { strs_.push_back(0); }

    // Appends the string with its terminator and returns where it starts. Equal strings are stored
    // again: with "int" at offset 1, the next string starts at 5.
    u32 str(const char* s)
    {
        u32 off = u32(strs_.size());
        strs_.insert(strs_.end(), s, s + std::strlen(s) + 1);
        return off;
    }
    // Adds one integer record and returns its id. The extra word holds the encoding in its top
    // byte and the width in bits at the bottom, so a signed 4-byte integer becomes 0x01000020.
    u32 integer(const char* name, u32 size, u32 enc)
    {
        put3(str(name), 1u << 24, size);
        word(enc << 24 | size * 8);
        return ++n_;
    }
    // Target id 0 stands for void, so ptr(0) is a void pointer.
    u32 ptr(u32 to)
    {
        put3(0, 2u << 24, to);
        return ++n_;
    }
    // The element type, index type and count follow the header in a record of their own; the
    // header's size field stays 0.
    u32 array(u32 elem, u32 index, u32 n)
    {
        put3(0, 3u << 24, 0);
        word(elem), word(index), word(n);
        return ++n_;
    }
    u32 fwd(const char* name)
    {
        put3(str(name), 7u << 24, 0);
        return ++n_;
    }
    struct member {
        const char* name;
        u32 type;
        // Given in bytes, as offsetof yields it; strct() turns it into the bit offset that BTF
        // stores.
        u32 byte_off;
    };
    // The header carries the member count in its low bits, and one name, type, offset triple per
    // member follows. A member at byte 8 is stored with offset 64. Member types need their ids
    // beforehand, so they are added first.
    u32 strct(const char* name, u32 size, std::initializer_list<member> ms)
    {
        put3(str(name), 4u << 24 | u32(ms.size()), size);
        for (const member& m : ms)
            put3(str(m.name), m.type, m.byte_off * 8);
        return ++n_;
    }
    // Parameters are written as name and type pairs with name 0, so they are unnamed. A return id
    // of 0 means void.
    u32 proto(u32 ret, std::initializer_list<u32> params)
    {
        put3(0, 13u << 24 | u32(params.size()), ret);
        for (u32 p : params)
            word(0), word(p);
        return ++n_;
    }
    // Puts the header, the type section and the string section together. Both section offsets
    // count from the end of the 24-byte header, so types start at 0 and strings start where the
    // types end.
    std::vector<u8> blob() const
    {
        std::vector<u8> b(24);
        u32 hdr[6] = {0, 24, 0, u32(types_.size() * 4), u32(types_.size() * 4), u32(strs_.size())};
        std::memcpy(b.data(), hdr, sizeof(hdr));
        // The first header word was left 0 above; magic, version and flags now fill its four
        // bytes.
        u16 magic = 0xeb9f;
        std::memcpy(b.data(), &magic, 2);
        b[2] = 1;
        b[3] = 0;
        const u8* t = reinterpret_cast<const u8*>(types_.data());
        b.insert(b.end(), t, t + types_.size() * 4);
        b.insert(b.end(), strs_.begin(), strs_.end());
        return b;
    }

private:
    void word(u32 w) { types_.push_back(w); }
    void put3(u32 a, u32 b, u32 c) { word(a), word(b), word(c); }
    std::vector<u32> types_;
    std::vector<u8> strs_;
    // Id of the last type added. BTF numbers types by their position, starting at 1 because 0 is
    // void, so each record has to raise this exactly once or all later ids would be off.
    u32 n_ = 0;
};

struct kernel_types {
    // Type ids within the blob below; they mean something just while that blob is the installed
    // kernel BTF.
    u32 tcp_ops, tcp_value, dummy_ops, dummy_value, dummy_state, sock, tcp_sock;
    u32 proto_state;  // int (struct bpf_dummy_ops_state *)
    u32 proto_ssthresh;
    std::vector<u8> blob;
};

// Dummy table padding: the test table ends in 4 bytes of padding.
constexpr u32 DUMMY_OPS_SIZE = 16;

kernel_types make_kernel_btf()
{
    kernel_types k{};
    btf_builder b;
    u32 int_t = b.integer("int", 4, 1);
    u32 u32_t = b.integer("unsigned int", 4, 0);
    u32 char_t = b.integer("char", 1, 2);
    // The socket types have their real sizes but no members: the tests need them as ids to point
    // at and to compare with.
    k.sock = b.strct("sock", sizeof(sock), {});
    k.tcp_sock = b.strct("tcp_sock", sizeof(tcp_sock), {});
    u32 sock_p = b.ptr(k.sock);
    u32 module_p = b.ptr(b.fwd("module"));
    u32 list_head_t = b.strct("list_head", sizeof(list_head), {});
    u32 name_t = b.array(char_t, int_t, TCP_CA_NAME_MAX);
    u32 void_p = b.ptr(0);
    k.proto_ssthresh = b.proto(u32_t, {sock_p});
    u32 u32_fn = b.ptr(k.proto_ssthresh);
    u32 avoid_fn = b.ptr(b.proto(0, {sock_p, u32_t, u32_t}));
    u32 event_fn = b.ptr(b.proto(0, {sock_p, u32_t}));
    u32 sample_fn = b.ptr(b.proto(0, {sock_p, void_p}));
    u32 sk_fn = b.ptr(b.proto(0, {sock_p}));
    u32 info_fn = b.ptr(b.proto(u32_t, {sock_p, u32_t, void_p, void_p}));
    using T = tcp_congestion_ops;
    // The order of the members matters as much as their offsets. A program's expected_attach_type,
    // the func_models index and the M_ constants below are positions in this list, so an insertion
    // in the middle shifts them all. The offsets come from the compiled structure, so descriptor
    // and BTF agree.
    k.tcp_ops = b.strct("tcp_congestion_ops", sizeof(T),
                        {{"ssthresh", u32_fn, offsetof(T, ssthresh)},
                         {"cong_avoid", avoid_fn, offsetof(T, cong_avoid)},
                         {"set_state", event_fn, offsetof(T, set_state)},
                         {"cwnd_event", event_fn, offsetof(T, cwnd_event)},
                         {"in_ack_event", event_fn, offsetof(T, in_ack_event)},
                         {"pkts_acked", sample_fn, offsetof(T, pkts_acked)},
                         {"min_tso_segs", u32_fn, offsetof(T, min_tso_segs)},
                         {"cong_control", sample_fn, offsetof(T, cong_control)},
                         {"undo_cwnd", u32_fn, offsetof(T, undo_cwnd)},
                         {"sndbuf_expand", u32_fn, offsetof(T, sndbuf_expand)},
                         {"get_info", info_fn, offsetof(T, get_info)},
                         {"name", name_t, offsetof(T, name)},
                         {"owner", module_p, offsetof(T, owner)},
                         {"list", list_head_t, offsetof(T, list)},
                         {"key", u32_t, offsetof(T, key)},
                         {"flags", u32_t, offsetof(T, flags)},
                         {"init", sk_fn, offsetof(T, init)},
                         {"release", sk_fn, offsetof(T, release)}});
    // The value type wraps the table behind two 4-byte words, which is why the tests find the
    // table at byte 8 of a value. Its name is the table's name with the bpf_struct_ops_ prefix.
    k.tcp_value = b.strct("bpf_struct_ops_tcp_congestion_ops", 8 + sizeof(T),
                          {{"refcnt", u32_t, 0}, {"state", u32_t, 4}, {"data", k.tcp_ops, 8}});
    k.dummy_state = b.strct("bpf_dummy_ops_state", 4, {{"val", int_t, 0}});
    u32 state_p = b.ptr(k.dummy_state);
    k.proto_state = b.proto(int_t, {state_p});
    u32 test1_fn = b.ptr(k.proto_state);
    u32 test2_fn = b.ptr(b.proto(int_t, {state_p, int_t, int_t}));
    // Three 4-byte slots end at byte 12 of 16, so bytes 12 to 15 belong to no member.
    // test_sleepable shares the prototype of test_1 and is member 2.
    k.dummy_ops = b.strct("bpf_dummy_ops", DUMMY_OPS_SIZE,
                          {{"test_1", test1_fn, 0}, {"test_2", test2_fn, 4}, {"test_sleepable", test1_fn, 8}});
    k.dummy_value = b.strct("bpf_struct_ops_bpf_dummy_ops", 8 + DUMMY_OPS_SIZE,
                            {{"refcnt", u32_t, 0}, {"state", u32_t, 4}, {"data", k.dummy_ops, 8}});
    k.blob = b.blob();
    return k;
}

// ---- Helpers ----

constexpr unsigned long KEY_AT = UBASE + 1024;
// Room for a value ends at CTX_AT, 1024 bytes further on; a larger value would run into the
// context and then the state.
constexpr unsigned long VALUE_AT = UBASE + 2048;
constexpr unsigned long CTX_AT = UBASE + 3072;
constexpr unsigned long STATE_AT = UBASE + 3584;

// The BTF object a loader names with a struct_ops map (its own; the
// kernel's types are looked up in the kernel's).
int user_btf_fd = -1;

// Creates a one-entry map with 4-byte keys. value_size is passed separately from the type so that
// tests can make the two disagree. Returns the new fd or a negative error.
long map_create(u32 value_id, u32 value_size, u32 flags = 0)
{
    bpf_attr a{};
    a.map_create.btf_fd = u32(user_btf_fd);
    a.map_create.map_type = BPF_MAP_TYPE_STRUCT_OPS;
    a.map_create.key_size = 4;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = 1;
    a.map_create.map_flags = flags;
    a.map_create.btf_kernel_value_type_id = value_id;
    return bpf(BPF_MAP_CREATE, a);
}

// Copies key and value into the user pages first, since the system call takes user addresses, and
// replaces whatever an earlier helper left there.
long map_update(long fd, u32 key, const void* value, size_t size, u64 flags = 0)
{
    put_bytes(KEY_AT, &key, 4);
    put_bytes(VALUE_AT, value, size);
    bpf_attr a{};
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = KEY_AT;
    a.map_elem.value = VALUE_AT;
    a.map_elem.flags = flags;
    return bpf(BPF_MAP_UPDATE_ELEM, a);
}

// The value area is copied out even when the lookup fails, and then holds whatever was there
// before, so callers check the result before they trust the bytes.
long map_lookup(long fd, void* value, size_t size)
{
    u32 key = 0;
    put_bytes(KEY_AT, &key, 4);
    bpf_attr a{};
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = KEY_AT;
    a.map_elem.value = VALUE_AT;
    long r = bpf(BPF_MAP_LOOKUP_ELEM, a);
    get_bytes(VALUE_AT, value, size);
    return r;
}

long map_delete(long fd)
{
    u32 key = 0;
    put_bytes(KEY_AT, &key, 4);
    bpf_attr a{};
    a.map_elem.map_fd = u32(fd);
    a.map_elem.key = KEY_AT;
    return bpf(BPF_MAP_DELETE_ELEM, a);
}

void close_fd(long fd) { host_syscall(6, unsigned(fd)); }

// A struct_ops program with a native body for member index member.
struct native_prog {
    // Tests reach into the program through this pointer while fd is still open.
    bpf_prog* prog;
    int fd;
};
// Sets by hand the fields that tie a program to a table and a member, without going through
// BPF_PROG_LOAD. The prototype is needed just by programs meant for a test run.
native_prog struct_ops_prog(u32 table_id, u32 member, bpf_func_t fn, const btf_type* proto = nullptr)
{
    bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_STRUCT_OPS, fn);
    p->expected_attach_type = member;
    p->aux->attach_btf_id = table_id;
    p->aux->attach_func_proto = proto;
    int fd = bpf_prog_new_fd(p);
    // An ASSERT would not compile here, because it returns without a value from a function that
    // has to give one.
    EXPECT_GE(fd, 0);
    return {p, fd};
}

// Lets deferred releases finish. RCU callbacks may queue work and that work may in turn queue RCU
// callbacks, so a single pass could leave objects half released.
void settle()
{
    for (int i = 0; i < 2; i++) {
        rcu_barrier();
        wq_boot::run_queued_work();
    }
}

// Whether the registry lists a congestion control of that name.
bool registered(const char* name)
{
    // The lookup needs somewhere to report ECN use; the answer is not looked at. A key of 0 means
    // that no such name is registered.
    bool ecn;
    return tcp_ca_get_key_by_name(&init_net, name, &ecn) != 0;
}

// The context is the array of 64-bit words built by tramp_thunk, so a pointer argument has to be
// narrowed again before use.
const u64* args_of(const void* ctx) { return static_cast<const u64*>(ctx); }

// Loads "r0 = 0; exit" as a struct_ops program: the result, and the log.
long load_struct_ops(u32 attach_btf_id, u32 member, bool sleepable, std::string* log_out)
{
    const bpf_insn insns[] = {
        {0xb7, 0, 0, 0, 0},  // r0 = 0
        {0x95, 0, 0, 0, 0},  // exit
    };
    // These are the same addresses as KEY_AT and VALUE_AT, so a load overwrites the key and value
    // of an earlier map call.
    constexpr unsigned long INSNS_AT = UBASE + 1024, LOG_AT = UBASE + 2048;
    put_bytes(INSNS_AT, insns, sizeof(insns));
    // Clears the log area, so that bytes left by an earlier load or map value cannot pass for log
    // text.
    std::vector<char> zero(1024);
    put_bytes(LOG_AT, zero.data(), zero.size());
    bpf_attr p{};
    p.prog_load.prog_type = BPF_PROG_TYPE_STRUCT_OPS;
    p.prog_load.insn_cnt = 2;
    p.prog_load.insns = INSNS_AT;
    p.prog_load.log_level = 1;
    p.prog_load.log_size = 1024;
    p.prog_load.log_buf = LOG_AT;
    p.prog_load.attach_btf_id = attach_btf_id;
    p.prog_load.expected_attach_type = member;
    p.prog_load.prog_flags = sleepable ? BPF_F_SLEEPABLE : 0;
    long r = bpf(BPF_PROG_LOAD, p);
    char log[1024] = {};
    // The last byte is left out and stays zero, so the text always ends inside the array.
    get_bytes(LOG_AT, log, sizeof(log) - 1);
    *log_out = log;
    // The tests here expect refusals. A load that succeeded would return an fd that the caller has
    // to close.
    return r;
}

// ---- Without kernel BTF ----

TEST(StructOpsAbsent, MapsLinksAndProgramsAreRefused)
{
    // All the refusals below depend on no kernel BTF being installed, so the test stops here if
    // one is.
    ASSERT_EQ(bpf_get_btf_kestrum(), nullptr);
    EXPECT_EQ(bpf_struct_ops_find(1), nullptr);
    EXPECT_EQ(map_create(1, 32), -ENOTSUPP);
    // The creation checks come first.
    EXPECT_EQ(map_create(0, 32), -EINVAL);

    bpf_attr a{};
    // An ordinary array map serves to show that a struct_ops link refuses a map of another type.
    a.map_create.map_type = BPF_MAP_TYPE_ARRAY;
    a.map_create.key_size = 4;
    a.map_create.value_size = 4;
    a.map_create.max_entries = 1;
    long array_fd = bpf(BPF_MAP_CREATE, a);
    ASSERT_GE(array_fd, 0);
    bpf_attr l{};
    l.link_create.map_fd = u32(array_fd);
    l.link_create.attach_type = BPF_STRUCT_OPS;
    EXPECT_EQ(bpf(BPF_LINK_CREATE, l), -EINVAL);
    close_fd(array_fd);

    // A struct_ops program names no table the kernel knows.
    std::string log;
    EXPECT_EQ(load_struct_ops(0, 0, false, &log), -ENOTSUPP);
    EXPECT_NE(log.find("attach_btf_id 0 is not a supported struct\n"), std::string::npos) << log;
    // Naming a type needs the kernel's BTF to name it in.
    EXPECT_EQ(load_struct_ops(5, 0, false, &log), -EINVAL);
}

// ---- With a kernel BTF ----

class StructOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The types are kept in the fixture because the guard and the load below both use the
        // blob's bytes.
        k_ = make_kernel_btf();
        guard_ = std::make_unique<kestrum_guard>(k_.blob.data(), unsigned(k_.blob.size()));
        ASSERT_TRUE(guard_->ok());
        host_trampolines = true;
        // Drops whatever was logged while the BTF was installed, so tests compare their own
        // messages only.
        log_text().clear();
        bpf_attr a{};
        // The blob is in kernel memory, so the BTF is loaded by a direct call with a kernel
        // pointer instead of through the system call and the user pages.
        a.btf_load.btf = reinterpret_cast<std::uintptr_t>(k_.blob.data());
        a.btf_load.btf_size = unsigned(k_.blob.size());
        user_btf_fd = btf_new_fd(&a, KERNEL_BPFPTR(&a), sizeof(a));
        ASSERT_GE(user_btf_fd, 0);
        keep(user_btf_fd);
    }
    // The order matters: closing the fds drops the maps and programs, settle() lets their deferred
    // release finish, and only then does the BTF go, since they may still refer to its types.
    void TearDown() override
    {
        host_trampolines = false;
        for (int fd : fds_)
            close_fd(fd);
        settle();
        guard_.reset();
    }
    // Hands the fd to TearDown, which closes it. A test that closes an fd itself must not keep it
    // too, or the number would be closed twice.
    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    const btf_type* type(u32 id) { return btf_type_by_id(guard_->get(), id); }
    // Member records follow directly after the struct's type record. The index is not checked
    // against the member count.
    const btf_member* member(u32 table, u32 i) { return reinterpret_cast<const btf_member*>(type(table) + 1) + i; }

    kernel_types k_;
    std::unique_ptr<kestrum_guard> guard_;
    std::vector<int> fds_;
};

TEST_F(StructOps, DescriptorsAreFoundByTheirTableTypes)
{
    EXPECT_EQ(bpf_struct_ops_find(0), nullptr);
    EXPECT_EQ(bpf_struct_ops_find(k_.tcp_ops), &bpf_tcp_congestion_ops);
    EXPECT_EQ(bpf_struct_ops_find(k_.dummy_ops), &bpf_bpf_dummy_ops);
    // The two lookups take different ids: this one wants the table's type, the next one the value
    // type around it.
    EXPECT_EQ(bpf_struct_ops_find(k_.tcp_value), nullptr);
    EXPECT_EQ(bpf_struct_ops_find_value(k_.dummy_value), &bpf_bpf_dummy_ops);
    // Function models from the member prototypes.
    const btf_func_model& avoid = bpf_tcp_congestion_ops.func_models[1];
    // Member 1 is cong_avoid, which takes the socket and two 32-bit numbers and returns nothing,
    // hence a return size of 0.
    EXPECT_EQ(avoid.nr_args, 3);
    EXPECT_EQ(avoid.ret_size, 0);
    EXPECT_EQ(avoid.arg_size[1], 4);
    EXPECT_EQ(bpf_tcp_congestion_ops.func_models[0].ret_size, 4);
}

TEST_F(StructOps, LoadsAskTheDescriptorsMemberCheck)
{
    std::string log;
    // Member 10 is get_info: a valid index, but the descriptor refuses it.
    EXPECT_EQ(load_struct_ops(k_.tcp_ops, 10, false, &log), -ENOTSUPP);
    EXPECT_NE(log.find("attach to unsupported member get_info of struct tcp_congestion_ops\n"), std::string::npos)
        << log;
    // test_1 does not take sleepable programs; test_sleepable is the member that does.
    EXPECT_EQ(load_struct_ops(k_.dummy_ops, 0, true, &log), -EINVAL);
    EXPECT_NE(log.find("attach to unsupported member test_1 of struct bpf_dummy_ops\n"), std::string::npos) << log;
    // The table has members 0 to 2, so 3 is the first index out of range.
    EXPECT_EQ(load_struct_ops(k_.dummy_ops, 3, false, &log), -EINVAL);
    EXPECT_NE(log.find("attach to invalid member idx 3 of struct bpf_dummy_ops\n"), std::string::npos) << log;
}

TEST_F(StructOps, MapCreationChecksTheValueType)
{
    // The size has to match the value type exactly: 24 bytes here, so 28 is refused.
    EXPECT_EQ(map_create(k_.dummy_value, 8 + DUMMY_OPS_SIZE + 4), -EINVAL);
    // The table's own type has a descriptor but is no value type, so it cannot name a map.
    EXPECT_EQ(map_create(k_.dummy_ops, 8 + DUMMY_OPS_SIZE), -ENOTSUPP);
    long fd = map_create(k_.dummy_value, 8 + DUMMY_OPS_SIZE);
    ASSERT_GE(fd, 0);
    close_fd(fd);
}

int dummy_calls = 0;
// Adds 5 to the state when there is one. The tests see the call in three ways: the counter, the
// changed state and the return value 42.
unsigned dummy_test_1(const void* ctx, const bpf_insn*)
{
    dummy_calls++;
    auto* state = reinterpret_cast<int*>(std::uintptr_t(args_of(ctx)[0]));
    if (state)
        *state += 5;
    return 42;
}

TEST_F(StructOps, UpdateChecksItsValueFirst)
{
    u32 vsize = 8 + DUMMY_OPS_SIZE;
    long fd = keep(int(map_create(k_.dummy_value, vsize)));
    ASSERT_GE(fd, 0);
    std::vector<u8> v(vsize);
    // The map has one entry, so key 0 is the only valid key.
    EXPECT_EQ(map_update(fd, 1, v.data(), vsize), -E2BIG);
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize, 1), -EINVAL);
    // The table's trailing padding must be zero.
    v[8 + 12] = 1;
    // Byte 20 of the value is byte 12 of the table, the first one behind its three slots.
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize), -EINVAL);
    v[8 + 12] = 0;
    v[4] = 1;  // state
    // The state word belongs to the kernel; a value that comes in with it set is refused.
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize), -EINVAL);
    v[4] = 0;
    // The test descriptor handles no member itself: its tables are never
    // filled by a map.
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize), -EOPNOTSUPP);
    // Filled with 0xee so that the zeros compared below must come from the lookup. They show that
    // the refused updates left nothing in the map.
    std::vector<u8> out(vsize, 0xee);
    EXPECT_EQ(map_lookup(fd, out.data(), vsize), 0);
    EXPECT_EQ(out, std::vector<u8>(vsize, 0));
    EXPECT_EQ(map_delete(fd), -ENOENT);
}

TEST_F(StructOps, TestRunCallsTheMemberThroughItsTrampoline)
{
    const btf_type* proto = type(k_.proto_state);
    native_prog p = struct_ops_prog(k_.dummy_ops, 0, dummy_test_1, proto);
    keep(p.fd);
    int state = 10;
    put_bytes(STATE_AT, &state, 4);
    // One 64-bit word per argument: the first is the user address of the state. The second word is
    // spare, as test_1 takes one argument.
    u64 ctx[2] = {STATE_AT, 0};
    put_bytes(CTX_AT, ctx, sizeof(ctx));
    bpf_attr a{};
    a.test.prog_fd = u32(p.fd);
    a.test.ctx_in = CTX_AT;
    a.test.ctx_size_in = 7;
    // Seven bytes do not hold the single 8-byte argument; eight do.
    EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EINVAL);
    a.test.ctx_size_in = 8;
    dummy_calls = 0;
    EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
    EXPECT_EQ(dummy_calls, 1);
    bpf_attr out{};
    // The return value is written into the attribute in user memory, where the call put it at
    // UBASE, and not into the local copy.
    get_bytes(UBASE, &out, sizeof(out));
    EXPECT_EQ(out.test.retval, 42u);
    get_bytes(STATE_AT, &state, 4);
    // 10 went in, the program added 5, and the sum was copied back to the user's state.
    EXPECT_EQ(state, 15);
    // Without a state the member gets none.
    ctx[0] = 0;
    put_bytes(CTX_AT, ctx, sizeof(ctx));
    // The program still runs but gets a null pointer, so it skips the addition and just the
    // counter moves.
    EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
    EXPECT_EQ(dummy_calls, 2);
    // No trampoline on this architecture: the run ends there.
    host_trampolines = false;
    EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOTSUPP);
    // The count stays at 2, so the program was not entered without a trampoline.
    EXPECT_EQ(dummy_calls, 2);
    // A program of another table.
    native_prog t = struct_ops_prog(k_.tcp_ops, 0, dummy_test_1, proto);
    keep(t.fd);
    a.test.prog_fd = u32(t.fd);
    EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -EOPNOTSUPP);
}

TEST_F(StructOps, DummyChecksAndAccess)
{
    // This program never gets an fd, so the test frees it directly at the end.
    bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_STRUCT_OPS, dummy_test_1);
    p->aux->sleepable = true;
    const btf_type* t = type(k_.dummy_ops);
    EXPECT_EQ(bpf_bpf_dummy_ops.check_member(t, member(k_.dummy_ops, 0), p), -EINVAL);
    EXPECT_EQ(bpf_bpf_dummy_ops.check_member(t, member(k_.dummy_ops, 2), p), 0);
    p->aux->sleepable = false;
    EXPECT_EQ(bpf_bpf_dummy_ops.check_member(t, member(k_.dummy_ops, 0), p), 0);
    bpf_prog_free(p);

    const bpf_verifier_ops* ops = bpf_bpf_dummy_ops.verifier_ops;
    bpf_insn_access_aux info{};
    // The context can be read but not written.
    EXPECT_FALSE(ops->is_valid_access(0, 8, BPF_WRITE, nullptr, &info));
    // Twelve 8-byte arguments end at byte 96, so this is the first offset past them.
    EXPECT_FALSE(ops->is_valid_access(96, 8, BPF_READ, nullptr, &info));
    // An 8-byte read at offset 4 would straddle two arguments.
    EXPECT_FALSE(ops->is_valid_access(4, 8, BPF_READ, nullptr, &info));

    bpf_reg_state reg{};
    reg.btf_id = k_.sock;
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, 0, 4), -EACCES);
    EXPECT_EQ(log_text(), "only access to bpf_dummy_ops_state is supported\n");
    log_text().clear();
    reg.btf_id = k_.dummy_state;
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, 0, 4), 0);
    // Bytes 2 to 5 run past the end of the 4-byte state.
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, 2, 4), -EACCES);
    EXPECT_EQ(log_text(), "write access at off 2 with size 4\n");
}

// ---- TCP's congestion-control descriptor ----

constexpr u32 M_SSTHRESH = 0, M_CONG_AVOID = 1, M_UNDO_CWND = 8, M_GET_INFO = 10, M_INIT = 16, M_RELEASE = 17;

// Globals, because a program body gets nothing but its context. They carry over between tests, so
// a test resets the counters before it relies on them.
int ca_init_calls = 0, ca_release_calls = 0, ca_avoid_calls = 0;
struct sock* ca_last_sk = nullptr;
// Records the socket it was given, so the test can tell that the pointer came through the
// trampoline intact.
unsigned ca_ssthresh(const void* ctx, const bpf_insn*)
{
    ca_last_sk = reinterpret_cast<struct sock*>(std::uintptr_t(args_of(ctx)[0]));
    return 77;
}
// Checks the arguments from inside the program: word 0 is the socket, so the two numbers passed to
// cong_avoid have to arrive in words 1 and 2.
unsigned ca_avoid(const void* ctx, const bpf_insn*)
{
    ca_avoid_calls++;
    EXPECT_EQ(args_of(ctx)[1], 1234u);
    EXPECT_EQ(args_of(ctx)[2], 3u);
    return 0;
}
unsigned ca_undo(const void*, const bpf_insn*) { return 9; }
unsigned ca_init(const void*, const bpf_insn*)
{
    ca_init_calls++;
    return 0;
}
unsigned ca_release(const void*, const bpf_insn*)
{
    ca_release_calls++;
    return 0;
}

class TcpStructOps : public StructOps {
protected:
    // A value naming programs for ssthresh, cong_avoid, undo_cwnd, init and
    // release.
    std::vector<u8> ca_value(const char* name, u32 flags = 0)
    {
        // The programs are made once per test and reused by later values, so a test can compare a
        // program's reference count across several updates.
        if (progs_.empty()) {
            // Later code picks programs by their position in this list: 0 is ssthresh, 1 is
            // cong_avoid, and so on. Changing the order would put them into the wrong slots.
            progs_ = {struct_ops_prog(k_.tcp_ops, M_SSTHRESH, ca_ssthresh),
                      struct_ops_prog(k_.tcp_ops, M_CONG_AVOID, ca_avoid),
                      struct_ops_prog(k_.tcp_ops, M_UNDO_CWND, ca_undo),
                      struct_ops_prog(k_.tcp_ops, M_INIT, ca_init),
                      struct_ops_prog(k_.tcp_ops, M_RELEASE, ca_release)};
            for (native_prog& p : progs_)
                keep(p.fd);
        }
        // Starts out all zero, so members that are not set below name no program, and the refcnt
        // and state words are zero as an update requires.
        std::vector<u8> v(8 + sizeof(tcp_congestion_ops));
        auto* ops = reinterpret_cast<tcp_congestion_ops*>(v.data() + 8);
        // In a user's value a function slot holds a program fd, not an address. The number is
        // widened to pointer size and copied in as bytes, so no integer is cast to a function
        // pointer.
        auto set_fd = [](auto* slot, int fd) {
            std::uintptr_t w = std::uintptr_t(fd);
            std::memcpy(slot, &w, sizeof(w));
        };
        set_fd(&ops->ssthresh, progs_[0].fd);
        set_fd(&ops->cong_avoid, progs_[1].fd);
        set_fd(&ops->undo_cwnd, progs_[2].fd);
        set_fd(&ops->init, progs_[3].fd);
        set_fd(&ops->release, progs_[4].fd);
        // Copies one byte less than the array holds; the zeroed buffer supplies the terminator.
        std::strncpy(ops->name, name, sizeof(ops->name) - 1);
        ops->flags = flags;
        return v;
    }
    u32 vsize() const { return u32(8 + sizeof(tcp_congestion_ops)); }
    std::vector<native_prog> progs_;
};

TEST_F(TcpStructOps, ProgramsAreCheckedAndRolledBackWithoutATrampoline)
{
    long fd = keep(int(map_create(k_.tcp_value, vsize())));
    ASSERT_GE(fd, 0);
    std::vector<u8> v = ca_value("bpf_rollback");
    // Points into v's buffer, so it must not be used once v is assigned a new value.
    auto* ops = reinterpret_cast<tcp_congestion_ops*>(v.data() + 8);
    // A program loaded for another member than the one it fills.
    std::uintptr_t wrong = std::uintptr_t(progs_[1].fd);
    // Puts the cong_avoid program, loaded for member 1, into the slot of member 0.
    std::memcpy(&ops->ssthresh, &wrong, sizeof(wrong));
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);
    // A program of the test table.
    native_prog other = struct_ops_prog(k_.dummy_ops, M_SSTHRESH, ca_ssthresh);
    keep(other.fd);
    wrong = std::uintptr_t(other.fd);
    std::memcpy(&ops->ssthresh, &wrong, sizeof(wrong));
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);

    // No trampoline: every member link is dropped, both values cleared.
    v = ca_value("bpf_rollback");
    host_trampolines = false;
    // Taken after the programs exist and before the update, so a reference leaked by the rollback
    // would show up as a higher count.
    s64 refs = atomic64_read(&progs_[0].prog->aux->refcnt);
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -ENOTSUPP);
    // Links may be released in a deferred step, so the count is compared only after that has run.
    settle();
    EXPECT_EQ(atomic64_read(&progs_[0].prog->aux->refcnt), refs);
    std::vector<u8> out(vsize(), 0xee);
    EXPECT_EQ(map_lookup(fd, out.data(), vsize()), 0);
    EXPECT_EQ(out, std::vector<u8>(vsize(), 0));
    EXPECT_FALSE(registered("bpf_rollback"));
    // And the map can be filled afterwards.
    host_trampolines = true;
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), 0);
    EXPECT_TRUE(registered("bpf_rollback"));
    // Unregisters the name, so it does not linger into later tests.
    EXPECT_EQ(map_delete(fd), 0);
}

TEST_F(TcpStructOps, PlainMembersAreCheckedAndCopied)
{
    long fd = keep(int(map_create(k_.tcp_value, vsize())));
    ASSERT_GE(fd, 0);
    // Flag value 4 is refused, while 3 is accepted at the end of this test.
    std::vector<u8> v = ca_value("bpf_flags", 4);
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);
    v = ca_value("");
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);
    v = ca_value("bad name!");
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);
    // The owner, list and key members are the kernel's.
    v = ca_value("bpf_owner");
    reinterpret_cast<tcp_congestion_ops*>(v.data() + 8)->key = 1;
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EINVAL);
    v = ca_value("bpf_flags", 3);
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), 0);
    EXPECT_TRUE(registered("bpf_flags"));
    EXPECT_EQ(map_delete(fd), 0);
}

TEST_F(TcpStructOps, RegisteredControlIsSelectedByASocketAndCalledBack)
{
    long fd = keep(int(map_create(k_.tcp_value, vsize())));
    ASSERT_GE(fd, 0);
    std::vector<u8> v = ca_value("bpf_test_ca");
    ASSERT_EQ(map_update(fd, 0, v.data(), vsize()), 0);
    // A table in use cannot be overwritten, not even with the same value.
    EXPECT_EQ(map_update(fd, 0, v.data(), vsize()), -EBUSY);

    // The registration holds a map reference beyond the user's.
    std::vector<u8> out(vsize());
    ASSERT_EQ(map_lookup(fd, out.data(), vsize()), 0);
    u32 refcnt, state;
    std::memcpy(&refcnt, out.data(), 4);
    std::memcpy(&state, out.data() + 4, 4);
    EXPECT_EQ(state, u32(BPF_STRUCT_OPS_STATE_INUSE));
    EXPECT_EQ(refcnt, 1u);
    auto* uops = reinterpret_cast<tcp_congestion_ops*>(out.data() + 8);
    EXPECT_STREQ(uops->name, "bpf_test_ca");
    std::uintptr_t id;
    std::memcpy(&id, &uops->ssthresh, sizeof(id));
    // The lookup reports the program's id in the slot where the update had taken its fd.
    EXPECT_EQ(id, progs_[0].prog->aux->id);

    socket* sock = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
    struct sock* sk = sock->sk;
    char name[] = "bpf_test_ca";
    // The length leaves out the terminator, so the option has to work from the length alone.
    ASSERT_EQ(tcp_setsockopt(sk, IPPROTO_TCP, TCP_CONGESTION, KERNEL_SOCKPTR(name), unsigned(std::strlen(name))),
              0);
    const tcp_congestion_ops* ca = inet_csk(sk)->ca_ops;
    ASSERT_NE(ca, nullptr);
    EXPECT_STREQ(ca->name, "bpf_test_ca");
    EXPECT_EQ(ca->owner, bpf_struct_ops_owner());
    // The socket's reference is one more on the map.
    ASSERT_EQ(map_lookup(fd, out.data(), vsize()), 0);
    std::memcpy(&refcnt, out.data(), 4);
    EXPECT_EQ(refcnt, 2u);

    // Reset after the selection, so the counts cover only the calls made from here on.
    ca_init_calls = ca_release_calls = ca_avoid_calls = 0;
    tcp_init_congestion_control(sk);
    EXPECT_EQ(ca_init_calls, 1);
    // This call runs through the stub and tramp_thunk into ca_ssthresh, and 77 comes back the same
    // way.
    EXPECT_EQ(ca->ssthresh(sk), 77u);
    EXPECT_EQ(ca_last_sk, sk);
    ca->cong_avoid(sk, 1234, 3);
    EXPECT_EQ(ca_avoid_calls, 1);
    EXPECT_EQ(ca->undo_cwnd(sk), 9u);

    // Deleting unregisters; the socket keeps its reference until it goes.
    EXPECT_EQ(map_delete(fd), 0);
    // The first delete has already unregistered the table, but the socket still refers to it, so a
    // second one finds the removal under way.
    EXPECT_EQ(map_delete(fd), -EINPROGRESS);
    EXPECT_FALSE(registered("bpf_test_ca"));
    // Releasing the socket ends its use of the control, which calls the release program once.
    sock_release(sock);
    EXPECT_EQ(ca_release_calls, 1);
}

TEST_F(TcpStructOps, LinksRegisterUpdateAndDetach)
{
    // Two maps made for links and one without the flag, which serves for a refusal further down.
    long fd = keep(int(map_create(k_.tcp_value, vsize(), BPF_F_LINK)));
    long fd2 = keep(int(map_create(k_.tcp_value, vsize(), BPF_F_LINK)));
    long plain = keep(int(map_create(k_.tcp_value, vsize())));
    ASSERT_GE(fd, 0);
    ASSERT_GE(fd2, 0);
    bpf_attr l{};
    l.link_create.map_fd = u32(fd);
    l.link_create.attach_type = BPF_STRUCT_OPS;
    // Not ready yet.
    EXPECT_EQ(bpf(BPF_LINK_CREATE, l), -EINVAL);
    // Both maps get a table of the same name, so the later link update replaces a control by one
    // with its own name.
    std::vector<u8> v = ca_value("bpf_link_ca");
    ASSERT_EQ(map_update(fd, 0, v.data(), vsize()), 0);
    ASSERT_EQ(map_update(fd2, 0, v.data(), vsize()), 0);
    std::vector<u8> out(vsize());
    ASSERT_EQ(map_lookup(fd, out.data(), vsize()), 0);
    u32 state;
    std::memcpy(&state, out.data() + 4, 4);
    EXPECT_EQ(state, u32(BPF_STRUCT_OPS_STATE_READY));
    EXPECT_EQ(map_delete(fd), -EOPNOTSUPP);
    // Validation happens at update, registration at link creation.
    EXPECT_FALSE(registered("bpf_link_ca"));

    long link = bpf(BPF_LINK_CREATE, l);
    ASSERT_GE(link, 0);
    EXPECT_TRUE(registered("bpf_link_ca"));
    // The references are needed just to read the ids and are dropped at once; the open fds keep
    // the maps alive.
    bpf_map* m1 = bpf_map_get(u32(fd));
    bpf_map* m2 = bpf_map_get(u32(fd2));
    u32 id1 = m1->id, id2 = m2->id;
    bpf_map_put(m1);
    bpf_map_put(m2);
    EXPECT_NE(fdinfo(link).find("map_id:\t" + std::to_string(id1) + "\n"), std::string::npos) << fdinfo(link);
    // A second link of the same table fails in the registry.
    EXPECT_EQ(bpf(BPF_LINK_CREATE, l), -EEXIST);

    bpf_attr u{};
    u.link_update.link_fd = u32(link);
    u.link_update.new_map_fd = u32(fd2);
    // With the replace flag the kernel compares old_map_fd with the map the link holds. That is
    // the first map, so naming the second one is refused.
    u.link_update.old_map_fd = u32(fd2);
    u.link_update.flags = BPF_ATTACH_REPLACE;
    EXPECT_EQ(bpf(BPF_LINK_UPDATE, u), -EPERM);
    // A map created without BPF_F_LINK cannot back a link, even when no old map is named.
    u.link_update.new_map_fd = u32(plain);
    u.link_update.flags = 0;
    u.link_update.old_map_fd = 0;
    EXPECT_EQ(bpf(BPF_LINK_UPDATE, u), -EINVAL);
    u.link_update.new_map_fd = u32(fd2);
    EXPECT_EQ(bpf(BPF_LINK_UPDATE, u), 0);
    EXPECT_NE(fdinfo(link).find("map_id:\t" + std::to_string(id2) + "\n"), std::string::npos);
    // Takes a reference on the link, which has to be put back before the close below, or the close
    // would not be the last release.
    bpf_link* lk = bpf_link_get_from_fd(u32(link));
    ASSERT_FALSE(IS_ERR(lk));
    bpf_link_info info{};
    EXPECT_EQ(lk->ops->fill_link_info(lk, &info), 0);
    EXPECT_EQ(info.struct_ops.map_id, id2);
    bpf_link_put(lk);

    // Closing the link unregisters the table.
    close_fd(link);
    // The link's release may be deferred, so the registry is asked only after it has run.
    settle();
    EXPECT_FALSE(registered("bpf_link_ca"));
}

TEST_F(TcpStructOps, ChecksOfMembersAccessAndHelpers)
{
    // The verifier finds the descriptor before it asks it anything.
    ASSERT_EQ(bpf_struct_ops_find(k_.tcp_ops), &bpf_tcp_congestion_ops);
    const btf_type* t = type(k_.tcp_ops);
    EXPECT_EQ(bpf_tcp_congestion_ops.check_member(t, member(k_.tcp_ops, M_GET_INFO), nullptr), -ENOTSUPP);
    EXPECT_EQ(bpf_tcp_congestion_ops.check_member(t, member(k_.tcp_ops, M_SSTHRESH), nullptr), 0);

    const bpf_verifier_ops* ops = bpf_tcp_congestion_ops.verifier_ops;
    bpf_reg_state reg{};
    reg.btf_id = k_.tcp_sock;
    int cwnd = int(offsetof(tcp_sock, snd_cwnd));
    // snd_cwnd may be written, but just within its own 4 bytes; the 8-byte write next would reach
    // into the following field.
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, cwnd, 4), 0);
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, cwnd, 8), -EACCES);
    char want[160];
    std::snprintf(want, sizeof(want), "write access at off %d with size 8 beyond the member of tcp_sock ended at %zu\n",
             cwnd, size_t(cwnd) + 4);
    EXPECT_EQ(log_text(), want);
    log_text().clear();
    int priv = int(offsetof(tcp_sock, inet_conn.ca_priv));
    // Four bytes at offset 100 still fit in the private area, and eight do not, so the limit is
    // the area's end and not its start.
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, priv + 100, 4), 0);
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, priv + 100, 8), -EACCES);
    log_text().clear();
    // A field of tcp_sock outside the writable ones is refused, whatever the size.
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, int(offsetof(tcp_sock, snd_una)), 4), -EACCES);
    std::snprintf(want, sizeof(want), "no write support to tcp_sock at off %d\n", int(offsetof(tcp_sock, snd_una)));
    EXPECT_EQ(log_text(), want);
    log_text().clear();
    reg.btf_id = k_.sock;
    // Writes are limited to tcp_sock; a plain sock pointer may only be read through.
    EXPECT_EQ(ops->btf_struct_access(nullptr, &reg, 0, 4), -EACCES);
    EXPECT_EQ(log_text(), "only read is supported\n");

    bpf_prog* p = bpf_prog_alloc_native(BPF_PROG_TYPE_STRUCT_OPS, ca_init);
    // Member index and name are set by hand, as this program was not loaded. The same program is
    // later relabelled as release to show that the helpers on offer depend on the member.
    p->expected_attach_type = M_INIT;
    p->aux->attach_func_name = "init";
    EXPECT_NE(ops->get_func_proto(BPF_FUNC_setsockopt, p), nullptr);
    EXPECT_NE(ops->get_func_proto(BPF_FUNC_tcp_send_ack, p), nullptr);
    EXPECT_NE(ops->get_func_proto(BPF_FUNC_ktime_get_coarse_ns, p), nullptr);
    p->expected_attach_type = M_RELEASE;
    p->aux->attach_func_name = "release";
    // A release program gets neither setsockopt nor getsockopt, though init was given setsockopt
    // above; socket storage stays available to it.
    EXPECT_EQ(ops->get_func_proto(BPF_FUNC_setsockopt, p), nullptr);
    EXPECT_EQ(ops->get_func_proto(BPF_FUNC_getsockopt, p), nullptr);
    EXPECT_NE(ops->get_func_proto(BPF_FUNC_sk_storage_get, p), nullptr);
    bpf_prog_free(p);
}

}  // namespace
