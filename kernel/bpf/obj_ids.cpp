// Object ids and information: the id walks of programs, maps, links and
// BTF objects, opening objects by id, the 232-, 88- and 64-byte
// information records with the program's instruction dump for user space,
// the walk helpers of the object iterators, and BPF_TASK_FD_QUERY.
//
// TODO(interim): programs have no id space yet: the program and BTF walks
// find nothing (-ENOENT), programs are not found by id (-ENOENT), and
// program information is refused (-EINVAL).
#include <orvek/bpf.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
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
    int id = int(start) + 1;
    spin_lock_bh(lock);
    void* found = idr_get_next(ids, &id);
    spin_unlock_bh(lock);
    return found ? u32(id) : 0;
}

// The caller's info_len against a record of size bytes: bytes past the
// record must be zero; the length to write back, and the record zeroed.
int info_prepare(const union bpf_attr* attr, void* info, u32 size, u32* info_len)
{
    int err = bpf_check_uarg_tail_zero(USER_BPFPTR(u64_to_bpfptr_addr(attr->info.info)), size, attr->info.info_len);
    if (err)
        return err;
    *info_len = min(attr->info.info_len, size);
    memset(info, 0, size);
    return 0;
}

// Copies the first len bytes of a filled record to the caller's info
// buffer and len to its info_len.
int info_copy_back(const union bpf_attr* attr, union bpf_attr* uattr, const void* info, u32 len)
{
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
    if (map->btf) {
        info.btf_id = btf_obj_id(map->btf);
        info.btf_key_type_id = map->btf_key_type_id;
        info.btf_value_type_id = map->btf_value_type_id;
    }
    info.btf_kernel_value_type_id = map->btf_kernel_value_type_id;
    return info_copy_back(attr, uattr, &info, info_len);
}

int bpf_link_get_info_by_fd(bpf_link* link, const union bpf_attr* attr, union bpf_attr* uattr)
{
    bpf_link_info info;
    u32 info_len;
    int err = info_prepare(attr, &info, sizeof(info), &info_len);
    if (err)
        return err;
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

int bpf_obj_get_next_id(const union bpf_attr* attr, union bpf_attr* uattr, int which)
{
    u32 start = attr->get_id.start_id;
    if (start >= u32(INT_MAX))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    u32 next = 0;
    if (which == BPF_MAP_GET_NEXT_ID)
        next = id_after(&map_idr, &map_idr_lock, start);
    else if (which == BPF_LINK_GET_NEXT_ID)
        next = id_after(&link_idr, &link_idr_lock, start);
    if (!next)
        return -ENOENT;
    return copy_to_user(&uattr->get_id.next_id, &next, sizeof(next)) ? -EFAULT : 0;
}

bpf_map* bpf_map_get_curr_or_next(u32* id)
{
    bpf_map* map;
    spin_lock_bh(&map_idr_lock);
    for (;;) {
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
    spin_unlock_bh(&map_idr_lock);
    return map;
}

bpf_prog* bpf_prog_get_curr_or_next(u32*) { return nullptr; }

bpf_link* bpf_link_get_curr_or_next(u32* id)
{
    bpf_link* link;
    spin_lock_bh(&link_idr_lock);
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
    spin_unlock_bh(&link_idr_lock);
    return link;
}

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
    else if (f->f_op == &btf_fops)
        err = btf_get_info_by_fd(static_cast<const struct btf*>(f->private_data), attr, uattr);
    else
        err = -EINVAL;
    fput(f);
    return err;
}

int bpf_prog_get_info_by_fd(file*, bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int bpf_prog_get_fd_by_id(const union bpf_attr*) { return -ENOENT; }

int bpf_map_get_fd_by_id(const union bpf_attr* attr)
{
    u32 id = attr->get_id.map_id;
    int f_flags = bpf_get_file_flag(int(attr->get_id.open_flags));
    if (f_flags < 0)
        return f_flags;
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
    put_task_struct(task);
    if (!f)
        return -EBADF;
    // Only raw tracepoint links are reported, and this build makes none.
    fput(f);
    return -ENOTSUPP;
}

}  // namespace orvek
