// CO-RE relocation internals: parsed access paths, relocation results and
// the candidate lists, shared by the relocation code and its tests.
#pragma once

#include <orvek/btf.h>

namespace orvek {

constexpr int BPF_CORE_SPEC_MAX_LEN = 64;

struct bpf_core_access_step {
    u32 type_id;
    u32 idx;
    const char* name;  // member or enumerator name; null for array indices
};

struct bpf_core_spec {
    const struct btf* btf;
    int raw_spec[BPF_CORE_SPEC_MAX_LEN];
    int raw_len;
    bpf_core_access_step spec[BPF_CORE_SPEC_MAX_LEN];
    u32 root_type_id;
    u32 relo_kind;
    int len;
    u32 bit_offset;
};

struct bpf_core_relo_result {
    u64 orig_val;
    u64 new_val;
    bool poison;
    bool validate;
    bool fail_memsz_adjust;
    u32 orig_sz;
    u32 orig_type_id;
    u32 new_sz;
    u32 new_type_id;
};

struct bpf_core_cand {
    const struct btf* btf;
    u32 id;
};

struct bpf_core_cand_list {
    bpf_core_cand* cands;
    int len;
};

struct bpf_cand_cache {
    const char* name;
    u32 name_len;
    u16 kind;
    u16 cnt;
    bpf_core_cand cands[];
};

constexpr int BPF_CAND_CACHE_SIZE = 31;
constexpr int BPF_CORE_POISON_HELPER = 195896080;  // 0xbad2310

ORVEK_C_BEGIN
int bpf_core_calc_relo_insn(bpf_verifier_log* log, const bpf_core_relo* relo, int relo_idx,
                            const struct btf* local_btf, bpf_core_cand_list* cands, bpf_core_spec* specs_scratch,
                            bpf_core_relo_result* targ_res);
int bpf_core_patch_insn(bpf_verifier_log* log, bpf_insn* insn, int insn_idx, const bpf_core_relo* relo,
                        int relo_idx, const bpf_core_relo_result* res, u32 insns_left);
int bpf_core_parse_spec(bpf_verifier_log* log, const struct btf* btf, const bpf_core_relo* relo,
                        bpf_core_spec* spec);
int bpf_core_format_spec(char* buf, size_t buf_sz, const bpf_core_spec* spec);
int bpf_core_calc_relo(bpf_verifier_log* log, const bpf_core_relo* relo, int relo_idx,
                       const bpf_core_spec* local_spec, const bpf_core_spec* targ_spec, bpf_core_relo_result* res,
                       bool big_endian);
int bpf_core_types_are_compat(const struct btf* local_btf, u32 local_id, const struct btf* targ_btf, u32 targ_id);
int bpf_core_types_match(const struct btf* local_btf, u32 local_id, const struct btf* targ_btf, u32 targ_id);
bool bpf_core_names_match(const struct btf* local_btf, u32 local_name_off, const struct btf* targ_btf,
                          u32 targ_name_off);
bpf_cand_cache* bpf_core_add_cands(bpf_cand_cache* cands, const struct btf* targ_btf, u32 targ_start_id);
const char* bpf_core_relo_kind_str(u32 kind);
u32 bpf_core_cand_cache_hash(const char* name, u32 len);
ORVEK_C_END

}  // namespace orvek
