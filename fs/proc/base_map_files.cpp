// /proc/<pid>/map_files: one link per mapping of a file, named by its start
// and end address in hexadecimal, resolving to the mapped file.
//
// The address-space lock is held only while the list of mappings is
// copied: emitting entries may sleep and may instantiate in this very
// directory.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/namei.h>
#include <orvek/ptrace.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/user_namespace.h>

#include "internal.h"

namespace orvek {

namespace {

// One hexadecimal number of a name: no leading zero (a lone "0" is
// allowed), at most 32 bits; the first character after it in *end.
bool parse_hex(const char* p, const char* limit, unsigned long* value, const char** end)
{
    if (p == limit)
        return false;
    // "012-" is refused, while the zero in "0-1000" passes because a dash follows it.
    if (*p == '0' && p + 1 < limit && p[1] != '-')
        return false;
    unsigned long long v = 0;
    const char* s = p;
    for (; s < limit; s++) {
        unsigned c = static_cast<unsigned char>(*s);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        v = v * 16 + digit;
        // Checked after each digit: v is at most 0xffffffff before the step, so v * 16 + 15 fits
        // easily in 64 bits and the excess is seen before it could wrap.
        if (v > 0xffffffffull)
            return false;
    }
    if (s == p)
        return false;
    *value = static_cast<unsigned long>(v);
    *end = s;
    return true;
}

int dname_to_vma_addr(dentry* d, unsigned long* start, unsigned long* end)
{
    const char* p = reinterpret_cast<const char*>(d->d_name.name);
    const char* limit = p + d->d_name.len;
    const char* rest;
    // For "8048000-804c000" the first call stops at the dash with 0x8048000 and the second at the
    // end with 0x804c000. The test for the end comes before *rest is read, as a name may stop
    // after its first number.
    if (!parse_hex(p, limit, start, &rest) || rest == limit || *rest != '-')
        return -EINVAL;
    // The second number must reach the end of the name, so trailing characters make it invalid.
    if (!parse_hex(rest + 1, limit, end, &rest) || rest != limit)
        return -EINVAL;
    return 0;
}

// The mapping exactly at [start, end) that maps a file, or null.
vm_area_struct* find_exact_file_vma(mm_struct* mm, unsigned long start, unsigned long end)
{
    // vma_lookup finds the mapping that contains start, so both ends are compared: a mapping since
    // grown or split has another name. The caller must hold the address-space lock and be done
    // with the result before releasing it.
    vm_area_struct* vma = vma_lookup(mm, start);
    if (vma && vma->vm_start == start && vma->vm_end == end && vma->vm_file)
        return vma;
    return nullptr;
}

int map_files_d_revalidate(dentry* d, unsigned int flags)
{
    // The steps below may sleep, which an RCU walk does not allow.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode* ino = d_inode(d);
    task_struct* task = get_proc_task(ino);
    if (!task)
        return 0;
    int status = 0;
    mm_struct* mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
    unsigned long start, end;
    // A refused or missing address space leaves status at 0. The name is then dropped and looked
    // up again, and that lookup reports the reason.
    if (!IS_ERR_OR_NULL(mm)) {
        if (!dname_to_vma_addr(d, &start, &end)) {
            // status has three outcomes from here: negative when a fatal signal ended the wait, 1
            // when the mapping still exists, and 0 when it has gone and the dentry is stale.
            status = mmap_read_lock_killable(mm);
            if (!status) {
                status = find_exact_file_vma(mm, start, end) != nullptr;
                mmap_read_unlock(mm);
            }
        }
        mmput(mm);
    }
    if (status == 1)
        task_dump_owner(task, 0, &ino->i_uid, &ino->i_gid);
    put_task_struct(task);
    return status;
}

const dentry_operations tid_map_files_dentry_operations = {
    .d_revalidate = map_files_d_revalidate,
    .d_delete = pid_delete_dentry,
};

int map_files_get_link(dentry* d, path* p, task_struct* task)
{
    // No access check is made here, since call_proc_get_link has made it before calling.
    mm_struct* mm = get_task_mm(task);
    if (!mm)
        return -ENOENT;
    unsigned long start, end;
    int rc = dname_to_vma_addr(d, &start, &end);
    if (!rc)
        rc = mmap_read_lock_killable(mm);
    if (!rc) {
        rc = -ENOENT;
        if (vm_area_struct* vma = find_exact_file_vma(mm, start, end)) {
            *p = vma->vm_file->f_path;
            // Taken before the lock is released, because afterwards the mapping may go away and
            // with it its hold on the file.
            path_get(p);
            rc = 0;
        }
        mmap_read_unlock(mm);
    }
    mmput(mm);
    return rc;
}

bool checkpoint_restore_ns_capable(user_namespace* ns)
{
    return ns_capable(ns, CAP_SYS_ADMIN) || ns_capable(ns, CAP_CHECKPOINT_RESTORE);
}

// Following needs the right to restore checkpoints: the link opens the
// mapped file whatever its own permissions say.
const char* proc_map_files_get_link(dentry* d, inode* ino, delayed_call* done)
{
    // Asked in the initial user namespace, so the capability within a nested one is not enough.
    // Reading the link's text goes through proc_pid_readlink and does not pass this test.
    if (!checkpoint_restore_ns_capable(&init_user_ns))
        return ERR_PTR<const char>(-EPERM);
    return proc_pid_get_link(d, ino, done);
}

const inode_operations proc_map_files_link_inode_operations = {
    .get_link = proc_map_files_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

dentry* proc_map_files_instantiate(dentry* d, task_struct* task, const void* ptr)
{
    // ptr leads to a local variable or a record of the caller, so the value is read now and the
    // pointer is not kept.
    unsigned f_mode = *static_cast<const unsigned*>(ptr);
    unsigned mode = S_IFLNK;
    // The bits show how the mapped file was opened: read-only gives 0400, read and write 0600.
    if (f_mode & FMODE_READ)
        mode |= 0400;
    if (f_mode & FMODE_WRITE)
        mode |= 0200;
    inode* ino = proc_pid_make_inode(d->d_sb, task, umode_t(mode));
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(ino)->op.proc_get_link = map_files_get_link;
    ino->i_op = &proc_map_files_link_inode_operations;
    ino->i_size = 64;
    d_set_d_op(d, &tid_map_files_dentry_operations);
    return d_splice_alias(ino, d);
}

dentry* proc_map_files_lookup(inode* dir, dentry* d, unsigned int)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* result = ERR_PTR<dentry>(-ENOENT);
    unsigned long start, end;
    // A name that does not parse keeps the -ENOENT set above, the same answer as for a mapping
    // that does not exist.
    if (!dname_to_vma_addr(d, &start, &end)) {
        mm_struct* mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        if (IS_ERR(mm)) {
            result = ERR_CAST<dentry>(mm);
        } else if (mm) {
            if (mmap_read_lock_killable(mm)) {
                result = ERR_PTR<dentry>(-EINTR);
            } else {
                vm_area_struct* vma = find_exact_file_vma(mm, start, end);
                // The file's mode is copied under the lock. After the unlock vma is only compared
                // with null and not followed, since the mapping may be gone.
                unsigned f_mode = vma ? vma->vm_file->f_mode : 0;
                mmap_read_unlock(mm);
                if (vma)
                    result = proc_map_files_instantiate(d, task, &f_mode);
            }
            mmput(mm);
        }
    }
    put_task_struct(task);
    return result;
}

// What a listing keeps of one mapping, copied under the lock so that no mapping is touched while
// entries are emitted.
struct map_files_info {
    unsigned long start;
    unsigned long end;
    unsigned f_mode;
};

int proc_map_files_readdir(file* f, dir_context* ctx)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ENOENT;
    int ret = 0;
    if (!proc_dir_emit_dots(f, ctx))
        goto out_put_task;
    {
        mm_struct* mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
        if (IS_ERR(mm)) {
            // Without an address space the listing is empty.
            ret = PTR_ERR(mm) == -ESRCH ? 0 : int(PTR_ERR(mm));
            goto out_put_task;
        }
        ret = mmap_read_lock_killable(mm);
        if (ret) {
            mmput(mm);
            goto out_put_task;
        }
        map_files_info* records = nullptr;
        size_t nr = 0, cap = 0;
        loff_t pos = 2;
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct* vma;
        for_each_vma(vmi, vma) {
            if (!vma->vm_file)
                continue;
            // Only mappings of files count, starting at 3 after the increment. With ctx->pos at 4
            // two entries have already been listed: the mappings counted 3 and 4 are skipped and
            // the one counted 5 is recorded.
            if (++pos <= ctx->pos)
                continue;
            if (nr == cap) {
                // Room grows from 16 records to 32, 64 and so on.
                size_t grown = cap ? cap * 2 : 16;
                auto* bigger = static_cast<map_files_info*>(
                    krealloc_array(records, grown, sizeof(map_files_info), GFP_KERNEL));
                // A failed krealloc_array leaves the old array in place, so records still points
                // to it for the kfree at the end. The error also keeps the loop below from
                // emitting a partial list.
                if (!bigger) {
                    ret = -ENOMEM;
                    break;
                }
                records = bigger;
                cap = grown;
            }
            records[nr++] = {vma->vm_start, vma->vm_end, vma->vm_file->f_mode};
        }
        mmap_read_unlock(mm);
        mmput(mm);
        if (!ret) {
            for (size_t i = 0; i < nr; i++) {
                // Two addresses of up to 8 hexadecimal digits, the dash and the terminator make 18
                // bytes.
                char name[2 * 8 + 2];
                int len = snprintf(name, sizeof(name), "%lx-%lx", records[i].start, records[i].end);
                if (!proc_fill_cache(f, ctx, name, unsigned(len), proc_map_files_instantiate, task,
                                     &records[i].f_mode))
                    break;
                // Advanced only for an entry that was taken, so the next call collects the
                // mappings again and starts at the one refused.
                ctx->pos++;
            }
        }
        kfree(records);
    }
out_put_task:
    put_task_struct(task);
    return ret;
}

}  // namespace

const inode_operations proc_map_files_inode_operations = {
    .lookup = proc_map_files_lookup,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_map_files_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_map_files_readdir,
};

}  // namespace orvek
