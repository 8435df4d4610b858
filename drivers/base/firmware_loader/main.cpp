// Firmware requests: name checks, the shared loading records, the search
// of the firmware directories, and the entry points that drivers call.
#include "fw_loader.h"

#include <orvek/cred.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kernel_read_file.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

namespace orvek {

DEFINE_MUTEX(fw_lock);
constinit firmware_cache fw_cache = {.lock = {}, .head = LIST_HEAD_INIT(fw_cache.head)};

namespace {

// The longest path tried for one directory and name.
constexpr size_t FW_PATH_MAX = 4096;

// "firmware_class.path": one more directory, searched first.
char fw_path_para[256];
const param_string fw_path_para_kps = {.maxlen = sizeof fw_path_para, .string = fw_path_para};
__module_param_call("firmware_class.", path, &::orvek::param_ops_string,
                    const_cast<param_string*>(&fw_path_para_kps), 0644, -1, 0);

const char* const fw_path[] = {
    fw_path_para,
    "/lib/firmware/updates/6.6.159",
    "/lib/firmware/updates",
    "/lib/firmware/6.6.159",
    "/lib/firmware",
};

// The built-in blobs; this system builds none in.
struct builtin_fw {
    const char* name;
    const void* data;
    unsigned long size;
};
constexpr builtin_fw* builtin_fw_table = nullptr;
constexpr size_t builtin_fw_count = 0;

// A name must not climb out of the firmware directories.
bool name_has_dotdot(const char* name)
{
    size_t len = strlen(name);
    return !strcmp(name, "..") || !strncmp(name, "../", 3) || strstr(name, "/../") ||
           (len >= 3 && !strcmp(name + len - 3, "/.."));
}

fw_priv* lookup_fw_priv(const char* name)
{
    fw_priv* p;
    list_for_each_entry(p, &fw_cache.head, list)
        if (!strcmp(p->fw_name, name))
            return p;
    return nullptr;
}

fw_priv* allocate_fw_priv(const char* name, void* dbuf, size_t size, size_t offset, u32 opt_flags)
{
    // A part of a file goes into a caller's buffer; a whole file starts at 0.
    if ((opt_flags & FW_OPT_PARTIAL) && !dbuf)
        return nullptr;
    if (!(opt_flags & FW_OPT_PARTIAL) && offset)
        return nullptr;
    auto* p = static_cast<fw_priv*>(kzalloc(sizeof(fw_priv), GFP_ATOMIC));
    if (!p)
        return nullptr;
    p->fw_name = kstrdup_const(name, GFP_ATOMIC);
    if (!p->fw_name) {
        kfree(p);
        return nullptr;
    }
    refcount_set(&p->ref, 1);
    p->fwc = &fw_cache;
    p->data = dbuf;
    p->caller_buf = dbuf != nullptr;
    p->allocated_size = size;
    p->offset = offset;
    p->opt_flags = opt_flags;
    init_completion(&p->done);
    p->status = FW_STATUS_UNKNOWN;
    INIT_LIST_HEAD(&p->list);
    INIT_LIST_HEAD(&p->pending_list);
    return p;
}

// 1 with a shared record, 0 with a new one, or -ENOMEM.
int alloc_lookup_fw_priv(const char* name, fw_priv** out, void* dbuf, size_t size, size_t offset, u32 opt_flags)
{
    fw_priv* p;
    {
        spin_guard cache_lock(&fw_cache.lock);
        if (!(opt_flags & (FW_OPT_NOCACHE | FW_OPT_PARTIAL))) {
            if ((p = lookup_fw_priv(name))) {
                refcount_inc(&p->ref);
                *out = p;
                return 1;
            }
        }
        p = allocate_fw_priv(name, dbuf, size, offset, opt_flags);
        if (p && !(opt_flags & FW_OPT_NOCACHE))
            list_add(&p->list, &fw_cache.head);
    }
    *out = p;
    return p ? 0 : -ENOMEM;
}

void free_fw_priv(fw_priv* p)
{
    if (!refcount_dec_and_lock(&p->ref, &fw_cache.lock))
        return;
    list_del(&p->list);
    spin_unlock(&fw_cache.lock);
    if (p->is_paged_buf)
        fw_free_paged_buf(p);
    else if (!p->caller_buf)
        vfree(p->data);
    kfree_const(p->fw_name);
    kfree(p);
}

void fw_set_page_data(fw_priv* p, firmware* fw)
{
    fw->priv = p;
    fw->size = p->size;
    fw->data = static_cast<const u8*>(p->data);
}

// 0 when the blob was built in, 1 when the caller must load the record, or
// an error.
int request_firmware_prepare(firmware** out, const char* name, device* dev, void* dbuf, size_t size,
                             size_t offset, u32 opt_flags)
{
    auto* fw = static_cast<firmware*>(kzalloc(sizeof(firmware), GFP_KERNEL));
    *out = fw;
    if (!fw) {
        dev_err(dev, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        return -ENOMEM;
    }
    if (firmware_request_builtin_buf(fw, name, dbuf, size))
        return 0;

    fw_priv* p;
    int ret = alloc_lookup_fw_priv(name, &p, dbuf, size, offset, opt_flags);
    // The record is the blob's from here on, so that its release drops it.
    fw->priv = p;
    if (ret > 0) {
        long wret = fw_state_wait_timeout(p, MAX_SCHEDULE_TIMEOUT);
        if (!wret) {
            fw_set_page_data(p, fw);
            return 0;
        }
        return int(wret);
    }
    if (ret < 0)
        return ret;
    return 1;
}

int fw_get_filesystem_firmware(device* dev, fw_priv* p)
{
    int rc = -ENOENT;
    // The initial RAM file system may hold the files.
    wait_for_initramfs();
    auto* path = static_cast<char*>(kmalloc(FW_PATH_MAX, GFP_KERNEL));
    if (!path)
        return -ENOMEM;

    for (const char* dir : fw_path) {
        size_t dirlen = strlen(dir);
        // The parameter's text may end with the newline of its write.
        if (dir == fw_path_para && dirlen && dir[dirlen - 1] == '\n')
            dirlen--;
        if (!dirlen)
            continue;
        int len = snprintf(path, FW_PATH_MAX, "%.*s/%s%s", int(dirlen), dir, p->fw_name, "");
        if (len < 0 || size_t(len) >= FW_PATH_MAX) {
            rc = -ENAMETOOLONG;
            break;
        }

        size_t file_size = 0;
        size_t* file_size_ptr = nullptr;
        void* buffer = p->data;
        size_t msize = p->data ? p->allocated_size : size_t(INT_MAX);
        // A part read into a caller's buffer may find a shorter file.
        if (p->data && (p->opt_flags & FW_OPT_PARTIAL))
            file_size_ptr = &file_size;
        p->size = 0;
        ssize_t got = kernel_read_file_from_path_initns(path, loff_t(p->offset), &buffer, msize, file_size_ptr,
                                                        READING_FIRMWARE);
        if (got < 0) {
            rc = int(got);
            if (rc != -ENOENT)
                dev_warn(dev, "loading %s failed with error %d\n", path, rc);
            continue;
        }
        rc = 0;
        if (!p->data)
            p->data = buffer;
        p->size = size_t(got);
        {
            mutex_guard guard(&fw_lock);
            fw_state_set(p, FW_STATUS_DONE);
        }
        break;
    }
    kfree(path);
    return rc;
}

int request_firmware_common(const firmware** firmware_p, const char* name, device* dev, void* buf, size_t size,
                            size_t offset, u32 opt_flags)
{
    if (!firmware_p)
        return -EINVAL;
    firmware* fw = nullptr;
    int ret;
    if (!name || name[0] == '\0') {
        ret = -EINVAL;
        goto out;
    }
    if (name_has_dotdot(name)) {
        dev_warn(dev, "Firmware load for '%s' refused, path contains '..' component\n", name);
        ret = -EINVAL;
        goto out;
    }

    ret = request_firmware_prepare(&fw, name, dev, buf, size, offset, opt_flags);
    if (ret <= 0)
        goto out;

    {
        // Files are read with the kernel's own credentials, whoever asks.
        cred* kern_cred = prepare_kernel_cred(&init_task);
        if (!kern_cred) {
            ret = -ENOMEM;
            goto out;
        }
        const cred* old_cred = override_creds(kern_cred);

        ret = fw_get_filesystem_firmware(dev, static_cast<fw_priv*>(fw->priv));
        if (ret) {
            if (!(opt_flags & FW_OPT_NO_WARN))
                dev_warn(dev, "Direct firmware load for %s failed with error %d\n", name, ret);
            if (!(opt_flags & FW_OPT_PARTIAL))
                ret = firmware_fallback_sysfs(fw, name, dev, opt_flags, ret);
        } else {
            ret = assign_fw(fw, dev);
        }

        revert_creds(old_cred);
        put_cred(kern_cred);
    }

out:
    if (ret < 0) {
        if (fw && fw->priv) {
            // Sharers waiting on a failed load must not wait for ever.
            mutex_guard guard(&fw_lock);
            fw_load_abort(static_cast<fw_priv*>(fw->priv));
        }
        release_firmware(fw);
        fw = nullptr;
    }
    *firmware_p = fw;
    return ret;
}

struct firmware_work {
    work_struct work;
    module* owner;
    const char* name;
    device* dev;
    void* context;
    void (*cont)(const firmware* fw, void* context);
    u32 opt_flags;
};

void request_firmware_work_func(work_struct* work)
{
    firmware_work* fw_work = container_of(work, firmware_work, work);
    const firmware* fw;
    request_firmware_common(&fw, fw_work->name, fw_work->dev, nullptr, 0, 0, fw_work->opt_flags);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->dev);
    module_put(fw_work->owner);
    kfree_const(fw_work->name);
    kfree(fw_work);
}

int fw_shutdown_notify(notifier_block*, unsigned long, void*)
{
    // Nobody will answer a pending fallback any more.
    kill_pending_fw_fallback_reqs();
    return NOTIFY_DONE;
}

notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify};

}  // namespace

void fw_state_set(fw_priv* p, fw_status status)
{
    p->status = status;
    if (status == FW_STATUS_DONE || status == FW_STATUS_ABORTED) {
        list_del_init(&p->pending_list);
        complete_all(&p->done);
    }
}

long fw_state_wait_timeout(fw_priv* p, long timeout)
{
    long ret = wait_for_completion_killable_timeout(&p->done, (unsigned long)timeout);
    if (ret != 0 && fw_state_is_aborted(p))
        return -ENOENT;
    if (!ret)
        return -ETIMEDOUT;
    return ret < 0 ? ret : 0;
}

void fw_load_abort(fw_priv* p)
{
    if (fw_state_is_done(p) || fw_state_is_aborted(p))
        return;
    fw_state_set(p, FW_STATUS_ABORTED);
}

int assign_fw(firmware* fw, device* dev)
{
    fw_priv* p = static_cast<fw_priv*>(fw->priv);
    mutex_guard lock(&fw_lock);
    if (!p->size || fw_state_is_aborted(p))
        return -ENOENT;
    fw_set_page_data(p, fw);
    return 0;
}

int fw_grow_paged_buf(fw_priv* p, int pages_needed)
{
    if (p->page_array_size < pages_needed) {
        int new_size = p->page_array_size * 2 > pages_needed ? p->page_array_size * 2 : pages_needed;
        auto* new_pages = static_cast<page**>(kvmalloc(size_t(new_size) * sizeof(page*), GFP_KERNEL));
        if (!new_pages)
            return -ENOMEM;
        if (p->pages)
            memcpy(new_pages, p->pages, size_t(p->page_array_size) * sizeof(page*));
        memset(&new_pages[p->page_array_size], 0, size_t(new_size - p->page_array_size) * sizeof(page*));
        kvfree(p->pages);
        p->pages = new_pages;
        p->page_array_size = new_size;
    }
    while (p->nr_pages < pages_needed) {
        p->pages[p->nr_pages] = alloc_page(GFP_KERNEL);
        if (!p->pages[p->nr_pages])
            return -ENOMEM;
        p->nr_pages++;
    }
    return 0;
}

int fw_map_paged_buf(fw_priv* p)
{
    if (!p->pages)
        return 0;
    vunmap(p->data);
    p->data = vmap(p->pages, unsigned(p->nr_pages), 0, PAGE_KERNEL);
    return p->data ? 0 : -ENOMEM;
}

void fw_free_paged_buf(fw_priv* p)
{
    if (!p->pages)
        return;
    vunmap(p->data);
    for (int i = 0; i < p->nr_pages; i++)
        __free_page(p->pages[i]);
    kvfree(p->pages);
    p->pages = nullptr;
    p->page_array_size = 0;
    p->nr_pages = 0;
    p->data = nullptr;
}

bool firmware_request_builtin(firmware* fw, const char* name)
{
    for (size_t i = 0; i < builtin_fw_count; i++) {
        if (!strcmp(name, builtin_fw_table[i].name)) {
            fw->size = builtin_fw_table[i].size;
            fw->data = static_cast<const u8*>(builtin_fw_table[i].data);
            return true;
        }
    }
    return false;
}

bool firmware_request_builtin_buf(firmware* fw, const char* name, void* buf, size_t size)
{
    if (!firmware_request_builtin(fw, name))
        return false;
    if (!buf)
        return true;
    // A caller's buffer gets a copy; the blob itself stays where it is.
    if (fw->size > size)
        return false;
    memcpy(buf, fw->data, fw->size);
    return true;
}

bool firmware_is_builtin(const firmware* fw)
{
    for (size_t i = 0; i < builtin_fw_count; i++)
        if (fw->data == builtin_fw_table[i].data)
            return true;
    return false;
}

int request_firmware(const firmware** fw, const char* name, device* dev)
{
    return request_firmware_common(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT);
}

int firmware_request_nowarn(const firmware** fw, const char* name, device* dev)
{
    return request_firmware_common(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_direct(const firmware** fw, const char* name, device* dev)
{
    return request_firmware_common(fw, name, dev, nullptr, 0, 0,
                                   FW_OPT_UEVENT | FW_OPT_NO_WARN | FW_OPT_NOFALLBACK_SYSFS);
}

int firmware_request_platform(const firmware** fw, const char* name, device* dev)
{
    return request_firmware_common(fw, name, dev, nullptr, 0, 0, FW_OPT_UEVENT | FW_OPT_FALLBACK_PLATFORM);
}

int request_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf, size_t size)
{
    return request_firmware_common(fw, name, dev, buf, size, 0, FW_OPT_UEVENT | FW_OPT_NOCACHE);
}

int request_partial_firmware_into_buf(const firmware** fw, const char* name, device* dev, void* buf, size_t size,
                                      size_t offset)
{
    return request_firmware_common(fw, name, dev, buf, size, offset,
                                   FW_OPT_UEVENT | FW_OPT_NOCACHE | FW_OPT_PARTIAL);
}

int request_firmware_nowait(module* module, bool uevent, const char* name, device* dev, gfp_t gfp,
                            void* context, void (*cont)(const firmware* fw, void* context))
{
    auto* fw_work = static_cast<firmware_work*>(kzalloc(sizeof(firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->owner = module;
    fw_work->name = kstrdup_const(name, gfp);
    if (!fw_work->name) {
        kfree(fw_work);
        return -ENOMEM;
    }
    fw_work->dev = dev;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : FW_OPT_USERHELPER);
    if (!try_module_get(module)) {
        kfree_const(fw_work->name);
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->dev);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    queue_work(system_wq, &fw_work->work);
    return 0;
}

void release_firmware(const firmware* fw)
{
    if (!fw)
        return;
    if (!firmware_is_builtin(fw)) {
        if (fw->priv)
            free_fw_priv(static_cast<fw_priv*>(fw->priv));
        else
            vfree(fw->data);
    }
    kfree(fw);
}

int firmware_request_cache(device* dev, const char* name)
{
    mutex_guard guard(&fw_lock);
    return 0;
}

int firmware_class_init()
{
    int ret = register_reboot_notifier(&fw_shutdown_nb);
    if (ret)
        return ret;
    ret = register_sysfs_loader();
    if (ret)
        return ret;
    return register_firmware_config_sysctl();
}
fs_initcall(firmware_class_init);

}  // namespace orvek
