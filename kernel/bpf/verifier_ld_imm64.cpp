// Map and BTF references in 64-bit immediate loads: the resolution of the
// seven kinds against descriptors and the descriptor array, the used-map
// and used-BTF tables, the map compatibility check, and the conversion to
// plain loads.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/kallsyms.h>
#include <orvek/module.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Map types a sleepable program may use; each keeps its elements alive
// across the program's sleeps.
constexpr u32 sleepable_map_types[] = {
    BPF_MAP_TYPE_HASH,         BPF_MAP_TYPE_ARRAY,         BPF_MAP_TYPE_PERCPU_HASH,     BPF_MAP_TYPE_PERCPU_ARRAY,
    BPF_MAP_TYPE_LRU_HASH,     BPF_MAP_TYPE_LRU_PERCPU_HASH, BPF_MAP_TYPE_ARRAY_OF_MAPS, BPF_MAP_TYPE_HASH_OF_MAPS,
    BPF_MAP_TYPE_SK_STORAGE,   BPF_MAP_TYPE_RINGBUF,       28 /* inode storage */,      BPF_MAP_TYPE_TASK_STORAGE,
    BPF_MAP_TYPE_USER_RINGBUF, 32 /* cgroup storage */,
};

// Exclusive bound on the byte offset into a map value: 536870911 is the largest offset that
// resolve_map_ld passes on to the map.
constexpr u32 MAX_DIRECT_VALUE_OFF = 1u << 29;

// A linear scan of the table above; a type that isn't listed is refused, so a new map type stays
// closed to sleepable programs until it is added there.
bool map_ok_for_sleepable(u32 type)
{
    for (u32 t : sleepable_map_types)
        if (t == type)
            return true;
    return false;
}

// Whether the variable of type id is listed in the object's per-CPU data
// section; a module's object inherits the kernel's types, which are not
// searched.
bool btf_var_is_percpu(const struct btf* btf, u32 id)
{
    u32 n = btf_nr_types(btf);
    // Type id 0 is void and has no record, so a base object starts at 1; an object with a nonzero
    // start_id starts at its own first type.
    for (u32 i = btf->start_id ? btf->start_id : 1; i < n; i++) {
        const btf_type* t = btf_type_by_id(btf, i);
        if (!t || btf_kind(t) != BTF_KIND_DATASEC)
            continue;
        const char* name = btf_name_by_offset(btf, t->name_off);
        if (!name || strcmp(name, ".data..percpu"))
            continue;
        // The section's entries lie directly behind its btf_type header, btf_vlen(t) of them, and
        // each names a variable by its type id.
        auto* vsi = reinterpret_cast<const btf_var_secinfo*>(t + 1);
        for (u16 k = 0; k < btf_vlen(t); k++)
            if (vsi[k].type == id)
                return true;
    }
    return false;
}

// Kind 3: a kernel variable or function by BTF id.
int check_pseudo_btf_id(bpf_verifier_env* env, bpf_insn* insn, bpf_insn_aux_data* aux)
{
    u32 id = u32(insn->imm);
    int btf_fd = insn[1].imm;
    struct btf* btf;

    // A nonzero second immediate is the descriptor of a module's BTF object; zero selects the
    // kernel's own.
    if (btf_fd) {
        btf = btf_get_by_fd(btf_fd);
        if (IS_ERR(btf)) {
            verbose(env, "invalid module BTF object FD specified.\n");
            return -EINVAL;
        }
    } else {
        btf = bpf_get_btf_kestrum();
        if (!btf || IS_ERR(btf)) {
            verbose(env, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n");
            return -EINVAL;
        }
        // The kernel's object is shared, so a reference is taken here to match the one
        // btf_get_by_fd returns. From this point both branches own exactly one, which either goes
        // to the used-BTF table or is dropped.
        btf_get(btf);
    }

    int err = 0;
    const btf_type* t = btf_type_by_id(btf, id);
    const char* sym_name;
    unsigned long addr;
    if (!t) {
        verbose(env, "ldimm64 insn specifies invalid btf_id %d.\n", id);
        err = -ENOENT;
        goto err_put;
    }
    if (btf_kind(t) != BTF_KIND_VAR && btf_kind(t) != BTF_KIND_FUNC) {
        verbose(env, "pseudo btf_id %d in ldimm64 isn't KIND_VAR or KIND_FUNC\n", id);
        err = -EINVAL;
        goto err_put;
    }
    sym_name = btf_name_by_offset(btf, t->name_off);
    addr = sym_name ? kallsyms_lookup_name(sym_name) : 0;
    if (!addr) {
        verbose(env, "ldimm64 failed to find the address for kernel symbol '%s'.\n", sym_name ? sym_name : "");
        err = -ENOENT;
        goto err_put;
    }
    // The address replaces both immediates, low half first: 0xffffffff81234560 becomes 0x81234560
    // here and 0xffffffff in the second slot. The id and the descriptor are gone afterwards, which
    // is why both were read at the top.
    insn[0].imm = s32(u32(u64(addr)));
    insn[1].imm = s32(u32(u64(addr) >> 32));

    // A function has no data to read, so it becomes read-only memory of size zero.
    if (btf_kind(t) == BTF_KIND_FUNC) {
        aux->btf_var.reg_type = PTR_TO_MEM | MEM_RDONLY;
        aux->btf_var.mem_size = 0;
    } else {
        u32 type = t->type;
        // Skipping modifiers also moves type on to the id of the underlying type, so the btf_id
        // recorded below names the struct itself and not a const or typedef around it.
        const btf_type* ty = btf_type_skip_modifiers(btf, type, &type);
        // Tested before the struct case, because a per-CPU variable needs the MEM_PERCPU flag
        // whatever its type is, including a per-CPU struct.
        if (btf_var_is_percpu(btf, id)) {
            aux->btf_var.reg_type = PTR_TO_BTF_ID | MEM_PERCPU;
            aux->btf_var.btf = btf;
            aux->btf_var.btf_id = type;
        } else if (ty && (btf_kind(ty) == BTF_KIND_STRUCT || btf_kind(ty) == BTF_KIND_UNION)) {
            aux->btf_var.reg_type = PTR_TO_BTF_ID;
            aux->btf_var.btf = btf;
            aux->btf_var.btf_id = type;
        } else {
            // Anything else, such as an integer or an array, is exposed as plain read-only memory
            // bounded by its resolved size: a 4-byte int gives mem_size 4.
            u32 tsize = 0;
            const btf_type* ret = ty ? btf_resolve_size(btf, ty, &tsize) : ERR_PTR<btf_type>(-EINVAL);
            if (IS_ERR(ret)) {
                const char* tname = ty ? btf_name_by_offset(btf, ty->name_off) : nullptr;
                verbose(env, "ldimm64 unable to resolve the size of type '%s': %ld\n", tname ? tname : "",
                        PTR_ERR(ret));
                err = -EINVAL;
                goto err_put;
            }
            aux->btf_var.reg_type = PTR_TO_MEM | MEM_RDONLY;
            aux->btf_var.mem_size = tsize;
        }
    }

    // One table entry and one reference per object.
    for (u32 i = 0; i < env->used_btf_cnt; i++) {
        // The table already holds a reference to this object, so the one taken above is surplus.
        // The pointer stored in aux stays valid through the table's reference.
        if (env->used_btfs[i].btf == btf) {
            btf_put(btf);
            return 0;
        }
    }
    // Checked after the search, so a full table still accepts objects it already contains.
    if (env->used_btf_cnt >= MAX_USED_BTFS) {
        err = -E2BIG;
        goto err_put;
    }
    {
        // The slot is filled before the count is raised. If the module can't be pinned, the slot
        // stays outside the count, release_btfs won't see it, and err_put drops the object's
        // reference just once.
        btf_mod_pair* entry = &env->used_btfs[env->used_btf_cnt];
        entry->btf = btf;
        entry->module = nullptr;
        if (btf_is_module(btf)) {
            entry->module = btf_try_get_module(btf);
            if (!entry->module) {
                err = -ENXIO;
                goto err_put;
            }
        }
        env->used_btf_cnt++;
    }
    return 0;

// Reached only while this function still owns its reference; once the table has taken it over, the
// function returns directly.
err_put:
    btf_put(btf);
    return err;
}

// Kinds 1, 2, 5 and 6: a map by descriptor or by index into the
// descriptor array, and for 2 and 6 an address in its value.
int resolve_map_ld(bpf_verifier_env* env, bpf_insn* insn, bpf_insn_aux_data* aux)
{
    u32 fd;
    if (insn->src_reg == BPF_PSEUDO_MAP_IDX || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE) {
        if (bpfptr_is_null(env->fd_array)) {
            verbose(env, "fd_idx without fd_array is invalid\n");
            return -EPROTO;
        }
        // The byte offset of the index, which a 32-bit size cannot always
        // hold: one it cannot is past any array the caller has.
        u64 off = u64(u32(insn->imm)) * sizeof(fd);
        // Index 3 reads bytes 12 to 15 of the array. The bound leaves room for the whole entry
        // behind the offset.
        if (off > SIZE_MAX - sizeof(fd) ||
            copy_from_bpfptr_offset(&fd, env->fd_array, size_t(off), sizeof(fd)))
            return -EFAULT;
    } else {
        fd = u32(insn->imm);
    }

    // The map is borrowed through the descriptor and has no reference of its own yet, so each exit
    // below must call fdput, and the map must not be used after that unless the table holds it.
    struct fd f = fdget(fd);
    bpf_map* map = __bpf_map_get(fd_file(f));
    if (IS_ERR(map)) {
        verbose(env, "fd %d is not pointing to valid bpf_map\n", int(fd));
        fdput(f);
        return int(PTR_ERR(map));
    }

    int err = check_map_prog_compatibility(env, map, env->prog);
    if (err) {
        fdput(f);
        return err;
    }

    u64 addr;
    if (insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_IDX) {
        addr = u64(uintptr_t(map));
    } else {
        // For the value kinds the second immediate carries the offset. It has to be read before
        // the address's upper half overwrites it below.
        u32 off = u32(insn[1].imm);
        if (off >= MAX_DIRECT_VALUE_OFF) {
            verbose(env, "direct value offset of %u is not allowed\n", off);
            fdput(f);
            return -EINVAL;
        }
        if (!map->ops->map_direct_value_addr) {
            verbose(env, "no direct value access support for this map type\n");
            fdput(f);
            return -EINVAL;
        }
        // The map judges whether the offset is acceptable and returns the base address, to which
        // the offset is added afterwards: base 0x1000 with offset 16 gives 0x1010.
        err = map->ops->map_direct_value_addr(map, &addr, off);
        if (err) {
            verbose(env, "invalid access to map value pointer, value_size=%u off=%u\n", map->value_size, off);
            fdput(f);
            return err;
        }
        // Kept in aux because the rewritten instruction holds only the sum.
        aux->map_off = off;
        addr += off;
    }
    insn[0].imm = s32(u32(addr));
    insn[1].imm = s32(u32(addr >> 32));

    // One table entry and one reference per map.
    for (u32 j = 0; j < env->used_map_cnt; j++) {
        // Compares map pointers, not descriptors, so two descriptors for one map share an entry.
        // No new reference is taken.
        if (env->used_maps[j] == map) {
            aux->map_index = j;
            fdput(f);
            return 0;
        }
    }
    if (env->used_map_cnt >= MAX_USED_MAPS) {
        fdput(f);
        return -E2BIG;
    }
    // Placed after the duplicate search, so a program counts once per map however many
    // instructions refer to it.
    if (env->prog->aux->sleepable)
        atomic64_inc(&map->sleepable_refcnt);
    // The descriptor may be closed once the check is over: the program
    // holds its own reference.
    bpf_map_inc(map);
    // The index is the count before it is raised: the first map gets 0.
    aux->map_index = env->used_map_cnt;
    env->used_maps[env->used_map_cnt++] = map;
    fdput(f);
    return 0;
}

}  // namespace

// Returns 0 if the program may use the map. resolve_map_ld calls it before it touches the
// instruction or the table, so a refused map leaves no trace in either.
int check_map_prog_compatibility(bpf_verifier_env* env, bpf_map* map, bpf_prog* prog)
{
    u32 prog_type = resolve_prog_type(prog);

    if (btf_record_has_field(map->record, BPF_SPIN_LOCK) && prog_type == BPF_PROG_TYPE_SOCKET_FILTER) {
        verbose(env, "socket filter progs cannot use bpf_spin_lock yet\n");
        return -EINVAL;
    }
    // One offloaded side is enough to require a match, so an offloaded program can't be paired
    // with a map that doesn't match it, nor the reverse.
    if ((bpf_prog_is_offloaded(prog->aux) || bpf_map_is_offloaded(map)) && !bpf_offload_prog_map_match(prog, map)) {
        verbose(env, "offload device mismatch between prog and map\n");
        return -EINVAL;
    }
    if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS) {
        verbose(env, "bpf_struct_ops map cannot be used in prog\n");
        return -EINVAL;
    }
    if (prog->aux->sleepable && !map_ok_for_sleepable(map->map_type)) {
        verbose(env, "Sleepable programs can only use array, hash, ringbuf and local storage maps\n");
        return -EINVAL;
    }
    return 0;
}

// Walks the program once, replacing descriptors and ids with kernel addresses and filling the
// used-map and used-BTF tables. An error stops the walk but leaves earlier entries in the tables,
// for release_maps and release_btfs to drop. It must run before convert_pseudo_ld_imm64, which
// clears the src_reg the switch depends on.
int resolve_pseudo_ldimm64(bpf_verifier_env* env)
{
    bpf_insn* insn = env->prog->insnsi;
    int insn_cnt = int(env->prog->len);

    // Computed before the loop puts any kernel address into the immediates, so the tag doesn't
    // depend on where maps and symbols happen to lie.
    int err = bpf_prog_calc_tag(env->prog);
    if (err)
        return err;

    for (int i = 0; i < insn_cnt; i++, insn++) {
        if (BPF_CLASS(insn->code) == BPF_LDX &&
            ((BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_MEMSX) || insn->imm != 0)) {
            verbose(env, "BPF_LDX uses reserved fields\n");
            return -EINVAL;
        }
        if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
            bpf_insn_aux_data* aux = &env->insn_aux_data[i];
            // A 64-bit load takes two slots, the second holding nothing but its immediate. The
            // test for the last slot comes first so that insn[1] is never read past the end.
            if (i == insn_cnt - 1 || insn[1].code != 0 || insn[1].dst_reg != 0 || insn[1].src_reg != 0 ||
                insn[1].off != 0) {
                verbose(env, "invalid bpf_ld_imm64 insn\n");
                return -EINVAL;
            }
            switch (insn->src_reg) {
            // A plain constant: both immediates are already the value to load.
            case 0:
                break;
            case BPF_PSEUDO_BTF_ID:
                err = check_pseudo_btf_id(env, insn, aux);
                if (err)
                    return err;
                break;
            case BPF_PSEUDO_FUNC:
                // Only the pointer type is noted; the immediates stay as they are.
                aux->ptr_type = PTR_TO_FUNC;
                break;
            case BPF_PSEUDO_MAP_FD:
            case BPF_PSEUDO_MAP_IDX:
                // A reference to the map itself has no offset, so the second immediate must be
                // zero. The value kinds enter below this test because they use it.
                if (insn[1].imm) {
                    verbose(env, "unrecognized bpf_ld_imm64 insn\n");
                    return -EINVAL;
                }
                [[fallthrough]];
            case BPF_PSEUDO_MAP_VALUE:
            case BPF_PSEUDO_MAP_IDX_VALUE:
                err = resolve_map_ld(env, insn, aux);
                if (err)
                    return err;
                break;
            default:
                verbose(env, "unrecognized bpf_ld_imm64 insn\n");
                return -EINVAL;
            }
            // Steps over the second slot; with the loop's own increment, a load at 4 continues at
            // 6. Its zero opcode therefore never reaches the opcode check below.
            insn++;
            i++;
            continue;
        }
        if (!bpf_opcode_in_insntable(insn->code)) {
            verbose(env, "unknown opcode %02x\n", insn->code);
            return -EINVAL;
        }
    }
    return 0;
}

// Runs once the immediates hold final addresses. With src_reg cleared, a map or BTF reference is
// indistinguishable from the load of a 64-bit constant.
void convert_pseudo_ld_imm64(bpf_verifier_env* env)
{
    bpf_insn* insn = env->prog->insnsi;
    int insn_cnt = int(env->prog->len);
    for (int i = 0; i < insn_cnt; i++, insn++) {
        if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
            continue;
        // Function references stay for the JIT.
        if (insn->src_reg != BPF_PSEUDO_FUNC)
            insn->src_reg = 0;
        // Skips the second slot, which is data and not an instruction of its own.
        insn++;
        i++;
    }
}

// Gives up the map references gathered by resolve_map_ld. Zeroing the count makes a second call
// find nothing to free.
void release_maps(bpf_verifier_env* env)
{
    __bpf_free_used_maps(env->prog->aux, env->used_maps, env->used_map_cnt);
    env->used_map_cnt = 0;
}

// The counterpart for the used-BTF table, with the count reset for the same reason.
void release_btfs(bpf_verifier_env* env)
{
    __bpf_free_used_btfs(env->prog->aux, env->used_btfs, env->used_btf_cnt);
    env->used_btf_cnt = 0;
}

}  // namespace orvek
