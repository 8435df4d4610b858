// The verifier's entry: the environment of one check, the capability
// flags, the serialisation of unprivileged checks, the pass sequence of
// bpf_check with its statistics and log, and the hand-over of used maps and
// BTF objects to the program.
//
// TODO(interim): a stand-in check: for a BPF-capable loader it computes the
// tag, resolves the
// map references of 64-bit immediate loads (kinds 1, 2, 5 and 6), hands the
// maps to the program and accepts; any other loader is refused (-EPERM),
// as is any other kind of 64-bit immediate load (-EINVAL). Nothing else is
// checked, so no program may run before the verifier replaces this.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// The map of a load's first immediate (kinds 1 and 2) or of the descriptor
// array's entry at that index (kinds 5 and 6), with a new reference.
bpf_map* stand_in_map_of(const bpf_insn* insn, bpfptr fd_array)
{
    u32 fd = u32(insn->imm);
    if (insn->src_reg == BPF_PSEUDO_MAP_IDX || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE) {
        if (bpfptr_is_null(fd_array))
            return ERR_PTR<bpf_map>(-EPROTO);
        if (copy_from_bpfptr_offset(&fd, fd_array, size_t(u32(insn->imm)) * sizeof(u32), sizeof(u32)))
            return ERR_PTR<bpf_map>(-EFAULT);
    }
    return bpf_map_get(fd);
}

// Resolves one map load into its address; the map joins the program's maps
// once.
int stand_in_resolve(bpf_insn* insn, bpfptr fd_array, bpf_map** used, u32* cnt)
{
    bool value = insn->src_reg == BPF_PSEUDO_MAP_VALUE || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE;
    if (!value && insn[1].imm)
        return -EINVAL;
    bpf_map* map = stand_in_map_of(insn, fd_array);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    u64 addr = u64(uintptr_t(map));
    if (value) {
        u32 off = u32(insn[1].imm);
        int err = off >= (1u << 29) || !map->ops->map_direct_value_addr ? -EINVAL
                                                                          : map->ops->map_direct_value_addr(map, &addr, off);
        if (err) {
            bpf_map_put(map);
            return err;
        }
        addr += off;
    }
    insn->imm = int(u32(addr));
    insn[1].imm = int(u32(addr >> 32));
    for (u32 i = 0; i < *cnt; i++) {
        if (used[i] == map) {
            bpf_map_put(map);
            return 0;
        }
    }
    if (*cnt == MAX_USED_MAPS) {
        bpf_map_put(map);
        return -E2BIG;
    }
    used[(*cnt)++] = map;
    return 0;
}

}  // namespace

int bpf_check(bpf_prog** progp, union bpf_attr* attr, bpfptr uattr, u32)
{
    if (!bpf_capable())
        return -EPERM;
    bpf_prog* prog = *progp;
    bpfptr fd_array = make_bpfptr(attr->prog_load.fd_array, uattr.is_kernel);
    bpf_map* used[MAX_USED_MAPS];
    u32 cnt = 0;
    // The tag is taken before map loads are resolved.
    int err = bpf_prog_calc_tag(prog);
    if (err)
        return err;
    for (u32 i = 0; i < prog->len && !err; i++) {
        bpf_insn* insn = &prog->insnsi[i];
        if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
            continue;
        bpf_insn* next = insn + 1;
        if (i + 1 >= prog->len || next->code || next->dst_reg || next->src_reg || next->off) {
            err = -EINVAL;
            break;
        }
        switch (insn->src_reg) {
        case 0:
            break;
        case BPF_PSEUDO_MAP_FD:
        case BPF_PSEUDO_MAP_VALUE:
        case BPF_PSEUDO_MAP_IDX:
        case BPF_PSEUDO_MAP_IDX_VALUE:
            err = stand_in_resolve(insn, fd_array, used, &cnt);
            if (!err)
                insn->src_reg = 0;
            break;
        default:
            err = -EINVAL;
        }
        i++;
    }
    if (!err && cnt) {
        auto** maps = static_cast<bpf_map**>(kmalloc_array(cnt, sizeof(bpf_map*), GFP_KERNEL));
        if (!maps) {
            err = -ENOMEM;
        } else {
            for (u32 i = 0; i < cnt; i++)
                maps[i] = used[i];
            prog->aux->used_maps = maps;
            prog->aux->used_map_cnt = cnt;
        }
    }
    if (err) {
        for (u32 i = 0; i < cnt; i++)
            bpf_map_put(used[i]);
        return err;
    }
    prog->aux->verified_insns = prog->len;
    return 0;
}

btf* bpf_get_btf_kestrum() { return nullptr; }

void verbose(void*, const char*, ...) {}

}  // namespace orvek
