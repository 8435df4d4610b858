// Object ids and information: the id walks of programs, maps, links and
// BTF objects, opening objects by id, the 232-, 88- and 64-byte
// information records with the program's instruction dump for user space,
// the walk helpers of the object iterators, and BPF_TASK_FD_QUERY.
#include <orvek/bpf.h>
#include <orvek/bpf_offload.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/bpf_jit.h>
#include <orvek/cred.h>
#include <orvek/kallsyms.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/uidgid.h>
#include <orvek/vmalloc.h>
#include <orvek/kernel.h>
#include <orvek/pid.h>
#include <orvek/sched/task.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "bpf_ids.h"

namespace orvek {

namespace {

// The smallest used id of an id space above start, or 0.
u32 id_after(idr* ids, spinlock_t* lock, u32 start)
{
    // idr_get_next looks at or above the id it is given, so the search starts one higher. With ids
    // 3 and 7 in use, start 0 gives 3, start 3 gives 7 and start 7 gives 0. Start must be below
    // INT_MAX, which bpf_obj_get_next_id checks, or the sum would not fit an int.
    int id = int(start) + 1;
    spin_lock_bh(lock);
    void* found = idr_get_next(ids, &id);
    spin_unlock_bh(lock);
    // The object serves only as a yes or no and is not touched once the lock is dropped, so no
    // reference is taken. It may be gone before the caller acts on the id.
    return found ? u32(id) : 0;
}

// The caller's info_len against a record of size bytes: bytes past the
// record must be zero; the length to write back, and the record zeroed.
int info_prepare(const union bpf_attr* attr, void* info, u32 size, u32* info_len)
{
    // A caller built with a longer record is accepted as long as the part unknown here is zero.
    // With size 88, an info_len of 100 needs bytes 88 to 99 to be zero and gives back 88; an
    // info_len of 40 gives back 40 and limits the copy to 40 bytes.
    int err = bpf_check_uarg_tail_zero(USER_BPFPTR(u64_to_bpfptr_addr(attr->info.info)), size, attr->info.info_len);
    if (err)
        return err;
    *info_len = min(attr->info.info_len, size);
    // Clears the padding too: the copy back sends the raw bytes of a stack variable, which would
    // otherwise carry old stack contents to user space.
    memset(info, 0, size);
    return 0;
}

// Copies the first len bytes of a filled record to the caller's info
// buffer and len to its info_len.
int info_copy_back(const union bpf_attr* attr, union bpf_attr* uattr, const void* info, u32 len)
{
    // The record goes first, so a fault on the length leaves the record already written. The
    // callers pass a len already cut to both the caller's info_len and the record size, which
    // bounds the copy on both sides.
    if (copy_to_user(u64_to_bpfptr_addr(attr->info.info), info, len) ||
        copy_to_user(&uattr->info.info_len, &len, sizeof(len)))
        return -EFAULT;
    return 0;
}

int bpf_map_get_info_by_fd(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr)
{
    bpf_map_info info;
    u32 info_len;
    int err = info_prepare(attr, &info, sizeof(info), &info_len);
    if (err)
        return err;
    info.type = map->map_type;
    info.id = map->id;
    info.key_size = map->key_size;
    info.value_size = map->value_size;
    info.max_entries = map->max_entries;
    info.map_flags = map->map_flags;
    info.map_extra = map->map_extra;
    memcpy(info.name, map->name, sizeof(map->name));
    // A map without BTF keeps the zeros of info_prepare in these three ids.
    if (map->btf) {
        info.btf_id = btf_obj_id(map->btf);
        info.btf_key_type_id = map->btf_key_type_id;
        info.btf_value_type_id = map->btf_value_type_id;
    }
    info.btf_kernel_value_type_id = map->btf_kernel_value_type_id;
    // The device side may add to the record or fail. A failure returns before the copy back, so
    // the caller's buffer is left as it was.
    if (bpf_map_is_offloaded(map)) {
        err = bpf_map_offload_info_fill(&info, map);
        if (err)
            return err;
    }
    return info_copy_back(attr, uattr, &info, info_len);
}

int bpf_link_get_info_by_fd(bpf_link* link, const union bpf_attr* attr, union bpf_attr* uattr)
{
    bpf_link_info info;
    u32 info_len;
    int err = info_prepare(attr, &info, sizeof(info), &info_len);
    if (err)
        return err;
    // Reads the caller's record over the zeroed one, because fill_link_info receives the same
    // record and can find the caller's input fields there. Fields past info_len stay zero. The
    // common fields are set after this, or the caller's bytes would overwrite them.
    if (copy_from_user(&info, u64_to_bpfptr_addr(attr->info.info), info_len))
        return -EFAULT;
    info.type = link->type;
    info.id = link->id;
    if (link->prog)
        info.prog_id = link->prog->aux->id;
    if (link->ops->fill_link_info) {
        err = link->ops->fill_link_info(link, &info);
        if (err)
            return err;
    }
    return info_copy_back(attr, uattr, &info, info_len);
}

}  // namespace

// Steps user space through an id space: it passes the last id it got, or 0 to begin, until -ENOENT
// marks the end.
int bpf_obj_get_next_id(const union bpf_attr* attr, union bpf_attr* uattr, int which)
{
    u32 start = attr->get_id.start_id;
    // Keeps start + 1 within an int for id_after.
    if (start >= u32(INT_MAX))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    u32 next = 0;
    if (which == BPF_MAP_GET_NEXT_ID)
        next = id_after(&map_idr, &map_idr_lock, start);
    else if (which == BPF_LINK_GET_NEXT_ID)
        next = id_after(&link_idr, &link_idr_lock, start);
    else if (which == BPF_PROG_GET_NEXT_ID)
        next = id_after(&prog_idr, &prog_idr_lock, start);
    else if (which == BPF_BTF_GET_NEXT_ID)
        next = id_after(&btf_idr, &btf_idr_lock, start);
    // Zero can mean "none" because id_after never searches below 1. A which that matches no branch
    // ends here as well.
    if (!next)
        return -ENOENT;
    return copy_to_user(&uattr->get_id.next_id, &next, sizeof(next)) ? -EFAULT : 0;
}

// Finds the first live map at or above *id and returns it with a reference the caller must drop
// with bpf_map_put. *id is left at the id of that map, so the caller adds one before asking for
// the next. At the end of the id space it returns null and takes no reference.
bpf_map* bpf_map_get_curr_or_next(u32* id)
{
    bpf_map* map;
    // Held across both the lookup and the reference: if it were dropped in between, the map found
    // could be freed before its count is raised. The guard releases it on return.
    spin_bh_guard guard(&map_idr_lock);
    for (;;) {
        // A failed reference moves the search on by one. With *id 5, map 5 dying and map 9 live,
        // the first round finds 5 and sets *id to 6, the second finds 9, takes it and leaves *id
        // at 9.
        int next = int(*id);
        map = static_cast<bpf_map*>(idr_get_next(&map_idr, &next));
        if (!map)
            break;
        *id = u32(next);
        if (!IS_ERR(__bpf_map_inc_not_zero(map, false)))
            break;
        // On its way out: look further.
        *id = u32(next) + 1;
    }
    // Null here means the search ran out; a map whose reference failed never reaches this line, as
    // the loop goes on past it.
    return map;
}

// Same contract as bpf_map_get_curr_or_next, on the program id space; the reference is dropped
// with bpf_prog_put.
bpf_prog* bpf_prog_get_curr_or_next(u32* id)
{
    bpf_prog* prog;
    spin_bh_guard guard(&prog_idr_lock);
    for (;;) {
        int next = int(*id);
        prog = static_cast<bpf_prog*>(idr_get_next(&prog_idr, &next));
        if (!prog)
            break;
        *id = u32(next);
        if (!IS_ERR(bpf_prog_inc_not_zero(prog)))
            break;
        *id = u32(next) + 1;
    }
    return prog;
}

// Same contract again for links, released with bpf_link_put, but a link must also have its own id
// set before it is handed out.
bpf_link* bpf_link_get_curr_or_next(u32* id)
{
    bpf_link* link;
    spin_bh_guard guard(&link_idr_lock);
    for (;;) {
        int next = int(*id);
        link = static_cast<bpf_link*>(idr_get_next(&link_idr, &next));
        if (!link)
            break;
        *id = u32(next);
        // Links not yet settled, and those on their way out, are passed over.
        if (link->id && !IS_ERR(bpf_link_inc_not_zero(link)))
            break;
        *id = u32(next) + 1;
    }
    return link;
}

// The file operations pointer tells which kind of object the descriptor stands for, and only a
// match makes the cast of private_data valid. Descriptors of other kinds get -EINVAL.
int bpf_obj_get_info_by_fd(const union bpf_attr* attr, union bpf_attr* uattr)
{
    file* f = fget(attr->info.bpf_fd);
    if (!f)
        return -EBADFD;
    int err;
    if (f->f_op == &bpf_map_file_ops)
        err = bpf_map_get_info_by_fd(static_cast<bpf_map*>(f->private_data), attr, uattr);
    else if (f->f_op == &bpf_prog_file_ops)
        err = bpf_prog_get_info_by_fd(f, static_cast<bpf_prog*>(f->private_data), attr, uattr);
    else if (f->f_op == &bpf_link_file_ops)
        err = bpf_link_get_info_by_fd(static_cast<bpf_link*>(f->private_data), attr, uattr);
    else if (f->f_op == &btf_fops) {
        // Bytes the caller gives past the BTF record must be zero.
        err = bpf_check_uarg_tail_zero(USER_BPFPTR(u64_to_bpfptr_addr(attr->info.info)), sizeof(bpf_btf_info),
                                       attr->info.info_len);
        if (!err)
            err = btf_get_info_by_fd(static_cast<const struct btf*>(f->private_data), attr, uattr);
    }
    else
        err = -EINVAL;
    // The file reference keeps the object alive while its record is filled, so it is dropped only
    // here, after each branch has finished.
    fput(f);
    return err;
}

namespace {

// The part of the record past which the caller's bytes must be zero.
constexpr u32 PROG_INFO_CHECKED = offsetof(bpf_prog_info, pad0);

// The instructions as user space sees them: internal forms back to their
// public ones, map addresses back to map ids, and kernel addresses only
// for readers allowed to see them.
bpf_insn* bpf_insn_prepare_dump(const bpf_prog* prog, const cred* f_cred)
{
    // Works on a copy, since the program may be running from insnsi and must keep its internal
    // forms. The caller frees it with kvfree; null means out of memory. The length is widened to
    // size_t before the multiplication.
    auto* insns = static_cast<bpf_insn*>(kvmalloc(size_t(prog->len) * sizeof(bpf_insn), GFP_USER));
    if (!insns)
        return nullptr;
    memcpy(insns, prog->insnsi, size_t(prog->len) * sizeof(bpf_insn));
    // Decided by the credentials the descriptor was opened with, not by those of the task asking
    // now.
    bool show_addrs = kallsyms_show_value(f_cred);
    for (u32 i = 0; i < prog->len; i++) {
        bpf_insn* insn = &insns[i];
        u8 code = insn->code;
        // The internal tail call opcode has no meaning to user space; it becomes a call of the
        // helper number programs are written with.
        if (code == (BPF_JMP | BPF_TAIL_CALL)) {
            insn->code = BPF_JMP | BPF_CALL;
            insn->imm = BPF_FUNC_tail_call;
            continue;
        }
        if (code == (BPF_JMP | BPF_CALL) || code == (BPF_JMP | BPF_CALL_ARGS)) {
            // A call of one of the program's own functions (left as such
            // when the program is compiled) holds an instruction offset,
            // not an address.
            if (code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL)
                continue;
            if (code == (BPF_JMP | BPF_CALL_ARGS))
                insn->code = BPF_JMP | BPF_CALL;
            // A resolved call's imm tells where kernel code lies. It is blanked, while the opcode
            // still shows that a call stands here.
            if (!show_addrs)
                insn->imm = 0;
            continue;
        }
        // Only the mode changes back to a plain memory load; the access size is kept, so a 4-byte
        // load still reads as a 4-byte load.
        if (BPF_CLASS(code) == BPF_LDX && BPF_MODE(code) == BPF_PROBE_MEM) {
            insn->code = u8(BPF_LDX | BPF_MEM | BPF_SIZE(code));
            continue;
        }
        if (code != (BPF_LD | BPF_IMM | BPF_DW))
            continue;
        // A 64-bit constant spans two slots, low half first. The u32 casts stop sign extension:
        // halves 0x90001000 and 0xffff8881 join to 0xffff888190001000, whereas a sign-extended low
        // half would turn the upper 32 bits into ones.
        u64 imm = u64(u32(insn[0].imm)) | (u64(u32(insn[1].imm)) << 32);
        for (u32 m = 0; m < prog->aux->used_map_cnt; m++) {
            bpf_map* map = prog->aux->used_maps[m];
            u32 off = 0;
            // The constant is the map object itself, so the load is shown as one of a map, by id.
            if (imm == u64(uintptr_t(map))) {
                insn[0].src_reg = BPF_PSEUDO_MAP_FD;
                insn[0].imm = int(map->id);
                insn[1].imm = 0;
                break;
            }
            // A return of 0 means the constant points into the map's value area, and off is then
            // the offset from its start. The id goes in the first slot and the offset in the
            // second.
            if (map->ops->map_direct_value_meta && !map->ops->map_direct_value_meta(map, imm, &off)) {
                insn[0].src_reg = BPF_PSEUDO_MAP_VALUE;
                insn[0].imm = int(map->id);
                insn[1].imm = int(off);
                break;
            }
        }
        // Steps over the second slot, which is data of this load and must not be read as an
        // instruction.
        i++;
    }
    return insns;
}

// Copies min(room, count) fixed-size records to the caller's buffer.
int copy_records(u64 ubuf, const void* src, u32 room, u32 count, size_t size)
{
    // With n at 0 neither pointer is used, so a program without such records may have a null src.
    u32 n = min(room, count);
    if (n && copy_to_user(u64_to_bpfptr_addr(ubuf), src, size_t(n) * size))
        return -EFAULT;
    return 0;
}

}  // namespace

// Most counts and lengths in this record work both ways: the caller puts in the room of its
// buffer, and gets back the full number the program has. A caller can thus pass zeros first, size
// its buffers from the answer and ask again.
int bpf_prog_get_info_by_fd(file* f, bpf_prog* prog, const union bpf_attr* attr, union bpf_attr* uattr)
{
    bpf_prog_info info;
    u32 info_len;
    int err = bpf_check_uarg_tail_zero(USER_BPFPTR(u64_to_bpfptr_addr(attr->info.info)), PROG_INFO_CHECKED,
                                       attr->info.info_len);
    if (err)
        return err;
    info_len = min(attr->info.info_len, u32(sizeof(info)));
    memset(&info, 0, sizeof(info));
    // Brings in the caller's buffer addresses and room counts, so the fields below must be read
    // before they are overwritten. What lies past info_len stays zero, which reads as no room.
    if (copy_from_user(&info, u64_to_bpfptr_addr(attr->info.info), info_len))
        return -EFAULT;
    bpf_prog_aux* aux = prog->aux;

    info.type = prog->type;
    info.id = aux->id;
    info.load_time = aux->load_time;
    // A uid with no mapping in the caller's user namespace comes out as the overflow uid.
    info.created_by_uid = aux->user ? from_kuid_munged(current_user_ns(), aux->user->uid) : 0;
    memcpy(info.tag, prog->tag, sizeof(prog->tag));
    memcpy(info.name, aux->name, sizeof(aux->name));

    {
        // Keeps the count and the array in step while the ids go out. A mutex suits this because
        // copy_to_user may sleep on a page fault; the guard also releases it on the -EFAULT
        // return.
        mutex_guard guard(&aux->used_maps_mutex);
        u32 room = info.nr_map_ids;
        info.nr_map_ids = aux->used_map_cnt;
        u32 n = min(room, aux->used_map_cnt);
        for (u32 i = 0; i < n; i++) {
            u32 id = aux->used_maps[i]->id;
            if (copy_to_user(static_cast<u32*>(u64_to_bpfptr_addr(info.map_ids)) + i, &id, sizeof(id)))
                return -EFAULT;
        }
    }

    // A record size of 0 means the caller did not state one; any other value must match exactly,
    // as the arrays below are copied in strides of these sizes. The sizes in use are then reported
    // back.
    if ((info.func_info_rec_size && info.func_info_rec_size != sizeof(bpf_func_info)) ||
        (info.line_info_rec_size && info.line_info_rec_size != sizeof(bpf_line_info)) ||
        (info.jited_line_info_rec_size && info.jited_line_info_rec_size != sizeof(u64)))
        return -EINVAL;
    info.func_info_rec_size = sizeof(bpf_func_info);
    info.line_info_rec_size = sizeof(bpf_line_info);
    info.jited_line_info_rec_size = sizeof(u64);

    bpf_prog_stats stats;
    bpf_prog_get_stats(prog, &stats);
    info.run_time_ns = stats.run_time_ns;
    info.run_cnt = stats.run_cnt;
    info.recursion_misses = stats.recursion_misses;
    info.verified_insns = aux->verified_insns;
    if (aux->btf)
        info.btf_id = btf_obj_id(aux->btf);

    // Without the capability the caller gets what is filled so far. These counts still hold its
    // own room values, so they are zeroed, lest they read as data that was delivered.
    if (!bpf_capable()) {
        info.jited_prog_len = 0;
        info.xlated_prog_len = 0;
        info.nr_jited_ksyms = 0;
        info.nr_jited_func_lens = 0;
        info.nr_func_info = 0;
        info.nr_line_info = 0;
        info.nr_jited_line_info = 0;
        return info_copy_back(attr, uattr, &info, info_len);
    }

    bool show_addrs = kallsyms_show_value(f->f_cred);

    // The instructions as verified.
    u32 room = info.xlated_prog_len;
    // Reports the full length even if less fits: 10 instructions of 8 bytes report 80, and with
    // room for 24 only the first three are copied.
    info.xlated_prog_len = prog->len * u32(sizeof(bpf_insn));
    if (info.xlated_prog_len && room) {
        // Constant blinding has rewritten the instructions, so a reader not allowed to see
        // addresses gets none; the zero pointer tells it that nothing was written.
        if (prog->blinded && !show_addrs) {
            info.xlated_prog_insns = 0;
            return info_copy_back(attr, uattr, &info, info_len);
        }
        bpf_insn* dump = bpf_insn_prepare_dump(prog, f->f_cred);
        if (!dump)
            return -ENOMEM;
        // The fault is kept in a variable so that the dump is freed on both outcomes.
        bool fault = copy_to_user(u64_to_bpfptr_addr(info.xlated_prog_insns), dump, min(room, info.xlated_prog_len));
        kvfree(dump);
        if (fault)
            return -EFAULT;
    }

    // An offloaded program's code is the device's, which completes the
    // record.
    if (bpf_prog_is_offloaded(aux)) {
        err = bpf_prog_offload_info_fill(&info, prog);
        if (err)
            return err;
        return info_copy_back(attr, uattr, &info, info_len);
    }

    // The machine code, the entry points and their sizes.
    u32 nfuncs = aux->func_cnt ? aux->func_cnt : 1;
    // The room is again saved before the field is overwritten. A program split into functions has
    // one compiled image for each, so its length is their sum; otherwise the program counts as its
    // own single function.
    room = info.jited_prog_len;
    if (aux->func_cnt) {
        info.jited_prog_len = 0;
        for (u32 i = 0; i < aux->func_cnt; i++)
            info.jited_prog_len += aux->func[i]->jited_len;
    } else {
        info.jited_prog_len = prog->jited_len;
    }
    if (info.jited_prog_len && room) {
        if (show_addrs) {
            u8* dst = static_cast<u8*>(u64_to_bpfptr_addr(info.jited_prog_insns));
            // Packs the images one after another and cuts the last to fit. With functions of 64
            // and 80 bytes and room for 100, it copies 64 and then 36, while the reported length
            // is 144.
            u32 left = min(room, info.jited_prog_len);
            for (u32 i = 0; i < nfuncs && left; i++) {
                const bpf_prog* fp = aux->func_cnt ? aux->func[i] : prog;
                u32 len = min(left, fp->jited_len);
                if (copy_to_user(dst, reinterpret_cast<const void*>(fp->bpf_func), len))
                    return -EFAULT;
                dst += len;
                left -= len;
            }
        } else {
            // The length is still reported, but the pointer is zeroed to show that the buffer was
            // not filled. The address, size and line tables below do the same.
            info.jited_prog_insns = 0;
        }
    }
    room = info.nr_jited_ksyms;
    info.nr_jited_ksyms = nfuncs;
    if (room) {
        if (show_addrs) {
            for (u32 i = 0; i < min(room, nfuncs); i++) {
                const bpf_prog* fp = aux->func_cnt ? aux->func[i] : prog;
                u64 addr = u64(uintptr_t(fp->bpf_func));
                if (copy_to_user(static_cast<u64*>(u64_to_bpfptr_addr(info.jited_ksyms)) + i, &addr, sizeof(addr)))
                    return -EFAULT;
            }
        } else {
            info.jited_ksyms = 0;
        }
    }
    room = info.nr_jited_func_lens;
    info.nr_jited_func_lens = nfuncs;
    if (room) {
        if (show_addrs) {
            for (u32 i = 0; i < min(room, nfuncs); i++) {
                const bpf_prog* fp = aux->func_cnt ? aux->func[i] : prog;
                u32 len = fp->jited_len;
                if (copy_to_user(static_cast<u32*>(u64_to_bpfptr_addr(info.jited_func_lens)) + i, &len,
                                 sizeof(len)))
                    return -EFAULT;
            }
        } else {
            info.jited_func_lens = 0;
        }
    }

    info.attach_btf_id = aux->attach_btf_id;
    if (aux->attach_btf)
        info.attach_btf_obj_id = btf_obj_id(aux->attach_btf);

    room = info.nr_func_info;
    info.nr_func_info = aux->func_info_cnt;
    if (room && copy_records(info.func_info, aux->func_info, room, aux->func_info_cnt, sizeof(bpf_func_info)))
        return -EFAULT;
    room = info.nr_line_info;
    info.nr_line_info = aux->nr_linfo;
    if (room && copy_records(info.line_info, aux->linfo, room, aux->nr_linfo, sizeof(bpf_line_info)))
        return -EFAULT;
    room = info.nr_jited_line_info;
    // Compiled line addresses exist only if the compiler recorded them, one for each line record,
    // so the count is either nr_linfo or 0.
    info.nr_jited_line_info = aux->jited_linfo ? aux->nr_linfo : 0;
    if (info.nr_jited_line_info && room) {
        if (show_addrs) {
            for (u32 i = 0; i < min(room, info.nr_jited_line_info); i++) {
                u64 addr = u64(uintptr_t(aux->jited_linfo[i]));
                if (copy_to_user(static_cast<u64*>(u64_to_bpfptr_addr(info.jited_line_info)) + i, &addr,
                                 sizeof(addr)))
                    return -EFAULT;
            }
        } else {
            info.jited_line_info = 0;
        }
    }
    // Tags reveal no addresses, so they are not held back from readers without that right. With no
    // room the loop does not run.
    room = info.nr_prog_tags;
    info.nr_prog_tags = nfuncs;
    for (u32 i = 0; i < min(room, nfuncs); i++) {
        const bpf_prog* fp = aux->func_cnt ? aux->func[i] : prog;
        if (copy_to_user(static_cast<u8*>(u64_to_bpfptr_addr(info.prog_tags)) + i * BPF_TAG_SIZE, fp->tag,
                         BPF_TAG_SIZE))
            return -EFAULT;
    }
    return info_copy_back(attr, uattr, &info, info_len);
}

// The reference taken by the lookup passes to the new descriptor. If none can be made, it is
// dropped here.
int bpf_prog_get_fd_by_id(const union bpf_attr* attr)
{
    bpf_prog* prog = bpf_prog_by_id(attr->get_id.prog_id);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int fd = bpf_prog_new_fd(prog);
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}

int bpf_map_get_fd_by_id(const union bpf_attr* attr)
{
    u32 id = attr->get_id.map_id;
    int f_flags = bpf_get_file_flag(int(attr->get_id.open_flags));
    if (f_flags < 0)
        return f_flags;
    // Lookup and reference form one step under the lock, so the map cannot be freed between them.
    // Id 0 is refused as -ENOENT without a search. Passing true also takes a user reference, which
    // is why the failure path uses bpf_map_put_with_uref.
    spin_lock_bh(&map_idr_lock);
    bpf_map* map = id ? static_cast<bpf_map*>(idr_find(&map_idr, id)) : nullptr;
    map = map ? __bpf_map_inc_not_zero(map, true) : ERR_PTR<bpf_map>(-ENOENT);
    spin_unlock_bh(&map_idr_lock);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    int fd = bpf_map_new_fd(map, f_flags);
    if (fd < 0)
        bpf_map_put_with_uref(map);
    return fd;
}

int bpf_link_get_fd_by_id(const union bpf_attr* attr)
{
    bpf_link* link = bpf_link_by_id(attr->get_id.link_id);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int fd = bpf_link_new_fd(link);
    if (fd < 0)
        bpf_link_put_direct(link);
    return fd;
}

int bpf_task_fd_query(const union bpf_attr* attr, union bpf_attr*)
{
    if (attr->task_fd_query.flags)
        return -EINVAL;
    task_struct* task = find_get_task_by_vpid(int(attr->task_fd_query.pid));
    if (!task)
        return -ENOENT;
    file* f = fget_task(task, attr->task_fd_query.fd);
    // The file has a reference of its own, so the task can be let go before the result is tested,
    // which covers both outcomes.
    put_task_struct(task);
    if (!f)
        return -EBADF;
    // Only raw tracepoint links are reported, and this build makes none.
    fput(f);
    return -ENOTSUPP;
}

}  // namespace orvek
