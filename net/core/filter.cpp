// The network program types: their verifier and program operation records,
// and the context access checks of each context record.
//
// TODO(interim): the records are empty, so programs of these types are
// refused; socket-pointer accesses are refused.
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_verifier_ops sk_filter_verifier_ops = {};
const bpf_prog_ops sk_filter_prog_ops = {};
const bpf_verifier_ops tc_cls_act_verifier_ops = {};
const bpf_prog_ops tc_cls_act_prog_ops = {};
const bpf_verifier_ops xdp_verifier_ops = {};
const bpf_prog_ops xdp_prog_ops = {};
const bpf_verifier_ops lwt_in_verifier_ops = {};
const bpf_prog_ops lwt_in_prog_ops = {};
const bpf_verifier_ops lwt_out_verifier_ops = {};
const bpf_prog_ops lwt_out_prog_ops = {};
const bpf_verifier_ops lwt_xmit_verifier_ops = {};
const bpf_prog_ops lwt_xmit_prog_ops = {};
const bpf_verifier_ops lwt_seg6local_verifier_ops = {};
const bpf_prog_ops lwt_seg6local_prog_ops = {};
const bpf_verifier_ops sock_ops_verifier_ops = {};
const bpf_prog_ops sock_ops_prog_ops = {};
const bpf_verifier_ops sk_skb_verifier_ops = {};
const bpf_prog_ops sk_skb_prog_ops = {};
const bpf_verifier_ops sk_msg_verifier_ops = {};
const bpf_prog_ops sk_msg_prog_ops = {};
const bpf_verifier_ops sk_reuseport_verifier_ops = {};
const bpf_prog_ops sk_reuseport_prog_ops = {};
const bpf_verifier_ops flow_dissector_verifier_ops = {};
const bpf_prog_ops flow_dissector_prog_ops = {};
const bpf_verifier_ops sk_lookup_verifier_ops = {};
const bpf_prog_ops sk_lookup_prog_ops = {};

constinit nfct_btf_struct_access_t nfct_btf_struct_access = nullptr;

bool bpf_sock_is_valid_access(int, int, bpf_access_type, bpf_insn_access_aux*) { return false; }

bool bpf_sock_common_is_valid_access(int, int, bpf_access_type, bpf_insn_access_aux*) { return false; }

bool bpf_tcp_sock_is_valid_access(int, int, bpf_access_type, bpf_insn_access_aux*) { return false; }

bool bpf_xdp_sock_is_valid_access(int, int, bpf_access_type, bpf_insn_access_aux*) { return false; }

}  // namespace orvek
