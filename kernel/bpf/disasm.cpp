// The instruction printer of the verifier log and its helper-name table.
//
// One eBPF instruction (two for a 64-bit immediate load) becomes one line of
// text, written through the caller's print callback. Calls and 64-bit
// immediates may be named by the caller's callbacks; the printer keeps no
// state of its own.
#include <orvek/btf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Decodes an instruction by its class, then by its operation, mode and size bits, and formats it
// from string tables indexed by those same bits. print_bpf_insn is the entry: it takes the print
// callback and its private data out of cbs, switches on the class, formats plain stores and loads
// itself and passes the rest to print_alu, print_stx, print_ld or print_jmp. Call targets are
// named by __func_get_name, which tries the helper table, then the caller's callback, then a
// buffer its caller has prepared. func_id_name gives the same table to callers that hold only a
// number.
constexpr int helper_count = 212;

// The position of a string is the helper's id, the number a call instruction carries in imm, so
// the order is fixed: id 1 must stay bpf_map_lookup_elem. A new helper goes at the end, together
// with a larger helper_count; a slot left without a string would be null.
const char* const func_id_str[helper_count] = {
    "bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem", "bpf_probe_read",
    "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32", "bpf_get_smp_processor_id", "bpf_skb_store_bytes",
    "bpf_l3_csum_replace", "bpf_l4_csum_replace", "bpf_tail_call", "bpf_clone_redirect", "bpf_get_current_pid_tgid",
    "bpf_get_current_uid_gid", "bpf_get_current_comm", "bpf_get_cgroup_classid", "bpf_skb_vlan_push",
    "bpf_skb_vlan_pop", "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key", "bpf_perf_event_read", "bpf_redirect",
    "bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes", "bpf_get_stackid", "bpf_csum_diff",
    "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt", "bpf_skb_change_proto", "bpf_skb_change_type",
    "bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task", "bpf_probe_write_user",
    "bpf_current_task_under_cgroup", "bpf_skb_change_tail", "bpf_skb_pull_data", "bpf_csum_update",
    "bpf_set_hash_invalid", "bpf_get_numa_node_id", "bpf_skb_change_head", "bpf_xdp_adjust_head",
    "bpf_probe_read_str", "bpf_get_socket_cookie", "bpf_get_socket_uid", "bpf_set_hash", "bpf_setsockopt",
    "bpf_skb_adjust_room", "bpf_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update", "bpf_xdp_adjust_meta",
    "bpf_perf_event_read_value", "bpf_perf_prog_read_value", "bpf_getsockopt", "bpf_override_return",
    "bpf_sock_ops_cb_flags_set", "bpf_msg_redirect_map", "bpf_msg_apply_bytes", "bpf_msg_cork_bytes",
    "bpf_msg_pull_data", "bpf_bind", "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack",
    "bpf_skb_load_bytes_relative", "bpf_fib_lookup", "bpf_sock_hash_update", "bpf_msg_redirect_hash",
    "bpf_sk_redirect_hash", "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes", "bpf_lwt_seg6_adjust_srh",
    "bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id", "bpf_get_current_cgroup_id",
    "bpf_get_local_storage", "bpf_sk_select_reuseport", "bpf_skb_ancestor_cgroup_id", "bpf_sk_lookup_tcp",
    "bpf_sk_lookup_udp", "bpf_sk_release", "bpf_map_push_elem", "bpf_map_pop_elem", "bpf_map_peek_elem",
    "bpf_msg_push_data", "bpf_msg_pop_data", "bpf_rc_pointer_rel", "bpf_spin_lock", "bpf_spin_unlock",
    "bpf_sk_fullsock", "bpf_tcp_sock", "bpf_skb_ecn_set_ce", "bpf_get_listener_sock", "bpf_skc_lookup_tcp",
    "bpf_tcp_check_syncookie", "bpf_sysctl_get_name", "bpf_sysctl_get_current_value", "bpf_sysctl_get_new_value",
    "bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get", "bpf_sk_storage_delete",
    "bpf_send_signal", "bpf_tcp_gen_syncookie", "bpf_skb_output", "bpf_probe_read_user", "bpf_probe_read_kernel",
    "bpf_probe_read_user_str", "bpf_probe_read_kernel_str", "bpf_tcp_send_ack", "bpf_send_signal_thread",
    "bpf_jiffies64", "bpf_read_branch_records", "bpf_get_ns_current_pid_tgid", "bpf_xdp_output",
    "bpf_get_netns_cookie", "bpf_get_current_ancestor_cgroup_id", "bpf_sk_assign", "bpf_ktime_get_boot_ns",
    "bpf_seq_printf", "bpf_seq_write", "bpf_sk_cgroup_id", "bpf_sk_ancestor_cgroup_id", "bpf_ringbuf_output",
    "bpf_ringbuf_reserve", "bpf_ringbuf_submit", "bpf_ringbuf_discard", "bpf_ringbuf_query", "bpf_csum_level",
    "bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock", "bpf_skc_to_tcp_timewait_sock", "bpf_skc_to_tcp_request_sock",
    "bpf_skc_to_udp6_sock", "bpf_get_task_stack", "bpf_load_hdr_opt", "bpf_store_hdr_opt", "bpf_reserve_hdr_opt",
    "bpf_inode_storage_get", "bpf_inode_storage_delete", "bpf_d_path", "bpf_copy_from_user", "bpf_snprintf_btf",
    "bpf_seq_printf_btf", "bpf_skb_cgroup_classid", "bpf_redirect_neigh", "bpf_per_cpu_ptr", "bpf_this_cpu_ptr",
    "bpf_redirect_peer", "bpf_task_storage_get", "bpf_task_storage_delete", "bpf_get_current_task_btf",
    "bpf_bprm_opts_set", "bpf_ktime_get_coarse_ns", "bpf_ima_inode_hash", "bpf_sock_from_file", "bpf_check_mtu",
    "bpf_for_each_map_elem", "bpf_snprintf", "bpf_sys_bpf", "bpf_btf_find_by_name_kind", "bpf_sys_close",
    "bpf_timer_init", "bpf_timer_set_callback", "bpf_timer_start", "bpf_timer_cancel", "bpf_get_func_ip",
    "bpf_get_attach_cookie", "bpf_task_pt_regs", "bpf_get_branch_snapshot", "bpf_trace_vprintk",
    "bpf_skc_to_unix_sock", "bpf_kallsyms_lookup_name", "bpf_find_vma", "bpf_loop", "bpf_strncmp",
    "bpf_get_func_arg", "bpf_get_func_ret", "bpf_get_func_arg_cnt", "bpf_get_retval", "bpf_set_retval",
    "bpf_xdp_get_buff_len", "bpf_xdp_load_bytes", "bpf_xdp_store_bytes", "bpf_copy_from_user_task",
    "bpf_skb_set_tstamp", "bpf_ima_file_hash", "bpf_kptr_xchg", "bpf_map_lookup_percpu_elem",
    "bpf_skc_to_mptcp_sock", "bpf_dynptr_from_mem", "bpf_ringbuf_reserve_dynptr", "bpf_ringbuf_submit_dynptr",
    "bpf_ringbuf_discard_dynptr", "bpf_dynptr_read", "bpf_dynptr_write", "bpf_dynptr_data",
    "bpf_tcp_raw_gen_syncookie_ipv4", "bpf_tcp_raw_gen_syncookie_ipv6", "bpf_tcp_raw_check_syncookie_ipv4",
    "bpf_tcp_raw_check_syncookie_ipv6", "bpf_ktime_get_tai_ns", "bpf_user_ringbuf_drain", "bpf_cgrp_storage_get",
    "bpf_cgrp_storage_delete",
};

// Indexed by the operation bits shifted down by four: BPF_MOV is 0xb0, so slot 11 holds "=".
// print_stx also reads it for atomics without fetch, whose imm uses the same operation codes.
const char* const alu_op_str[16] = {
    "+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", nullptr, nullptr,
};

// Has text only for the two operations is_sdiv_smod accepts, division (0x30, slot 3) and modulo
// (0x90, slot 9).
const char* const alu_op_signed_str[16] = {
    nullptr, nullptr, nullptr, "s/=", nullptr, nullptr, nullptr, nullptr,
    nullptr, "s%=", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Indexed by the source width in bytes minus one, so widths of 8, 16 and 32 bits land on slots 0,
// 1 and 3. Slot 2 would be 24 bits, which is_movsx rejects.
const char* const movsx_str[4] = {"(s8)", "(s16)", nullptr, "(s32)"};

// Operation names for the fetching atomics, indexed like alu_op_str but spelled as words because
// they become part of a function-like name such as atomic64_fetch_or.
const char* const atomic_op_str[16] = {
    "add", nullptr, nullptr, nullptr, "or", "and", nullptr, nullptr,
    nullptr, nullptr, "xor", nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Follows the encoding of the size bits, which is not in order of width: word is 0, half-word 1,
// byte 2 and double word 3. All four slots are filled, so callers index it without entry().
const char* const size_str[4] = {"u32", "u16", "u8", "u64"};

// Same order as size_str, for sign-extending loads. The last slot is empty because an 8-byte load
// already fills the register and has nothing to extend.
const char* const sx_size_str[4] = {"s32", "s16", "s8", nullptr};

const char* const jmp_op_str[16] = {
    "jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit", "<", "<=", "s<", "s<=", nullptr, nullptr,
};

// Table lookups never hand a null pointer to the formatter: the entries the
// tables leave empty print as nothing.
const char* entry(const char* const* table, unsigned idx)
{
    // idx is not checked against the table length. Callers keep it in range by masking first: four
    // operation bits for the 16-slot tables, two size bits or a checked width for the 4-slot ones.
    const char* s = table[idx];
    return s ? s : "";
}

// Signed division and modulo share the opcode of the unsigned forms; an offset of 1 is what tells
// them apart.
bool is_sdiv_smod(const bpf_insn* insn)
{
    unsigned op = BPF_OP(insn->code);
    return (op == BPF_DIV || op == BPF_MOD) && insn->off == 1;
}

// A sign-extending move is an ordinary move whose offset holds the source width in bits; a plain
// move has offset 0. The exact widths tested here are what keep the index into movsx_str valid.
bool is_movsx(const bpf_insn* insn)
{
    return BPF_OP(insn->code) == BPF_MOV && (insn->off == 8 || insn->off == 16 || insn->off == 32);
}

// Picks the operator text. For example, code 0x3f has operation 0x30, hence slot 3: "s/=" when the
// offset is 1, "/=" otherwise.
const char* alu_name(const bpf_insn* insn)
{
    unsigned op = BPF_OP(insn->code) >> 4;
    return is_sdiv_smod(insn) ? entry(alu_op_signed_str, op) : entry(alu_op_str, op);
}

// Byte-order operations keep the width in imm, so the number is joined to the name: code 0xdc with
// imm 16 on r1 prints "(dc) r1 = be16 r1". In the 64-bit class the swap is unconditional and the
// source bit is not consulted; in the 32-bit class that bit selects big or little endian.
void print_bpf_end_insn(bpf_insn_print_t verbose, void* data, const bpf_insn* insn)
{
    if (BPF_CLASS(insn->code) == BPF_ALU64)
        verbose(data, "(%02x) r%d = bswap%d r%d\n", insn->code, insn->dst_reg, insn->imm, insn->dst_reg);
    else
        verbose(data, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg,
                BPF_SRC(insn->code) == BPF_X ? "be" : "le", insn->imm, insn->dst_reg);
}

// Byte swaps and negation are taken out before the source bit is looked at, since they have a
// single operand and would be misprinted as two-operand forms. The prefix shows the width: w for
// 32-bit arithmetic, r for 64-bit.
void print_alu(bpf_insn_print_t verbose, void* data, const bpf_insn* insn)
{
    u8 cls = BPF_CLASS(insn->code);
    char pfx = cls == BPF_ALU ? 'w' : 'r';
    if (BPF_OP(insn->code) == BPF_END) {
        print_bpf_end_insn(verbose, data, insn);
    } else if (BPF_OP(insn->code) == BPF_NEG) {
        verbose(data, "(%02x) %c%d = -%c%d\n", insn->code, pfx, insn->dst_reg, pfx, insn->dst_reg);
    } else if (BPF_SRC(insn->code) == BPF_X) {
        // off >> 3 turns bits into bytes: 32 gives 4, less one is slot 3, "(s32)". The test must
        // come first, as offset 0 would make the index -1.
        const char* movsx = is_movsx(insn) ? entry(movsx_str, (insn->off >> 3) - 1) : "";
        verbose(data, "(%02x) %c%d %s %s%c%d\n", insn->code, pfx, insn->dst_reg, alu_name(insn), movsx, pfx,
                insn->src_reg);
    } else {
        verbose(data, "(%02x) %c%d %s %d\n", insn->code, pfx, insn->dst_reg, alu_name(insn), insn->imm);
    }
}

// Handles register stores and atomics. For atomics the operation is in imm, not in the code, so
// the code only supplies mode and size.
void print_stx(bpf_insn_print_t verbose, void* data, const bpf_insn* insn)
{
    u8 mode = BPF_MODE(insn->code);
    const char* sz = size_str[BPF_SIZE(insn->code) >> 3];
    const char* wide = BPF_SIZE(insn->code) == BPF_DW ? "64" : "";
    if (mode == BPF_MEM) {
        // The %+d always prints a sign, so offset -8 from r10 reads "(r10 -8)" and a zero offset
        // "+0".
        verbose(data, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, sz, insn->dst_reg, insn->off, insn->src_reg);
        return;
    }
    if (mode != BPF_ATOMIC) {
        verbose(data, "BUG_%02x\n", insn->code);
        return;
    }
    s32 imm = insn->imm;
    // Without the fetch flag the old value is not returned, so this is shown as a locked in-place
    // update with no register on the left.
    if (imm == BPF_ADD || imm == BPF_OR || imm == BPF_AND || imm == BPF_XOR) {
        verbose(data, "(%02x) lock *(%s *)(r%d %+d) %s r%d\n", insn->code, sz, insn->dst_reg, insn->off,
                entry(alu_op_str, static_cast<u32>(imm) >> 4), insn->src_reg);
    } else if (imm == (BPF_ADD | BPF_FETCH) || imm == (BPF_OR | BPF_FETCH) || imm == (BPF_AND | BPF_FETCH) ||
               imm == (BPF_XOR | BPF_FETCH)) {
        // The source register appears twice because it supplies the operand and then receives the
        // old value. With imm 0x41 the fetch bit is cleared, leaving 0x40, slot 4, "or".
        verbose(data, "(%02x) r%d = atomic%s_fetch_%s((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg, wide,
                entry(atomic_op_str, static_cast<u32>(imm & ~BPF_FETCH) >> 4), sz, insn->dst_reg, insn->off,
                insn->src_reg);
    } else if (imm == BPF_CMPXCHG) {
        // Compare-and-exchange uses r0 implicitly, both as the expected value and as the place for
        // the old one, so r0 is written out literally.
        verbose(data, "(%02x) r0 = atomic%s_cmpxchg((%s *)(r%d %+d), r0, r%d)\n", insn->code, wide, sz,
                insn->dst_reg, insn->off, insn->src_reg);
    } else if (imm == BPF_XCHG) {
        verbose(data, "(%02x) r%d = atomic%s_xchg((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg, wide, sz,
                insn->dst_reg, insn->off, insn->src_reg);
    } else {
        verbose(data, "BUG_%02x\n", insn->code);
    }
}

// Covers packet loads, whose result goes to r0 implicitly, and the two-slot 64-bit immediate. It
// reads insn[1] for the latter, so insn must point into the program and not at a lone copy of the
// first half.
void print_ld(const bpf_insn_cbs* cbs, bpf_insn_print_t verbose, void* data, const bpf_insn* insn,
              bool allow_ptr_leaks)
{
    u8 mode = BPF_MODE(insn->code);
    const char* sz = size_str[BPF_SIZE(insn->code) >> 3];
    if (mode == BPF_ABS) {
        verbose(data, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code, sz, insn->imm);
    } else if (mode == BPF_IND) {
        verbose(data, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code, sz, insn->src_reg, insn->imm);
    } else if (mode == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW) {
        // The second half of the load follows this instruction (the caller
        // guarantees it).
        u64 imm = (static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32) | static_cast<u32>(insn->imm);
        u8 src = insn->src_reg;
        bool is_ptr = src == BPF_PSEUDO_MAP_FD || src == BPF_PSEUDO_MAP_VALUE || src == BPF_PSEUDO_BTF_ID ||
                      src == 5 || src == 6;
        // Cleared before either the callback or the hex format sees it, so a kernel address held
        // in the immediate does not reach the log of a caller without the right to see it. The
        // line is still printed, with 0x0 when there is no cb_imm.
        if (is_ptr && !allow_ptr_leaks)
            imm = 0;
        char tmp[64];
        const char* text;
        if (cbs->cb_imm) {
            text = cbs->cb_imm(cbs->private_data, insn, imm);
        } else {
            snprintf(tmp, sizeof(tmp), "0x%llx", static_cast<unsigned long long>(imm));
            text = tmp;
        }
        // cb_imm may return null; an empty string then takes its place, because the text goes to a
        // %s.
        verbose(data, "(%02x) r%d = %s\n", insn->code, insn->dst_reg, text ? text : "");
    } else {
        verbose(data, "BUG_ld_%02x\n", insn->code);
    }
}

// Calls are sorted out first, then the jumps without a condition by their full code; what remains
// is printed as a comparison with a register or an immediate.
void print_jmp(const bpf_insn_cbs* cbs, bpf_insn_print_t verbose, void* data, const bpf_insn* insn)
{
    u8 cls = BPF_CLASS(insn->code);
    u8 op = BPF_OP(insn->code);
    char pfx = cls == BPF_JMP32 ? 'w' : 'r';
    if (op == BPF_CALL) {
        char tmp[64];
        if (insn->src_reg == BPF_PSEUDO_CALL) {
            // __func_get_name can return the buffer untouched, so it must hold a valid string
            // beforehand. Here it normally gets the signed distance, giving "call pc+5" for imm 5,
            // unless the callback supplies a name.
            tmp[0] = '\0';
            verbose(data, "(%02x) call pc%s\n", insn->code, __func_get_name(cbs, insn, tmp, sizeof(tmp)));
        } else {
            // "unknown" survives when no source has a name: helper id 500 without a callback
            // prints "call unknown#500". The number is printed even for known helpers.
            strscpy(tmp, "unknown", sizeof(tmp));
            verbose(data, "(%02x) call %s#%d\n", insn->code, __func_get_name(cbs, insn, tmp, sizeof(tmp)),
                    insn->imm);
        }
    } else if (insn->code == (BPF_JMP | BPF_JA)) {
        verbose(data, "(%02x) goto pc%+d\n", insn->code, insn->off);
    } else if (insn->code == (BPF_JMP32 | BPF_JA)) {
        // The long jump takes its distance from the 32-bit imm, whereas the ordinary goto uses the
        // 16-bit off.
        verbose(data, "(%02x) gotol pc%+d\n", insn->code, insn->imm);
    } else if (insn->code == (BPF_JMP | BPF_EXIT)) {
        verbose(data, "(%02x) exit\n", insn->code);
    } else if (BPF_SRC(insn->code) == BPF_X) {
        verbose(data, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, pfx, insn->dst_reg,
                entry(jmp_op_str, op >> 4), pfx, insn->src_reg, insn->off);
    } else {
        // The immediate is shown as unsigned hex, so a comparison with -1 reads 0xffffffff, also
        // for the signed operators.
        verbose(data, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, pfx, insn->dst_reg,
                entry(jmp_op_str, op >> 4), static_cast<u32>(insn->imm), insn->off);
    }
}

}  // namespace

// Accepts any int: negative ids and those from helper_count up give "unknown", so the result is
// never null. The string is static and must not be freed.
const char* func_id_name(int id)
{
    if (id >= 0 && id < helper_count && func_id_str[id])
        return func_id_str[id];
    return "unknown";
}

// Source register 0 marks a helper call, for which the table wins and the callback is not asked.
// Otherwise cb_call comes first and the buffer is the fallback. The result may be buff itself, so
// it is valid only as long as the caller's buffer; cbs may be null here.
const char* __func_get_name(const bpf_insn_cbs* cbs, const bpf_insn* insn, char* buff, size_t len)
{
    if (!insn->src_reg && insn->imm >= 0 && insn->imm < helper_count)
        return func_id_str[insn->imm];
    if (cbs && cbs->cb_call) {
        const char* res = cbs->cb_call(cbs->private_data, insn);
        if (res)
            return res;
    }
    if (insn->src_reg == BPF_PSEUDO_CALL)
        snprintf(buff, len, "%+d", insn->imm);
    else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL)
        snprintf(buff, len, "kernel-function");
    return buff;
}

// cbs and its cb_print must be set, as both are used unchecked; cb_call and cb_imm may be null.
// allow_ptr_leaks matters only for 64-bit immediate loads. A caller walking a program must step
// over the second half of such a load itself, since nothing is returned to say that two slots were
// used.
void print_bpf_insn(const bpf_insn_cbs* cbs, const bpf_insn* insn, bool allow_ptr_leaks)
{
    bpf_insn_print_t verbose = cbs->cb_print;
    void* data = cbs->private_data;
    switch (BPF_CLASS(insn->code)) {
    case BPF_ALU:
    case BPF_ALU64:
        print_alu(verbose, data, insn);
        break;
    case BPF_STX:
        print_stx(verbose, data, insn);
        break;
    case BPF_ST:
        if (BPF_MODE(insn->code) == BPF_MEM)
            verbose(data, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code, size_str[BPF_SIZE(insn->code) >> 3],
                    insn->dst_reg, insn->off, insn->imm);
        else if (BPF_MODE(insn->code) == BPF_ATOMIC)  // the speculation barrier
            verbose(data, "(%02x) nospec\n", insn->code);
        else
            verbose(data, "BUG_st_%02x\n", insn->code);
        break;
    // Plain and sign-extending loads print alike except for the type name, u8 against s8 for
    // instance, so the table chosen is the only visible difference.
    case BPF_LDX:
        if (BPF_MODE(insn->code) == BPF_MEM)
            verbose(data, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg,
                    size_str[BPF_SIZE(insn->code) >> 3], insn->src_reg, insn->off);
        else if (BPF_MODE(insn->code) == BPF_MEMSX)
            verbose(data, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg,
                    entry(sx_size_str, BPF_SIZE(insn->code) >> 3), insn->src_reg, insn->off);
        else
            verbose(data, "BUG_ldx_%02x\n", insn->code);
        break;
    case BPF_LD:
        print_ld(cbs, verbose, data, insn, allow_ptr_leaks);
        break;
    // The class is three bits wide and the other six values have cases above, so only the two jump
    // classes arrive here.
    default:  // BPF_JMP, BPF_JMP32
        print_jmp(cbs, verbose, data, insn);
        break;
    }
}

}  // namespace orvek
