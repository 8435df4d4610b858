// The character-device registry: the table of reserved major/minor ranges
// (which /proc/devices lists and from which drivers get dynamic majors) and
// the device-number map from numbers to cdev records, through which opening
// a character-device inode reaches its driver.
#include <orvek/bug.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kmod.h>
#include <orvek/kobj_map.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr unsigned int CHRDEV_HASH_SIZE = 255;
constexpr unsigned int MINOR_COUNT = 1u << MINORBITS;

// One reserved range of minors of one major.
struct char_device_struct {
    char_device_struct* next;  // in the same bucket, by major then first minor
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev* cdev;  // the record __register_chrdev made, if any
};

// The range table and, as the map's lock, lookups of device numbers.
constinit mutex chrdevs_lock = {};
char_device_struct* chrdevs[CHRDEV_HASH_SIZE];
struct kobj_map* cdev_map;
// Guards i_cdev and the inode lists of cdevs; nothing in it sleeps.
constinit spinlock_t cdev_lock = {};

unsigned int major_to_index(unsigned int major) { return major % CHRDEV_HASH_SIZE; }

// A free dynamic major: a free bucket among 254 to 234 (each of those is its
// own major's bucket), then a major no record uses from 511 down to 384.
int find_dynamic_major()
{
    for (unsigned int i = CHRDEV_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--) {
        if (chrdevs[i] == nullptr)
            return int(i);
    }
    for (unsigned int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
        bool used = false;
        for (char_device_struct* cd = chrdevs[major_to_index(i)]; cd; cd = cd->next) {
            if (cd->major == i) {
                used = true;
                break;
            }
        }
        if (!used)
            return int(i);
    }
    return -EBUSY;
}

char_device_struct* __register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
                                             const char* name)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
               CHRDEV_MAJOR_MAX - 1);
        return ERR_PTR<char_device_struct>(-EINVAL);
    }
    // A first minor past the end leaves no room at all (the difference
    // must not wrap).
    if (minorct < 0 || baseminor > MINOR_COUNT || unsigned(minorct) > MINOR_COUNT - baseminor) {
        pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a "
               "single major\n",
               name, baseminor, baseminor + unsigned(minorct) - 1, 0u, MINORMASK);
        return ERR_PTR<char_device_struct>(-EINVAL);
    }

    auto* cd = static_cast<char_device_struct*>(kzalloc(sizeof(char_device_struct), GFP_KERNEL));
    if (!cd)
        return ERR_PTR<char_device_struct>(-ENOMEM);

    mutex_guard lock(&chrdevs_lock);
    int ret;
    if (major == 0) {
        ret = find_dynamic_major();
        if (ret < 0) {
            pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
            goto out;
        }
        major = unsigned(ret);
    }

    {
        ret = -EBUSY;
        char_device_struct** cp = &chrdevs[major_to_index(major)];
        char_device_struct* prev = nullptr;
        char_device_struct* curr = *cp;
        // The bucket is sorted: find where the new range goes, and refuse
        // an overlap with a range of the same major.
        for (; curr; prev = curr, curr = curr->next) {
            if (curr->major < major)
                continue;
            if (curr->major > major)
                break;
            if (curr->baseminor + unsigned(curr->minorct) <= baseminor)
                continue;
            if (curr->baseminor >= baseminor + unsigned(minorct))
                break;
            goto out;
        }

        cd->major = major;
        cd->baseminor = baseminor;
        cd->minorct = minorct;
        strscpy(cd->name, name, sizeof(cd->name));

        if (!prev) {
            cd->next = curr;
            *cp = cd;
        } else {
            cd->next = prev->next;
            prev->next = cd;
        }
        return cd;
    }
out:
    kfree(cd);
    return ERR_PTR<char_device_struct>(ret);
}

// Removes the record of exactly this range; null when none matches.
char_device_struct* __unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    mutex_guard guard(&chrdevs_lock);
    for (char_device_struct** cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        char_device_struct* cd = *cp;
        if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
            *cp = cd->next;
            return cd;
        }
    }
    return nullptr;
}

// A cdev is in use only while its kobject count is above zero; a record on
// its way out cannot be taken again.
bool cdev_get_ok(cdev* p)
{
    module* owner = p->owner;
    if (owner && !try_module_get(owner))
        return false;
    if (!kobject_get_unless_zero(&p->kobj)) {
        module_put(owner);
        return false;
    }
    return true;
}

kobject* exact_match(dev_t, int*, void* data) { return &static_cast<cdev*>(data)->kobj; }

int exact_lock(dev_t, void* data) { return cdev_get_ok(static_cast<cdev*>(data)) ? 0 : -1; }

void cdev_purge(cdev* p)
{
    spin_guard guard(&cdev_lock);
    while (!list_empty(&p->list)) {
        inode* ino = container_of(p->list.next, inode, i_devices);
        list_del_init(&ino->i_devices);
        ino->i_cdev = nullptr;
    }
}

void cdev_default_release(kobject* kobj)
{
    cdev* p = container_of(kobj, cdev, kobj);
    kobject* parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

void cdev_dynamic_release(kobject* kobj)
{
    cdev* p = container_of(kobj, cdev, kobj);
    kobject* parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

const kobj_type ktype_cdev_default = {.release = cdev_default_release};
const kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

// Numbers nobody serves: ask for a driver by the number, then by the major.
// The map is looked up again after a driver had its chance.
kobject* base_probe(dev_t dev, int*, void*)
{
    if (request_module("char-major-%d-%d", int(MAJOR(dev)), int(MINOR(dev))) > 0)
        request_module("char-major-%d", int(MAJOR(dev)));
    return nullptr;
}

}  // namespace

// The file takes the driver's operations, with a reference on their module.
const file_operations* fops_get(const file_operations* fops)
{
    return fops && try_module_get(fops->owner) ? fops : nullptr;
}

void fops_put(const file_operations* fops)
{
    if (fops)
        module_put(fops->owner);
}

// Every character-device inode opens through the registry.
const file_operations def_chr_fops = {.open = chrdev_open, .llseek = noop_llseek};

int register_chrdev_region(dev_t from, unsigned count, const char* name)
{
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        char_device_struct* cd = __register_chrdev_region(MAJOR(n), MINOR(n), int(next - n), name);
        if (IS_ERR(cd)) {
            // Give back the pieces already reserved.
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), int(next - n)));
            }
            return int(PTR_ERR(cd));
        }
    }
    return 0;
}

int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name)
{
    char_device_struct* cd = __register_chrdev_region(0, baseminor, int(count), name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    dev_t to = from + count;
    dev_t n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), int(next - n)));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                      const file_operations* fops)
{
    char_device_struct* cd = __register_chrdev_region(major, baseminor, int(count), name);
    if (IS_ERR(cd))
        return int(PTR_ERR(cd));

    int err = -ENOMEM;
    cdev* p = cdev_alloc();
    if (!p)
        goto out2;
    p->owner = fops->owner;
    p->ops = fops;
    kobject_set_name(&p->kobj, "%s", name);
    err = cdev_add(p, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = p;
    return major ? 0 : int(cd->major);
out:
    kobject_put(&p->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, int(count)));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char*)
{
    char_device_struct* cd = __unregister_chrdev_region(major, baseminor, int(count));
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

int chrdev_open(inode* ino, file* filp)
{
    cdev* p;
    cdev* new_cdev = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = ino->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        // The lookup runs the owner's lock, taking the references this open
        // keeps.
        int idx;
        kobject* kobj = kobj_lookup(cdev_map, ino->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_cdev = container_of(kobj, cdev, kobj);
        spin_lock(&cdev_lock);
        // Another open may have set it meanwhile.
        p = ino->i_cdev;
        if (!p) {
            ino->i_cdev = p = new_cdev;
            list_add(&ino->i_devices, &p->list);
            new_cdev = nullptr;
        } else if (!cdev_get_ok(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get_ok(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    if (new_cdev)
        cdev_put(new_cdev);
    if (ret)
        return ret;

    ret = -ENXIO;
    const file_operations* fops = p->ops ? fops_get(p->ops) : nullptr;
    if (!fops)
        goto out_cdev_put;
    fops_put(filp->f_op);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(ino, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;

out_cdev_put:
    cdev_put(p);
    return ret;
}

void cd_forget(inode* ino)
{
    spin_guard guard(&cdev_lock);
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
    ino->i_mapping = &ino->i_data;
}

void chrdev_show(seq_file* f, unsigned int major)
{
    mutex_guard guard(&chrdevs_lock);
    for (char_device_struct* cd = chrdevs[major_to_index(major)]; cd; cd = cd->next) {
        if (cd->major == major)
            seq_printf(f, "%3d %s\n", int(cd->major), cd->name);
    }
}

cdev* cdev_alloc()
{
    auto* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

void cdev_init(cdev* p, const file_operations* fops)
{
    *p = cdev{};
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_default);
    p->ops = fops;
}

int cdev_add(cdev* p, dev_t dev, unsigned count)
{
    p->dev = dev;
    p->count = count;

    int error;
    if (WARN_ON(dev == 0)) {
        error = -EBUSY;
        goto err;
    }
    error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        goto err;
    kobject_get(p->kobj.parent);
    return 0;
err:
    kfree_const(p->kobj.name);
    p->kobj.name = nullptr;
    return error;
}

void cdev_set_parent(cdev* p, kobject* kobj)
{
    WARN_ON(!(kobj->state & KOBJ_STATE_INITIALIZED));
    p->kobj.parent = kobj;
}

void cdev_del(cdev* p)
{
    kobj_unmap(cdev_map, p->dev, p->count);
    kobject_put(&p->kobj);
}

int cdev_device_add(cdev* p, device* dev)
{
    int rc = 0;
    if (dev->devt) {
        cdev_set_parent(p, &dev->kobj);
        rc = cdev_add(p, dev->devt, 1);
        if (rc)
            return rc;
    }
    rc = device_add(dev);
    if (rc && dev->devt)
        cdev_del(p);
    return rc;
}

void cdev_device_del(cdev* p, device* dev)
{
    device_del(dev);
    if (dev->devt)
        cdev_del(p);
}

void cdev_put(cdev* p)
{
    if (p) {
        module* owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

void chrdev_init()
{
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
}

EXPORT_SYMBOL(alloc_chrdev_region);
EXPORT_SYMBOL(cdev_add);
EXPORT_SYMBOL(cdev_alloc);
EXPORT_SYMBOL(cdev_del);
EXPORT_SYMBOL(cdev_device_add);
EXPORT_SYMBOL(cdev_device_del);
EXPORT_SYMBOL(cdev_init);
EXPORT_SYMBOL(cdev_set_parent);
EXPORT_SYMBOL(__register_chrdev);
EXPORT_SYMBOL(register_chrdev_region);
EXPORT_SYMBOL(__unregister_chrdev);
EXPORT_SYMBOL(unregister_chrdev_region);

}  // namespace orvek
