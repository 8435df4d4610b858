// The network program types: their verifier and program operation records,
// and the context access checks of each context record.
//
// A check answers only whether one load or store through the context (or a
// socket pointer) is allowed; on the way it names the register type a load
// gives and, where a read narrower than the field is allowed, the width of
// the field, so that the rewriting can load the whole field and take the
// requested bytes out of it. Offsets and widths are those of the records in
// <orvek/bpf_abi.h>, which compiled programs depend on.
//
// The records' conversion and prologue entries are those of
// filter_convert.cpp, which rewrites each allowed access into loads and
// stores of the kernel's own records.
#include <cstddef>

#include <orvek/bpf_map_types.h>
#include <orvek/bpf_test_run.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>

namespace orvek {

namespace {

// The bytes [start, end) of one field of a context record.
struct ctx_field {
    int start;
    int end;
    constexpr bool has(int off) const { return off >= start && off < end; }
};

constexpr ctx_field field_at(size_t off, size_t size) { return {int(off), int(off + size)}; }
// The fields from the start of first to the end of last.
constexpr ctx_field fields_till(ctx_field first, ctx_field last) { return {first.start, last.end}; }

#define ORVEK_CTX_FIELD(rec, member) field_at(offsetof(rec, member), sizeof(rec::member))

// ---- __sk_buff --------------------------------------------------------------------------------------

constexpr int SKB_CTX_SIZE = int(sizeof(__sk_buff));
constexpr ctx_field SKB_MARK = ORVEK_CTX_FIELD(__sk_buff, mark);
constexpr ctx_field SKB_QUEUE_MAPPING = ORVEK_CTX_FIELD(__sk_buff, queue_mapping);
constexpr ctx_field SKB_PRIORITY = ORVEK_CTX_FIELD(__sk_buff, priority);
constexpr ctx_field SKB_TC_INDEX = ORVEK_CTX_FIELD(__sk_buff, tc_index);
constexpr ctx_field SKB_CB = ORVEK_CTX_FIELD(__sk_buff, cb);
constexpr ctx_field SKB_TC_CLASSID = ORVEK_CTX_FIELD(__sk_buff, tc_classid);
constexpr ctx_field SKB_DATA = ORVEK_CTX_FIELD(__sk_buff, data);
constexpr ctx_field SKB_DATA_END = ORVEK_CTX_FIELD(__sk_buff, data_end);
constexpr ctx_field SKB_FAMILY = ORVEK_CTX_FIELD(__sk_buff, family);
constexpr ctx_field SKB_REMOTE_IP4 = ORVEK_CTX_FIELD(__sk_buff, remote_ip4);
constexpr ctx_field SKB_LOCAL_IP6 = ORVEK_CTX_FIELD(__sk_buff, local_ip6);
constexpr ctx_field SKB_LOCAL_PORT = ORVEK_CTX_FIELD(__sk_buff, local_port);
constexpr ctx_field SKB_DATA_META = ORVEK_CTX_FIELD(__sk_buff, data_meta);
constexpr ctx_field SKB_FLOW_KEYS = ORVEK_CTX_FIELD(__sk_buff, flow_keys);
constexpr ctx_field SKB_TSTAMP = ORVEK_CTX_FIELD(__sk_buff, tstamp);
constexpr ctx_field SKB_WIRE_LEN = ORVEK_CTX_FIELD(__sk_buff, wire_len);
constexpr ctx_field SKB_SK = ORVEK_CTX_FIELD(__sk_buff, sk);
constexpr ctx_field SKB_TSTAMP_TYPE = ORVEK_CTX_FIELD(__sk_buff, tstamp_type);
constexpr ctx_field SKB_HWTSTAMP = ORVEK_CTX_FIELD(__sk_buff, hwtstamp);
// The socket's addresses: remote_ip4 to the end of local_ip6.
constexpr ctx_field SKB_SOCK_ADDRS = fields_till(SKB_REMOTE_IP4, SKB_LOCAL_IP6);
// The socket's view: family to local_port.
constexpr ctx_field SKB_SOCK_FIELDS = fields_till(SKB_FAMILY, SKB_LOCAL_PORT);
// tstamp_type with the padding behind it, up to hwtstamp.
constexpr ctx_field SKB_TSTAMP_TYPE_PAD = {SKB_TSTAMP_TYPE.start, SKB_HWTSTAMP.start};
static_assert(SKB_CTX_SIZE == 192 && SKB_SOCK_ADDRS.start == 92 && SKB_SOCK_ADDRS.end == 132);
static_assert(SKB_SOCK_FIELDS.start == 88 && SKB_SOCK_FIELDS.end == 140 && SKB_TSTAMP_TYPE_PAD.end == 184);

// A read of 1, 2 or 4 bytes of a field of field_size bytes, at an offset
// the alignment rule has allowed: the rewriting loads the whole field.
bool narrow_read(int size, int field_size, bpf_insn_access_aux* info)
{
    info->ctx_field_size = field_size;
    return size <= field_size && (size & (size - 1)) == 0;
}

bool aligned_inside(int off, int size, int record_size)
{
    return size > 0 && off >= 0 && off < record_size && off % size == 0;
}

// The rules every packet-buffer type but the flow dissector applies after
// its own.
bool bpf_skb_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info)
{
    if (!aligned_inside(off, size, SKB_CTX_SIZE))
        return false;
    if (SKB_CB.has(off))
        return off + size <= SKB_CB.end;
    if (SKB_DATA.has(off) || SKB_DATA_END.has(off) || SKB_DATA_META.has(off))
        return !info->is_ldsx && size == 4;
    if (SKB_SOCK_ADDRS.has(off))
        return size == 4;
    if (SKB_FLOW_KEYS.has(off) || SKB_TSTAMP_TYPE_PAD.has(off))
        return false;
    if (SKB_TSTAMP.has(off))
        return size == 8;
    if (SKB_SK.has(off)) {
        if (type == BPF_WRITE || size != 8)
            return false;
        info->reg_type = PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL;
        return true;
    }
    if (SKB_HWTSTAMP.has(off))
        return type == BPF_READ && size == 8;
    if (type == BPF_WRITE)
        return size == 4;
    return narrow_read(size, 4, info);
}

// The fields a socket filter and a lightweight tunnel never see.
bool skb_field_unseen_by_filters(int off)
{
    return SKB_TC_CLASSID.has(off) || SKB_TSTAMP.has(off) || SKB_WIRE_LEN.has(off) || SKB_HWTSTAMP.has(off) ||
           (off >= SKB_FAMILY.start && off < SKB_DATA_META.end);
}

bool sk_filter_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (SKB_DATA.has(off) || SKB_DATA_END.has(off) || skb_field_unseen_by_filters(off))
        return false;
    if (type == BPF_WRITE && !SKB_CB.has(off))
        return false;
    return bpf_skb_is_valid_access(off, size, type, info);
}

bool tc_cls_act_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog* prog,
                                bpf_insn_access_aux* info)
{
    if (type == BPF_WRITE && !SKB_MARK.has(off) && !SKB_TC_INDEX.has(off) && !SKB_PRIORITY.has(off) &&
        !SKB_CB.has(off) && !SKB_TC_CLASSID.has(off) && !SKB_TSTAMP.has(off) && !SKB_QUEUE_MAPPING.has(off))
        return false;
    if (SKB_DATA.has(off))
        info->reg_type = PTR_TO_PACKET;
    else if (SKB_DATA_META.has(off))
        info->reg_type = PTR_TO_PACKET_META;
    else if (SKB_DATA_END.has(off))
        info->reg_type = PTR_TO_PACKET_END;
    else if (SKB_SOCK_FIELDS.has(off))
        return false;
    else if (off == SKB_TSTAMP_TYPE.start) {
        // How tstamp is read and written depends on whether the program
        // reads the kind of it: recorded now, before any access is
        // rewritten, even when this read is refused.
        const_cast<bpf_prog*>(prog)->tstamp_type_access = 1;
        return size == 1;
    }
    return bpf_skb_is_valid_access(off, size, type, info);
}

bool lwt_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (skb_field_unseen_by_filters(off))
        return false;
    if (type == BPF_WRITE && !SKB_MARK.has(off) && !SKB_PRIORITY.has(off) && !SKB_CB.has(off))
        return false;
    if (SKB_DATA.has(off))
        info->reg_type = PTR_TO_PACKET;
    else if (SKB_DATA_END.has(off))
        info->reg_type = PTR_TO_PACKET_END;
    return bpf_skb_is_valid_access(off, size, type, info);
}

bool sk_skb_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (SKB_TC_CLASSID.has(off) || SKB_DATA_META.has(off) || SKB_TSTAMP.has(off) || SKB_WIRE_LEN.has(off) ||
        SKB_HWTSTAMP.has(off))
        return false;
    if (type == BPF_WRITE && !SKB_TC_INDEX.has(off) && !SKB_PRIORITY.has(off))
        return false;
    if (SKB_MARK.has(off))
        return false;
    if (SKB_DATA.has(off))
        info->reg_type = PTR_TO_PACKET;
    else if (SKB_DATA_END.has(off))
        info->reg_type = PTR_TO_PACKET_END;
    return bpf_skb_is_valid_access(off, size, type, info);
}

// The flow dissector sees the packet bounds and its keys, read only.
bool flow_dissector_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*,
                                    bpf_insn_access_aux* info)
{
    if (!aligned_inside(off, size, SKB_CTX_SIZE) || type == BPF_WRITE)
        return false;
    if (SKB_DATA.has(off) || SKB_DATA_END.has(off)) {
        if (info->is_ldsx || size != 4)
            return false;
        info->reg_type = SKB_DATA.has(off) ? PTR_TO_PACKET : PTR_TO_PACKET_END;
        return true;
    }
    if (SKB_FLOW_KEYS.has(off)) {
        if (size != 8)
            return false;
        info->reg_type = PTR_TO_FLOW_KEYS;
        return true;
    }
    return false;
}

// ---- xdp_md -------------------------------------------------------------------------------------------

constexpr ctx_field XDP_DATA = ORVEK_CTX_FIELD(xdp_md, data);
constexpr ctx_field XDP_DATA_END = ORVEK_CTX_FIELD(xdp_md, data_end);
constexpr ctx_field XDP_DATA_META = ORVEK_CTX_FIELD(xdp_md, data_meta);
constexpr ctx_field XDP_RX_QUEUE_INDEX = ORVEK_CTX_FIELD(xdp_md, rx_queue_index);
constexpr ctx_field XDP_EGRESS_IFINDEX = ORVEK_CTX_FIELD(xdp_md, egress_ifindex);

// xdp_md has no narrow reads.
bool xdp_access_in_record(int off, int size) { return aligned_inside(off, size, int(sizeof(xdp_md))) && size == 4; }

bool xdp_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog* prog, bpf_insn_access_aux* info)
{
    if (prog->expected_attach_type != BPF_XDP_DEVMAP && XDP_EGRESS_IFINDEX.has(off))
        return false;
    bool packet_bound = XDP_DATA.has(off) || XDP_DATA_END.has(off) || XDP_DATA_META.has(off);
    if (type == BPF_WRITE) {
        // Only a program for a device's own offload may pick the queue.
        return bpf_prog_is_offloaded(prog->aux) && XDP_RX_QUEUE_INDEX.has(off) && xdp_access_in_record(off, size);
    }
    if (packet_bound && info->is_ldsx)
        return false;
    if (XDP_DATA.has(off))
        info->reg_type = PTR_TO_PACKET;
    else if (XDP_DATA_META.has(off))
        info->reg_type = PTR_TO_PACKET_META;
    else if (XDP_DATA_END.has(off))
        info->reg_type = PTR_TO_PACKET_END;
    return xdp_access_in_record(off, size);
}

// ---- bpf_sock_ops -----------------------------------------------------------------------------------

constexpr ctx_field OPS_BYTES_RECEIVED = ORVEK_CTX_FIELD(bpf_sock_ops, bytes_received);
constexpr ctx_field OPS_BYTES_ACKED = ORVEK_CTX_FIELD(bpf_sock_ops, bytes_acked);
constexpr ctx_field OPS_SK = ORVEK_CTX_FIELD(bpf_sock_ops, sk);
constexpr ctx_field OPS_SKB_DATA = ORVEK_CTX_FIELD(bpf_sock_ops, skb_data);
constexpr ctx_field OPS_SKB_DATA_END = ORVEK_CTX_FIELD(bpf_sock_ops, skb_data_end);
constexpr ctx_field OPS_SKB_TCP_FLAGS = ORVEK_CTX_FIELD(bpf_sock_ops, skb_tcp_flags);
constexpr ctx_field OPS_SKB_HWTSTAMP = ORVEK_CTX_FIELD(bpf_sock_ops, skb_hwtstamp);

// An 8-byte field read whole, giving the register type reg_type.
bool read_whole_u64(int size, u32 reg_type, bpf_insn_access_aux* info)
{
    info->reg_type = reg_type;
    return size == 8;
}

bool sock_ops_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (!aligned_inside(off, size, int(sizeof(bpf_sock_ops))))
        return false;
    if (type == BPF_WRITE) {
        // The reply is the first word of the arguments.
        return (off == int(offsetof(bpf_sock_ops, reply)) || off == int(offsetof(bpf_sock_ops, sk_txhash))) &&
               size == 4;
    }
    if (OPS_BYTES_RECEIVED.has(off) || OPS_BYTES_ACKED.has(off) || OPS_SKB_HWTSTAMP.has(off))
        return size == 8;
    if (OPS_SK.has(off))
        return read_whole_u64(size, PTR_TO_SOCKET | PTR_MAYBE_NULL, info);
    if (OPS_SKB_DATA.has(off))
        return read_whole_u64(size, PTR_TO_PACKET, info);
    if (OPS_SKB_DATA_END.has(off))
        return read_whole_u64(size, PTR_TO_PACKET_END, info);
    if (OPS_SKB_TCP_FLAGS.has(off))
        return narrow_read(size, 4, info);
    return size == 4;
}

// ---- sk_msg_md --------------------------------------------------------------------------------------

bool sk_msg_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (type == BPF_WRITE || !aligned_inside(off, size, int(sizeof(sk_msg_md))))
        return false;
    if (ORVEK_CTX_FIELD(sk_msg_md, data).has(off))
        return read_whole_u64(size, PTR_TO_PACKET, info);
    if (ORVEK_CTX_FIELD(sk_msg_md, data_end).has(off))
        return read_whole_u64(size, PTR_TO_PACKET_END, info);
    if (ORVEK_CTX_FIELD(sk_msg_md, sk).has(off))
        return read_whole_u64(size, PTR_TO_SOCKET, info);
    // family to size.
    return size == 4;
}

// ---- sk_reuseport_md --------------------------------------------------------------------------------

bool sk_reuseport_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*,
                                  bpf_insn_access_aux* info)
{
    if (type != BPF_READ || !aligned_inside(off, size, int(sizeof(sk_reuseport_md))))
        return false;
    // Pointers and the hash are read whole, from their first byte.
    if (off == int(offsetof(sk_reuseport_md, data)))
        return read_whole_u64(size, PTR_TO_PACKET, info);
    if (off == int(offsetof(sk_reuseport_md, data_end)))
        return read_whole_u64(size, PTR_TO_PACKET_END, info);
    if (off == int(offsetof(sk_reuseport_md, hash)))
        return size == 4;
    if (off == int(offsetof(sk_reuseport_md, sk)))
        return read_whole_u64(size, PTR_TO_SOCKET, info);
    if (off == int(offsetof(sk_reuseport_md, migrating_sk)))
        return read_whole_u64(size, PTR_TO_SOCK_COMMON | PTR_MAYBE_NULL, info);
    // The protocol is a 2-byte number in the buffer: no single byte of it.
    if (ORVEK_CTX_FIELD(sk_reuseport_md, eth_protocol).has(off))
        return size >= 2 && narrow_read(size, 4, info);
    if (ORVEK_CTX_FIELD(sk_reuseport_md, len).has(off) || ORVEK_CTX_FIELD(sk_reuseport_md, ip_protocol).has(off) ||
        ORVEK_CTX_FIELD(sk_reuseport_md, bind_inany).has(off))
        return narrow_read(size, 4, info);
    return false;
}

// ---- sk_lookup_md -----------------------------------------------------------------------------------

bool sk_lookup_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (type != BPF_READ || !aligned_inside(off, size, int(sizeof(sk_lookup_md))))
        return false;
    if (off == int(offsetof(sk_lookup_md, sk)))
        return read_whole_u64(size, PTR_TO_SOCKET | PTR_MAYBE_NULL, info);
    constexpr ctx_field remote_port = ORVEK_CTX_FIELD(sk_lookup_md, remote_port);
    constexpr ctx_field port_pad = {remote_port.end, int(offsetof(sk_lookup_md, local_ip4))};
    if (remote_port.has(off)) {
        // A whole-word read of the port, as older programs make, is allowed.
        if (size == 4)
            return true;
        return narrow_read(size, 2, info);
    }
    // The zero padding behind the port stays readable for the same programs.
    if (port_pad.has(off))
        return narrow_read(size, 2, info);
    constexpr ctx_field u32_fields = {int(offsetof(sk_lookup_md, family)), remote_port.start};
    constexpr ctx_field u32_fields_after = {port_pad.end, int(offsetof(sk_lookup_md, pad1))};
    if (u32_fields.has(off) || u32_fields_after.has(off))
        return narrow_read(size, 4, info);
    return false;
}

// ---- Socket records behind pointers ------------------------------------------------------------------

constexpr ctx_field SOCK_DST_PORT = ORVEK_CTX_FIELD(bpf_sock, dst_port);
constexpr ctx_field SOCK_DST_PORT_PAD = ORVEK_CTX_FIELD(bpf_sock, pad0);

bool sock_field_narrow(int off)
{
    return ORVEK_CTX_FIELD(bpf_sock, family).has(off) || ORVEK_CTX_FIELD(bpf_sock, type).has(off) ||
           ORVEK_CTX_FIELD(bpf_sock, protocol).has(off) ||
           fields_till(ORVEK_CTX_FIELD(bpf_sock, src_ip4), ORVEK_CTX_FIELD(bpf_sock, src_port)).has(off) ||
           fields_till(ORVEK_CTX_FIELD(bpf_sock, dst_ip4), ORVEK_CTX_FIELD(bpf_sock, rx_queue_mapping)).has(off);
}

// ---- Typed stores of traffic control and XDP ----------------------------------------------------------

// Both types' stores through typed kernel pointers: only a loaded module's
// connection-tracking hook can allow them.
int nf_conn_btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size)
{
    mutex_guard guard(&nf_conn_btf_access_lock);
    if (!nfct_btf_struct_access)
        return -EACCES;
    return nfct_btf_struct_access(log, reg, off, size);
}

int tc_cls_act_btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size)
{
    return nf_conn_btf_struct_access(log, reg, off, size);
}

int xdp_btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size)
{
    return nf_conn_btf_struct_access(log, reg, off, size);
}

#undef ORVEK_CTX_FIELD

}  // namespace

bool bpf_sock_is_valid_access(int off, int size, bpf_access_type, bpf_insn_access_aux* info)
{
    if (!aligned_inside(off, size, int(sizeof(bpf_sock))))
        return false;
    if (sock_field_narrow(off))
        return narrow_read(size, 4, info);
    if (SOCK_DST_PORT.has(off)) {
        // A whole-word read at the port is allowed and loads the word.
        return narrow_read(size, size == 4 ? 4 : SOCK_DST_PORT.end - SOCK_DST_PORT.start, info);
    }
    if (SOCK_DST_PORT_PAD.has(off))
        return false;
    // bound_dev_if, mark and priority.
    return size == 4;
}

bool bpf_sock_common_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info)
{
    // type, protocol, mark and priority are not in a socket's common part.
    if (off >= int(offsetof(bpf_sock, type)) && off < int(offsetof(bpf_sock, src_ip4)))
        return false;
    return bpf_sock_is_valid_access(off, size, type, info);
}

bool bpf_tcp_sock_is_valid_access(int off, int size, bpf_access_type, bpf_insn_access_aux*)
{
    if (!aligned_inside(off, size, int(sizeof(bpf_tcp_sock))))
        return false;
    if (off == int(offsetof(bpf_tcp_sock, bytes_received)) || off == int(offsetof(bpf_tcp_sock, bytes_acked)))
        return size == 8;
    return size == 4;
}

bool bpf_xdp_sock_is_valid_access(int off, int size, bpf_access_type, bpf_insn_access_aux*)
{
    return aligned_inside(off, size, int(sizeof(bpf_xdp_sock))) && size == 4;
}

DEFINE_MUTEX(nf_conn_btf_access_lock);
constinit nfct_btf_struct_access_t nfct_btf_struct_access = nullptr;

// ---- The records ------------------------------------------------------------------------------------

const bpf_verifier_ops sk_filter_verifier_ops = {
    .get_func_proto = sk_filter_func_proto,
    .is_valid_access = sk_filter_is_valid_access,
    .gen_ld_abs = bpf_gen_ld_abs,
    .convert_ctx_access = bpf_convert_ctx_access,
};
const bpf_prog_ops sk_filter_prog_ops = {.test_run = bpf_prog_test_run_skb};

const bpf_verifier_ops tc_cls_act_verifier_ops = {
    .get_func_proto = tc_cls_act_func_proto,
    .is_valid_access = tc_cls_act_is_valid_access,
    .gen_prologue = tc_cls_act_prologue,
    .gen_ld_abs = bpf_gen_ld_abs,
    .convert_ctx_access = tc_cls_act_convert_ctx_access,
    .btf_struct_access = tc_cls_act_btf_struct_access,
};
const bpf_prog_ops tc_cls_act_prog_ops = {.test_run = bpf_prog_test_run_skb};

const bpf_verifier_ops xdp_verifier_ops = {
    .get_func_proto = xdp_func_proto,
    .is_valid_access = xdp_is_valid_access,
    .gen_prologue = bpf_noop_prologue,
    .convert_ctx_access = xdp_convert_ctx_access,
    .btf_struct_access = xdp_btf_struct_access,
};
const bpf_prog_ops xdp_prog_ops = {.test_run = bpf_prog_test_run_xdp};

const bpf_verifier_ops lwt_in_verifier_ops = {
    .get_func_proto = lwt_in_func_proto,
    .is_valid_access = lwt_is_valid_access,
    .convert_ctx_access = bpf_convert_ctx_access,
};
const bpf_prog_ops lwt_in_prog_ops = {.test_run = bpf_prog_test_run_skb};

const bpf_verifier_ops lwt_out_verifier_ops = {
    .get_func_proto = lwt_out_func_proto,
    .is_valid_access = lwt_is_valid_access,
    .convert_ctx_access = bpf_convert_ctx_access,
};
const bpf_prog_ops lwt_out_prog_ops = {.test_run = bpf_prog_test_run_skb};

const bpf_verifier_ops lwt_xmit_verifier_ops = {
    .get_func_proto = lwt_xmit_func_proto,
    .is_valid_access = lwt_is_valid_access,
    .gen_prologue = tc_cls_act_prologue,
    .convert_ctx_access = bpf_convert_ctx_access,
};
const bpf_prog_ops lwt_xmit_prog_ops = {.test_run = bpf_prog_test_run_skb};

const bpf_verifier_ops lwt_seg6local_verifier_ops = {
    .get_func_proto = lwt_seg6local_func_proto,
    .is_valid_access = lwt_is_valid_access,
    .convert_ctx_access = bpf_convert_ctx_access,
};
const bpf_prog_ops lwt_seg6local_prog_ops = {};

const bpf_verifier_ops sock_ops_verifier_ops = {
    .get_func_proto = sock_ops_func_proto,
    .is_valid_access = sock_ops_is_valid_access,
    .convert_ctx_access = sock_ops_convert_ctx_access,
};
const bpf_prog_ops sock_ops_prog_ops = {};

const bpf_verifier_ops sk_skb_verifier_ops = {
    .get_func_proto = sk_skb_func_proto,
    .is_valid_access = sk_skb_is_valid_access,
    .gen_prologue = sk_skb_prologue,
    .convert_ctx_access = sk_skb_convert_ctx_access,
};
const bpf_prog_ops sk_skb_prog_ops = {};

const bpf_verifier_ops sk_msg_verifier_ops = {
    .get_func_proto = sk_msg_func_proto,
    .is_valid_access = sk_msg_is_valid_access,
    .gen_prologue = bpf_noop_prologue,
    .convert_ctx_access = sk_msg_convert_ctx_access,
};
const bpf_prog_ops sk_msg_prog_ops = {};

const bpf_verifier_ops sk_reuseport_verifier_ops = {
    .get_func_proto = sk_reuseport_func_proto,
    .is_valid_access = sk_reuseport_is_valid_access,
    .convert_ctx_access = sk_reuseport_convert_ctx_access,
};
const bpf_prog_ops sk_reuseport_prog_ops = {};

const bpf_verifier_ops flow_dissector_verifier_ops = {
    .get_func_proto = flow_dissector_func_proto,
    .is_valid_access = flow_dissector_is_valid_access,
    .convert_ctx_access = flow_dissector_convert_ctx_access,
};
const bpf_prog_ops flow_dissector_prog_ops = {.test_run = bpf_prog_test_run_flow_dissector};

const bpf_verifier_ops sk_lookup_verifier_ops = {
    .get_func_proto = sk_lookup_func_proto,
    .is_valid_access = sk_lookup_is_valid_access,
    .convert_ctx_access = sk_lookup_convert_ctx_access,
};
const bpf_prog_ops sk_lookup_prog_ops = {.test_run = bpf_prog_test_run_sk_lookup};

EXPORT_SYMBOL(nfct_btf_struct_access);

}  // namespace orvek
