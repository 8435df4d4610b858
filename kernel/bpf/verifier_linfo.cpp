// Function and line information: the checks of the loader's records
// against the program and its BTF, the per-function extras, CO-RE
// relocations record by record, and the source lines of the log.
#include <cstddef>

#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/vmalloc.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// The minimum is the part of a record that check_tail treats as known to the kernel. A loader may
// declare longer records, up to 252 bytes, but what follows the known part has to be zero.
constexpr u32 MIN_BPF_FUNCINFO_SIZE = 8;
constexpr u32 MAX_FUNCINFO_REC_SIZE = 252;
constexpr u32 MIN_BPF_LINEINFO_SIZE = 16;
constexpr u32 MAX_LINEINFO_REC_SIZE = MAX_FUNCINFO_REC_SIZE;
constexpr u32 MIN_CORE_RELO_SIZE = 16;
constexpr u32 MAX_CORE_RELO_SIZE = MAX_FUNCINFO_REC_SIZE;
// Counts must stay below this limit, which keeps the allocation size in check_btf_line bounded and
// int(i) in check_core_relo non-negative. check_btf_func needs no such test, since its count must
// equal subprog_cnt.
constexpr u32 MAX_RECORD_CNT = 1u << 27;

// Byte offsets of the record sizes in the load request, written back when
// a loader's records are longer than the kernel's and not zero there.
constexpr size_t FUNC_INFO_REC_SIZE_OFF = offsetof(bpf_attr, prog_load.func_info_rec_size);
constexpr size_t LINE_INFO_REC_SIZE_OFF = offsetof(bpf_attr, prog_load.line_info_rec_size);
constexpr size_t CORE_RELO_REC_SIZE_OFF = offsetof(bpf_attr, prog_load.core_relo_rec_size);

// Both bounds are included and the size must be a multiple of 4: for line info 16, 20 and 252
// pass, while 12, 18 and 256 do not. The size is also the stride through the loader's array, so a
// zero would make a loop read one record over and over.
bool rec_size_ok(u32 size, u32 min, u32 max) { return size >= min && size <= max && !(size & 3); }

// Whether off names a string of the object (or of the objects it is split
// from).
bool btf_str_offset_valid(const struct btf* btf, u32 off)
{
    // A split object numbers its strings after those of its base, so a smaller offset belongs
    // further down the chain. With start_str_off 100, offset 40 is looked up in the base, while
    // offset 105 is byte 5 of the split object's own strings.
    while (btf && off < btf->start_str_off)
        btf = btf->base_btf;
    // The loop leaves off at or above start_str_off, so the unsigned subtraction cannot wrap. A
    // null btf, passed in or reached by running out of bases, makes the offset invalid.
    return btf && off - btf->start_str_off < btf->hdr.str_len;
}

// The loader's record at urec has bytes beyond the kernel's size: they must
// be zero. On -E2BIG the kernel's size is written back into the request.
int check_tail(bpf_verifier_env* env, bpfptr urec, u32 krec_size, u32 urec_size, bpfptr uattr,
               size_t size_off, const char* what)
{
    int ret = bpf_check_uarg_tail_zero(urec, krec_size, urec_size);
    if (ret == -E2BIG) {
        verbose(env, "nonzero tailing record in %s", what);
        // The write-back tells the loader which record size to retry with. If it fails, -EFAULT
        // replaces -E2BIG, because the size the loader would look for never arrived.
        if (copy_to_bpfptr_offset(uattr, size_off, &krec_size, sizeof(krec_size)))
            ret = -EFAULT;
    }
    return ret;
}

// A return type that a legacy packet load or a tail call may end the
// function with: an integer of at most 8 bytes or an enum.
bool btf_ret_is_scalar(const struct btf* btf, u32 type_id)
{
    // Typedefs and qualifiers such as const are peeled off first, so a typedef of int counts as
    // int. What resolves to another kind, such as a pointer or a struct, is not a scalar here.
    const btf_type* t = btf_type_skip_modifiers(btf, type_id, nullptr);
    if (!t)
        return false;
    if (btf_kind(t) == BTF_KIND_INT)
        return t->size <= 8;
    return btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64;
}

}  // namespace

// Copies the line records into a kernel array, checks each one as it is copied, and hands the
// array to prog->aux only after all have passed; on an error the array is freed and aux keeps its
// old values. verbose_linfo depends on the rising order established here.
int check_btf_line(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr)
{
    u32 nr_linfo = attr->prog_load.line_info_cnt;
    if (!nr_linfo)
        return 0;
    if (nr_linfo >= MAX_RECORD_CNT)
        return -EINVAL;
    u32 rec_size = attr->prog_load.line_info_rec_size;
    if (!rec_size_ok(rec_size, MIN_BPF_LINEINFO_SIZE, MAX_LINEINFO_REC_SIZE))
        return -EINVAL;

    auto* linfo = static_cast<bpf_line_info*>(
        kvzalloc(size_t(nr_linfo) * sizeof(bpf_line_info), GFP_KERNEL | __GFP_NOWARN));
    if (!linfo)
        return -ENOMEM;

    bpf_prog* prog = env->prog;
    const struct btf* btf = prog->aux->btf;
    bpf_subprog_info* sub = env->subprog_info;
    bpfptr ulinfo = make_bpfptr(attr->prog_load.line_info, uattr.is_kernel);
    u32 s = 0, prev_offset = 0;
    int err = 0;
    for (u32 i = 0; i < nr_linfo; i++) {
        err = check_tail(env, ulinfo, MIN_BPF_LINEINFO_SIZE, rec_size, uattr, LINE_INFO_REC_SIZE_OFF, "line_info");
        if (err)
            goto err_free;
        if (copy_from_bpfptr(&linfo[i], ulinfo, sizeof(bpf_line_info))) {
            err = -EFAULT;
            goto err_free;
        }
        // Offsets rise strictly and stay inside the program.
        if (linfo[i].insn_off >= prog->len || (i && linfo[i].insn_off <= prev_offset)) {
            verbose(env, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i,
                    linfo[i].insn_off, prev_offset, prog->len);
            err = -EINVAL;
            goto err_free;
        }
        // An opcode of zero marks the second slot of a 64-bit immediate load, which is not an
        // instruction that a source line can point to.
        if (!prog->insnsi[linfo[i].insn_off].code) {
            verbose(env, "Invalid insn code at line_info[%u].insn_off\n", i);
            err = -EINVAL;
            goto err_free;
        }
        if (!btf_str_offset_valid(btf, linfo[i].line_off) || !btf_str_offset_valid(btf, linfo[i].file_name_off)) {
            verbose(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
            err = -EINVAL;
            goto err_free;
        }
        // Every subprogram starts with a line of its own.
        while (s < env->subprog_cnt) {
            // s is the next subprogram still waiting for its line and moves only on an exact
            // match. With subprograms at 0 and 10, records at 0, 4 and 10 satisfy both; records at
            // 0, 4 and 12 fail at 12, since 10 < 12 shows that a start was skipped.
            if (linfo[i].insn_off == sub[s].start) {
                sub[s].linfo_idx = i;
                s++;
            } else if (sub[s].start < linfo[i].insn_off) {
                verbose(env, "missing bpf_line_info for func#%u\n", s);
                err = -EINVAL;
                goto err_free;
            } else {
                break;
            }
        }
        prev_offset = linfo[i].insn_off;
        // The step is the loader's record size, not the kernel's: with rec_size 24, record 2 is
        // read at byte 48 although only its leading part is kept.
        bpfptr_add(&ulinfo, rec_size);
    }
    // When the records end before the last subprograms start, the loop has nothing to compare them
    // with, so the gap shows up only here.
    if (s != env->subprog_cnt) {
        verbose(env, "missing bpf_line_info for %u funcs starting from func#%u\n", env->subprog_cnt - s, s);
        err = -EINVAL;
        goto err_free;
    }
    prog->aux->linfo = linfo;
    prog->aux->nr_linfo = nr_linfo;
    return 0;

err_free:
    kvfree(linfo);
    return err;
}

// Hands the relocations to bpf_core_apply one at a time, without collecting them in an array. If
// record 3 fails, records 0 to 2 have already been applied and nothing here undoes them; the error
// has to end the load.
int check_core_relo(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr)
{
    u32 nr_core_relo = attr->prog_load.core_relo_cnt;
    if (!nr_core_relo)
        return 0;
    if (nr_core_relo >= MAX_RECORD_CNT)
        return -EINVAL;
    u32 rec_size = attr->prog_load.core_relo_rec_size;
    if (!rec_size_ok(rec_size, MIN_CORE_RELO_SIZE, MAX_CORE_RELO_SIZE))
        return -EINVAL;

    bpf_prog* prog = env->prog;
    bpf_core_ctx ctx = {.log = &env->log, .btf = prog->aux->btf};
    bpfptr u_core_relo = make_bpfptr(attr->prog_load.core_relos, uattr.is_kernel);
    for (u32 i = 0; i < nr_core_relo; i++) {
        int err = check_tail(env, u_core_relo, MIN_CORE_RELO_SIZE, rec_size, uattr, CORE_RELO_REC_SIZE_OFF,
                             "core_relo");
        if (err)
            return err;
        bpf_core_relo core_relo;
        if (copy_from_bpfptr(&core_relo, u_core_relo, sizeof(core_relo)))
            return -EFAULT;
        // insn_off counts bytes here, unlike the instruction indexes in function and line records.
        // Offset 24 is instruction 3; offset 20 falls inside an instruction and is refused.
        if (core_relo.insn_off % 8 || core_relo.insn_off / 8 >= prog->len) {
            verbose(env, "Invalid core_relo[%u].insn_off:%u prog->len:%u\n", i, core_relo.insn_off, prog->len);
            return -EINVAL;
        }
        // The relocated instruction itself is counted, so the value is at least 1. With len 10 and
        // instruction 9 it is exactly 1, which means no second slot follows.
        ctx.insns_left = prog->len - core_relo.insn_off / 8;
        err = bpf_core_apply(&ctx, &core_relo, int(i), &prog->insnsi[core_relo.insn_off / 8]);
        if (err)
            return err;
        bpfptr_add(&u_core_relo, rec_size);
    }
    return 0;
}

// Without BTF nothing proves that a subprogram returns an integer. The loop starts at 1 because
// subprogram 0 is the main program, which check_btf_func exempts in the same way.
int check_subprogs_without_btf(bpf_verifier_env* env)
{
    for (u32 i = 1; i < env->subprog_cnt; i++) {
        if (env->subprog_info[i].has_ld_abs) {
            verbose(env, "LD_ABS is not allowed in subprogs without BTF\n");
            return -EINVAL;
        }
        if (env->subprog_info[i].has_tail_call) {
            verbose(env, "tail_call is not allowed in subprogs without BTF\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Pairs record i with subprogram i, so both the count and the order must agree. The two arrays
// belong to this function until they are handed to aux together at the end; before that, an error
// frees each with the call that fits its allocator.
int check_btf_func(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr)
{
    u32 nfuncs = attr->prog_load.func_info_cnt;
    if (!nfuncs)
        return check_subprogs_without_btf(env);
    if (nfuncs != env->subprog_cnt) {
        verbose(env, "number of funcs in func_info doesn't match number of subprogs\n");
        return -EINVAL;
    }
    u32 urec_size = attr->prog_load.func_info_rec_size;
    if (!rec_size_ok(urec_size, MIN_BPF_FUNCINFO_SIZE, MAX_FUNCINFO_REC_SIZE)) {
        verbose(env, "invalid func info rec size %u\n", urec_size);
        return -EINVAL;
    }

    bpf_prog* prog = env->prog;
    const struct btf* btf = prog->aux->btf;
    auto* krecord = static_cast<bpf_func_info*>(kvzalloc(size_t(nfuncs) * sizeof(bpf_func_info),
                                                         GFP_KERNEL | __GFP_NOWARN));
    if (!krecord)
        return -ENOMEM;
    auto* info_aux = static_cast<bpf_func_info_aux*>(kcalloc(nfuncs, sizeof(bpf_func_info_aux),
                                                             GFP_KERNEL | __GFP_NOWARN));
    if (!info_aux) {
        kvfree(krecord);
        return -ENOMEM;
    }

    bpfptr urecord = make_bpfptr(attr->prog_load.func_info, uattr.is_kernel);
    int ret = 0;
    for (u32 i = 0; i < nfuncs; i++) {
        ret = check_tail(env, urecord, MIN_BPF_FUNCINFO_SIZE, urec_size, uattr, FUNC_INFO_REC_SIZE_OFF, "func info");
        if (ret)
            goto err_free;
        if (copy_from_bpfptr(&krecord[i], urecord, MIN_BPF_FUNCINFO_SIZE)) {
            ret = -EFAULT;
            goto err_free;
        }
        // The checks from here to the end of the round all fail with -EINVAL, so ret is set once
        // in advance and cleared after the last of them.
        ret = -EINVAL;
        if (i == 0) {
            if (krecord[i].insn_off) {
                verbose(env, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
                goto err_free;
            }
        } else if (krecord[i].insn_off <= krecord[i - 1].insn_off) {
            verbose(env, "same or smaller insn offset (%u) than previous func info record (%u)", krecord[i].insn_off,
                    krecord[i - 1].insn_off);
            goto err_free;
        }
        if (env->subprog_info[i].start != krecord[i].insn_off) {
            verbose(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
            goto err_free;
        }

        // type_id comes from the loader. It must lead to a FUNC, and that in turn to a FUNC_PROTO,
        // before the return type can be read from proto->type.
        const btf_type* type = btf ? btf_type_by_id(btf, krecord[i].type_id) : nullptr;
        if (!type || btf_kind(type) != BTF_KIND_FUNC) {
            verbose(env, "invalid type id %d in func info", krecord[i].type_id);
            goto err_free;
        }
        // For a FUNC, the vlen bits of the BTF type hold the linkage and not a number of members.
        info_aux[i].linkage = btf_vlen(type);
        const btf_type* proto = btf_type_by_id(btf, type->type);
        if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO)
            goto err_free;
        if (i && !btf_ret_is_scalar(btf, proto->type)) {
            if (env->subprog_info[i].has_ld_abs) {
                verbose(env, "LD_ABS is only allowed in functions that return 'int'.\n");
                goto err_free;
            }
            if (env->subprog_info[i].has_tail_call) {
                verbose(env, "tail_call is only allowed in functions that return 'int'.\n");
                goto err_free;
            }
        }
        ret = 0;
        bpfptr_add(&urecord, urec_size);
    }
    prog->aux->func_info = krecord;
    prog->aux->func_info_cnt = nfuncs;
    prog->aux->func_info_aux = info_aux;
    return 0;

err_free:
    kvfree(krecord);
    kfree(info_aux);
    return ret;
}

// Needs env->subprog_info to be filled in already, because the function and line checks compare
// the records with the subprogram starts.
int check_btf_info(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr)
{
    if (!attr->prog_load.func_info_cnt && !attr->prog_load.line_info_cnt)
        return check_subprogs_without_btf(env);

    struct btf* btf = btf_get_by_fd(int(attr->prog_load.prog_btf_fd));
    if (IS_ERR(btf))
        return int(PTR_ERR(btf));
    // aux does not hold the reference yet, so it is dropped by hand here. The errors further down
    // return without btf_put, as the program owns the BTF by then.
    if (btf_is_kernel(btf)) {
        btf_put(btf);
        return -EACCES;
    }
    // The program keeps the reference from here on.
    env->prog->aux->btf = btf;

    int err = check_btf_func(env, attr, uattr);
    if (err)
        return err;
    err = check_btf_line(env, attr, uattr);
    if (err)
        return err;
    return check_core_relo(env, attr, uattr);
}

// The prefix is formatted into 64 bytes including the terminator, so a longer one is cut short.
void verbose_linfo(bpf_verifier_env* env, u32 insn_off, const char* prefix_fmt, ...)
{
    if (!env->log.level)
        return;
    const bpf_prog_aux* aux = env->prog->aux;
    if (!aux->nr_linfo || insn_off >= env->prog->len)
        return;

    const bpf_line_info* linfo = aux->linfo;
    // Finds the last record at or before insn_off. With records at 0, 4 and 10, instruction 7
    // stops the scan at i = 2 and takes record 1. Starting at 1 keeps i - 1 a valid index.
    u32 i = 1;
    while (i < aux->nr_linfo && linfo[i].insn_off <= insn_off)
        i++;
    const bpf_line_info* l = &linfo[i - 1];
    // A run of instructions from one record prints its line once. Records are compared, not text,
    // so two records with the same text both print.
    if (l == env->prev_linfo)
        return;

    if (prefix_fmt) {
        char buf[64];
        va_list args;
        va_start(args, prefix_fmt);
        vsnprintf(buf, sizeof(buf), prefix_fmt, args);
        va_end(args);
        verbose(env, "%s", buf);
    }
    const char* line = btf_name_by_offset(aux->btf, l->line_off);
    if (!line)
        line = "";
    while (*line == ' ' || *line == '\t' || *line == '\n' || *line == '\r' || *line == '\v' || *line == '\f')
        line++;
    verbose(env, "%s\n", line);
    env->prev_linfo = l;
}

// Brings the offsets in func_info back in line with subprog_info after subprograms have moved. The
// entries correspond by index because check_btf_func matched them in order and number.
void adjust_btf_func(bpf_verifier_env* env)
{
    bpf_prog_aux* aux = env->prog->aux;
    if (!aux->func_info)
        return;
    // The last subprogram is the sentinel after the end.
    for (u32 i = 0; i < env->subprog_cnt; i++)
        aux->func_info[i].insn_off = env->subprog_info[i].start;
}

}  // namespace orvek
