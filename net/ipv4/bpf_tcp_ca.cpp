// Congestion controls written as BPF programs: TCP's struct_ops
// descriptor ("tcp_congestion_ops"). It says which members may be
// programs, copies the plain members of the user's table, what the
// programs may read and write in the connection record and which helpers
// they may call, and registers, updates, validates and removes the
// finished table as an ordinary congestion control.
#include <orvek/bpf.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

namespace orvek {

namespace {

// The connection record's type in the kernel BTF, and the socket's.
constinit u32 tcp_sock_id = 0;
constinit u32 sock_id = 0;
constinit const btf_type* tcp_sock_type = nullptr;

// A member's byte offset in a table type.
u32 member_byte_off(const btf_type* t, const btf_member* m)
{
    return (btf_kind_flag(t) ? (m->offset & 0xffffff) : m->offset) / 8;
}

int bpf_tcp_ca_init(struct btf* btf)
{
    s32 type_id = btf_find_by_name_kind(btf, "sock", BTF_KIND_STRUCT);
    if (type_id < 0)
        return -EINVAL;
    sock_id = u32(type_id);
    type_id = btf_find_by_name_kind(btf, "tcp_sock", BTF_KIND_STRUCT);
    if (type_id < 0)
        return -EINVAL;
    tcp_sock_id = u32(type_id);
    tcp_sock_type = btf_type_by_id(btf, tcp_sock_id);
    return 0;
}

bool bpf_tcp_ca_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog* prog,
                                bpf_insn_access_aux* info)
{
    if (type != BPF_READ)
        return false;
    if (off < 0 || off >= int(sizeof(u64) * MAX_BPF_FUNC_ARGS))
        return false;
    if (size <= 0 || off % size)
        return false;
    if (!btf_ctx_access(off, size, type, prog, info))
        return false;
    // A socket argument is a connection record to these programs.
    if (base_type(info->reg_type) == PTR_TO_BTF_ID && !(info->reg_type & PTR_UNTRUSTED) &&
        info->btf_id == sock_id)
        info->btf_id = tcp_sock_id;
    return true;
}

#pragma GCC diagnostic push
// The connection record is laid out as one C structure; the offsets are
// the ones its BTF describes.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The end of the writable member that starts at off, or 0 when none does.
size_t tcp_sock_writable_end(int off)
{
    struct range {
        size_t off;
        size_t size;
    };
    static const range writable[] = {
        {offsetof(tcp_sock, inet_conn.icsk_inet.sk.sk_pacing_status), sizeof(sock::sk_pacing_status)},
        {offsetof(tcp_sock, inet_conn.icsk_inet.sk.sk_pacing_rate), sizeof(sock::sk_pacing_rate)},
        {offsetof(tcp_sock, inet_conn.ack.pending), sizeof(u8)},
        {offsetof(tcp_sock, snd_cwnd), sizeof(tcp_sock::snd_cwnd)},
        {offsetof(tcp_sock, snd_cwnd_cnt), sizeof(tcp_sock::snd_cwnd_cnt)},
        {offsetof(tcp_sock, snd_ssthresh), sizeof(tcp_sock::snd_ssthresh)},
        {offsetof(tcp_sock, ecn_flags), sizeof(tcp_sock::ecn_flags)},
        {offsetof(tcp_sock, app_limited), sizeof(tcp_sock::app_limited)},
    };
    // Anywhere in the algorithm's private area.
    size_t priv = offsetof(tcp_sock, inet_conn.ca_priv);
    if (off >= 0 && size_t(off) >= priv && size_t(off) < priv + sizeof(inet_connection_sock::ca_priv))
        return priv + sizeof(inet_connection_sock::ca_priv);
    for (const range& r : writable)
        if (size_t(off) == r.off)
            return r.off + r.size;
    return 0;
}
#pragma GCC diagnostic pop

int bpf_tcp_ca_btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size)
{
    if (!tcp_sock_id || reg->btf_id != tcp_sock_id) {
        bpf_log(log, "only read is supported\n");
        return -EACCES;
    }
    size_t end = tcp_sock_writable_end(off);
    if (!end) {
        bpf_log(log, "no write support to tcp_sock at off %d\n", off);
        return -EACCES;
    }
    if (size_t(off) + size_t(size) > end) {
        bpf_log(log, "write access at off %d with size %d beyond the member of tcp_sock ended at %zu\n", off, size,
                end);
        return -EACCES;
    }
    return 0;
}

u64 bpf_tcp_send_ack(u64 tp, u64 rcv_nxt, u64, u64, u64)
{
    __tcp_send_ack(reinterpret_cast<sock*>(uintptr_t(tp)), u32(rcv_nxt), 0);
    return 0;
}

const bpf_func_proto bpf_tcp_send_ack_proto = {
    .func = bpf_tcp_send_ack,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_BTF_ID, ARG_ANYTHING},
    .arg_btf_id = {&tcp_sock_id},
};

// Whether the program fills the table's release member (the member check
// named the program's member before its helper calls are checked).
bool prog_fills_release(const bpf_prog* prog)
{
    const char* name = prog->aux->attach_func_name;
    return name && strcmp(name, "release") == 0;
}

const bpf_func_proto* bpf_tcp_ca_get_func_proto(u32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_FUNC_tcp_send_ack:
        return &bpf_tcp_send_ack_proto;
    case BPF_FUNC_sk_storage_get:
        return &bpf_sk_storage_get_proto;
    case BPF_FUNC_sk_storage_delete:
        return &bpf_sk_storage_delete_proto;
    case BPF_FUNC_setsockopt:
        // The socket is going away in release: no options then.
        return prog_fills_release(prog) ? nullptr : &bpf_sk_setsockopt_proto;
    case BPF_FUNC_getsockopt:
        return prog_fills_release(prog) ? nullptr : &bpf_sk_getsockopt_proto;
    case BPF_FUNC_ktime_get_coarse_ns:
        return &bpf_ktime_get_coarse_ns_proto;
    default:
        return bpf_base_func_proto(func_id);
    }
}

const bpf_verifier_ops bpf_tcp_ca_verifier_ops = {
    .get_func_proto = bpf_tcp_ca_get_func_proto,
    .is_valid_access = bpf_tcp_ca_is_valid_access,
    .btf_struct_access = bpf_tcp_ca_btf_struct_access,
};

int bpf_tcp_ca_init_member(const btf_type* t, const btf_member* member, void* kdata, const void* udata)
{
    const auto* utcp_ca = static_cast<const tcp_congestion_ops*>(udata);
    auto* tcp_ca = static_cast<tcp_congestion_ops*>(kdata);
    switch (member_byte_off(t, member)) {
    case offsetof(tcp_congestion_ops, flags):
        if (utcp_ca->flags & ~TCP_CONG_MASK)
            return -EINVAL;
        tcp_ca->flags = utcp_ca->flags;
        return 1;
    case offsetof(tcp_congestion_ops, name):
        if (bpf_obj_name_cpy(tcp_ca->name, utcp_ca->name, sizeof(tcp_ca->name)) <= 0)
            return -EINVAL;
        return 1;
    default:
        return 0;
    }
}

int bpf_tcp_ca_check_member(const btf_type* t, const btf_member* member, const bpf_prog*)
{
    if (member_byte_off(t, member) == offsetof(tcp_congestion_ops, get_info))
        return -ENOTSUPP;
    return 0;
}

int bpf_tcp_ca_reg(void* kdata) { return tcp_register_congestion_control(static_cast<tcp_congestion_ops*>(kdata)); }

void bpf_tcp_ca_unreg(void* kdata) { tcp_unregister_congestion_control(static_cast<tcp_congestion_ops*>(kdata)); }

int bpf_tcp_ca_update(void* kdata, void* old_kdata)
{
    return tcp_update_congestion_control(static_cast<tcp_congestion_ops*>(kdata),
                                         static_cast<tcp_congestion_ops*>(old_kdata));
}

int bpf_tcp_ca_validate(void* kdata)
{
    return tcp_validate_congestion_control(static_cast<tcp_congestion_ops*>(kdata));
}

// TCP's congestion helpers for these programs. The image carries no
// kernel type information, so no function has an id and the set is
// empty: registering it changes nothing until it does.
constinit btf_id_flags_set bpf_tcp_ca_check_kfunc_ids = {0, 0};
const btf_kfunc_id_set bpf_tcp_ca_kfunc_set = {nullptr, &bpf_tcp_ca_check_kfunc_ids, nullptr};

}  // namespace

bpf_struct_ops bpf_tcp_congestion_ops = {
    .verifier_ops = &bpf_tcp_ca_verifier_ops,
    .init = bpf_tcp_ca_init,
    .check_member = bpf_tcp_ca_check_member,
    .init_member = bpf_tcp_ca_init_member,
    .reg = bpf_tcp_ca_reg,
    .unreg = bpf_tcp_ca_unreg,
    .update = bpf_tcp_ca_update,
    .validate = bpf_tcp_ca_validate,
    .name = "tcp_congestion_ops",
};

int bpf_tcp_ca_kfunc_init() { return register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &bpf_tcp_ca_kfunc_set); }
late_initcall(bpf_tcp_ca_kfunc_init);

}  // namespace orvek
