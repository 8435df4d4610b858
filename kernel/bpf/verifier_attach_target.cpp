// The attach-target check of extension and tracing programs: whether a
// program may attach to the function a BTF type id names (a kernel or
// module function, or a subprogram of another loaded program), and what
// the attachment needs to know of it.
#include <orvek/btf.h>
#include <orvek/bpf.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kallsyms.h>
#include <orvek/module.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr u32 PROG_TYPE_EXT = 28;
constexpr u32 ATTACH_RAW_TP = 23;
constexpr u32 ATTACH_FENTRY = 24;
constexpr u32 ATTACH_FEXIT = 25;
constexpr u32 ATTACH_MODIFY_RETURN = 26;
constexpr u32 ATTACH_LSM_MAC = 27;
constexpr u32 ATTACH_ITER = 28;
constexpr u32 ATTACH_LSM_CGROUP = 43;

const char btf_trace_prefix[] = "btf_trace_";
constexpr size_t btf_trace_prefix_len = sizeof(btf_trace_prefix) - 1;

bool is_kind(const btf_type* t, u32 kind) { return t && btf_kind(t) == kind; }

}  // namespace

int bpf_check_attach_target(bpf_verifier_log* log, const bpf_prog* prog, const bpf_prog* tgt_prog, u32 btf_id,
                            bpf_attach_target_info* tgt_info)
{
    bool prog_extension = prog->type == PROG_TYPE_EXT;
    bool conservative = true;
    int subprog = -1;
    long addr = 0;
    module* mod = nullptr;

    if (!btf_id) {
        bpf_log(log, "Tracing programs must provide btf_id\n");
        return -EINVAL;
    }
    struct btf* btf = tgt_prog ? tgt_prog->aux->btf : prog->aux->attach_btf;
    if (!btf) {
        bpf_log(log, "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n");
        return -EINVAL;
    }
    const btf_type* t = btf_type_by_id(btf, btf_id);
    if (!t) {
        bpf_log(log, "attach_btf_id %u is invalid\n", btf_id);
        return -EINVAL;
    }
    const char* tname = btf_name_by_offset(btf, t->name_off);
    if (!tname || !tname[0]) {
        bpf_log(log, "attach_btf_id %u doesn't have a name\n", btf_id);
        return -EINVAL;
    }

    if (tgt_prog) {
        const bpf_prog_aux* aux = tgt_prog->aux;
        if (bpf_prog_is_dev_bound(prog->aux) && !bpf_prog_dev_bound_match(prog, tgt_prog)) {
            bpf_log(log, "Target program bound device mismatch");
            return -EINVAL;
        }
        for (u32 i = 0; i < aux->func_info_cnt; i++) {
            if (aux->func_info[i].type_id == btf_id) {
                subprog = int(i);
                break;
            }
        }
        if (subprog == -1) {
            bpf_log(log, "Subprog %s doesn't exist\n", tname);
            return -EINVAL;
        }
        conservative = aux->func_info_aux && aux->func_info_aux[subprog].unreliable;
        if (prog_extension) {
            if (conservative) {
                bpf_log(log, "Cannot replace static functions\n");
                return -EINVAL;
            }
            if (!prog->jit_requested) {
                bpf_log(log, "Extension programs should be JITed\n");
                return -EINVAL;
            }
            bool tgt_changes_pkt_data = aux->func && u32(subprog) < aux->func_cnt
                                            ? aux->func[subprog]->aux->changes_pkt_data
                                            : aux->changes_pkt_data;
            if (prog->aux->changes_pkt_data && !tgt_changes_pkt_data) {
                bpf_log(log, "Extension program changes packet data, while original does not\n");
                return -EINVAL;
            }
        }
        if (!tgt_prog->jited) {
            bpf_log(log, "Can attach to only JITed progs\n");
            return -EINVAL;
        }
        if (tgt_prog->type == prog->type) {
            // Programs of one type attaching to each other could form a
            // cycle of trampolines.
            bpf_log(log, "Cannot recursively attach\n");
            return -EINVAL;
        }
        if (tgt_prog->type == PROG_TYPE_TRACING && prog_extension &&
            (tgt_prog->expected_attach_type == ATTACH_FENTRY || tgt_prog->expected_attach_type == ATTACH_FEXIT)) {
            bpf_log(log, "Cannot extend fentry/fexit\n");
            return -EINVAL;
        }
    } else if (prog_extension) {
        bpf_log(log, "Cannot replace kernel functions\n");
        return -EINVAL;
    }

    u32 attach_type = prog->expected_attach_type;
    if (!prog_extension && attach_type == ATTACH_RAW_TP) {
        if (tgt_prog) {
            bpf_log(log, "Only FENTRY/FEXIT progs are attachable to another BPF prog\n");
            return -EINVAL;
        }
        if (!is_kind(t, BTF_KIND_TYPEDEF)) {
            bpf_log(log, "attach_btf_id %u is not a typedef\n", btf_id);
            return -EINVAL;
        }
        if (strncmp(btf_trace_prefix, tname, btf_trace_prefix_len) != 0) {
            bpf_log(log, "attach_btf_id %u points to wrong type name %s\n", btf_id, tname);
            return -EINVAL;
        }
        tname += btf_trace_prefix_len;
        const btf_type* ptr = btf_type_by_id(btf, t->type);
        if (!is_kind(ptr, BTF_KIND_PTR))
            return -EINVAL;
        t = btf_type_by_id(btf, ptr->type);
        if (!is_kind(t, BTF_KIND_FUNC_PROTO))
            return -EINVAL;
    } else if (!prog_extension && attach_type == ATTACH_ITER) {
        if (!is_kind(t, BTF_KIND_FUNC)) {
            bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
            return -EINVAL;
        }
        t = btf_type_by_id(btf, t->type);
        if (!is_kind(t, BTF_KIND_FUNC_PROTO))
            return -EINVAL;
        int ret = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
        if (ret)
            return ret;
    } else if (prog_extension || attach_type == ATTACH_FENTRY || attach_type == ATTACH_FEXIT ||
               attach_type == ATTACH_MODIFY_RETURN || attach_type == ATTACH_LSM_MAC ||
               attach_type == ATTACH_LSM_CGROUP) {
        if (!is_kind(t, BTF_KIND_FUNC)) {
            bpf_log(log, "attach_btf_id %u is not a function\n", btf_id);
            return -EINVAL;
        }
        if (prog_extension && btf_check_type_match(log, prog, btf, t))
            return -EINVAL;
        t = btf_type_by_id(btf, t->type);
        if (!is_kind(t, BTF_KIND_FUNC_PROTO))
            return -EINVAL;
        if ((prog->aux->saved_dst_prog_type || prog->aux->saved_dst_attach_type) &&
            (!tgt_prog || prog->aux->saved_dst_prog_type != tgt_prog->type ||
             prog->aux->saved_dst_attach_type != tgt_prog->expected_attach_type))
            return -EINVAL;
        int ret;
        if (tgt_prog && conservative)
            t = nullptr;
        ret = btf_distill_func_proto(log, btf, t, tname, &tgt_info->fmodel);
        if (ret < 0)
            return ret;
        if (tgt_prog) {
            if (subprog == 0 || !tgt_prog->aux->func || u32(subprog) >= tgt_prog->aux->func_cnt)
                addr = reinterpret_cast<long>(tgt_prog->bpf_func);
            else
                addr = reinterpret_cast<long>(tgt_prog->aux->func[subprog]->bpf_func);
        } else {
            if (btf_is_module(btf)) {
                mod = btf_try_get_module(btf);
                if (mod)
                    addr = long(find_kallsyms_symbol_value(mod, tname));
            } else {
                addr = long(kallsyms_lookup_name(tname));
            }
            if (!addr) {
                module_put(mod);
                bpf_log(log, "The address of function %s cannot be found\n", tname);
                return -ENOENT;
            }
        }
        if (prog->aux->sleepable) {
            // Only a target registered in the fmodret set as sleepable may
            // run a sleepable program.
            ret = -EINVAL;
            const u32* flags = prog->type == PROG_TYPE_TRACING ? btf_kfunc_is_modify_return(btf, btf_id, prog)
                                                               : nullptr;
            if (flags && (*flags & KF_SLEEPABLE))
                ret = 0;
            if (ret) {
                module_put(mod);
                bpf_log(log, "%s is not sleepable\n", tname);
                return ret;
            }
        } else if (attach_type == ATTACH_MODIFY_RETURN) {
            if (tgt_prog) {
                module_put(mod);
                bpf_log(log, "can't modify return codes of BPF programs\n");
                return -EINVAL;
            }
            ret = -EINVAL;
            if (btf_kfunc_is_modify_return(btf, btf_id, prog) || !strncmp(tname, "security_", 9))
                ret = 0;
            if (ret) {
                module_put(mod);
                bpf_log(log, "%s() is not modifiable\n", tname);
                return ret;
            }
        }
    } else {
        return -EINVAL;
    }
    tgt_info->tgt_addr = addr;
    tgt_info->tgt_name = tname;
    tgt_info->tgt_type = t;
    tgt_info->tgt_mod = mod;
    return 0;
}

}  // namespace orvek
