// The files of EDAC PCI sources: the shared "pci" object under the edac
// root with the parity-scan switches and totals (made with the first source
// and dropped with the last), and one "pci%d" object per source.
#include <orvek/edac.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "edac_module.h"

namespace orvek {

namespace {

// Guarded by the PCI mutex of the caller (registration and removal).
kobject* edac_pci_top_main_kobj;
// Number of sources holding the shared "pci" object: raised in edac_pci_main_kobj_setup, lowered
// when a source's kobj is released.
int edac_pci_sysfs_refcount;

// ---- "pci": the switches and totals ----

struct edac_pci_dev_attribute {
    attribute attr;
    // Points at an int or an atomic_t; atomic_value says which, and the show and store functions
    // cast by it, so the two must agree.
    void* value;
    bool atomic_value;
};

ssize_t pci_top_show(kobject*, attribute* attr, char* buf)
{
    auto* a = container_of(attr, edac_pci_dev_attribute, attr);
    int v = a->atomic_value ? atomic_read(static_cast<atomic_t*>(a->value)) : *static_cast<int*>(a->value);
    return sysfs_emit(buf, "%d\n", v);
}

// A write that starts with a decimal digit stores its number; any other is
// taken and ignored.
ssize_t pci_top_store(kobject*, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, edac_pci_dev_attribute, attr);
    if (a->atomic_value || !count || buf[0] < '0' || buf[0] > '9')
        return ssize_t(count);
    unsigned long v;
    // Base 0 means "0x10" stores 16 and "010" stores 8. Text that fails to parse, such as "5x",
    // leaves the value unchanged, yet the write still reports success.
    if (kstrtoul(buf, 0, &v) == 0)
        *static_cast<int*>(a->value) = int(v);
    return ssize_t(count);
}

const sysfs_ops pci_top_sysfs_ops = {.show = pci_top_show, .store = pci_top_store};

edac_pci_dev_attribute attr_check_pci_errors = {{"check_pci_errors", 0644}, &check_pci_errors, false};
edac_pci_dev_attribute attr_log_pe = {{"edac_pci_log_pe", 0644}, &edac_pci_log_pe, false};
edac_pci_dev_attribute attr_log_npe = {{"edac_pci_log_npe", 0644}, &edac_pci_log_npe, false};
edac_pci_dev_attribute attr_panic_on_pe = {{"edac_pci_panic_on_pe", 0644}, &edac_pci_panic_on_pe, false};
edac_pci_dev_attribute attr_parity_count = {{"pci_parity_count", 0444}, &pci_parity_count, true};
edac_pci_dev_attribute attr_nonparity_count = {{"pci_nonparity_count", 0444}, &pci_nonparity_count, true};
attribute* pci_top_attrs[] = {&attr_check_pci_errors.attr, &attr_log_pe.attr,        &attr_log_npe.attr,
                              &attr_panic_on_pe.attr,      &attr_parity_count.attr,  &attr_nonparity_count.attr,
                              nullptr};
const attribute_group pci_top_group = {.attrs = pci_top_attrs};
const attribute_group* pci_top_groups[] = {&pci_top_group, nullptr};

void pci_top_release(kobject* kobj) { kfree(kobj); }

const kobj_type ktype_edac_pci_main_kobj = {.release = pci_top_release, .sysfs_ops = &pci_top_sysfs_ops,
                                            .default_groups = pci_top_groups};

// The first source creates the object and later ones just raise the count. A failure lowers the
// count again, so the caller has nothing to undo and the next source tries afresh.
int edac_pci_main_kobj_setup()
{
    if (edac_pci_sysfs_refcount++ > 0)
        return 0;
    int err = -ENODEV;
    device* root = bus_get_dev_root(edac_get_sysfs_subsys());
    if (!root)
        goto fail;
    edac_pci_top_main_kobj = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!edac_pci_top_main_kobj) {
        put_device(root);
        err = -ENOMEM;
        goto fail;
    }
    err = kobject_init_and_add(edac_pci_top_main_kobj, &ktype_edac_pci_main_kobj, &root->kobj, "pci");
    // An added child holds its own reference on its parent, so the one from bus_get_dev_root can
    // go whether or not the add worked.
    put_device(root);
    if (err) {
        // After a failed kobject_init_and_add the object must go by a put, not a plain kfree: the
        // put also frees the name, and pci_top_release then frees the memory.
        kobject_put(edac_pci_top_main_kobj);
        edac_pci_top_main_kobj = nullptr;
        goto fail;
    }
    kobject_uevent(edac_pci_top_main_kobj, KOBJ_ADD);
    return 0;
fail:
    edac_pci_sysfs_refcount--;
    return err;
}

void edac_pci_main_kobj_teardown()
{
    // With two sources the count goes 2, 1, 0, and the second call drops the object. The next
    // source after that finds 0 and builds a new one.
    if (--edac_pci_sysfs_refcount == 0) {
        kobject_put(edac_pci_top_main_kobj);
        edac_pci_top_main_kobj = nullptr;
    }
}

// ---- "pci%d": one source ----

struct instance_attribute {
    attribute attr;
    // A pointer to member, so one show function serves both pe_count and npe_count of whichever
    // source owns the kobj.
    atomic_t edac_pci_ctl_info::*counter;
};

ssize_t pci_instance_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* pci = container_of(kobj, edac_pci_ctl_info, kobj);
    auto* a = container_of(attr, instance_attribute, attr);
    // -> binds tighter than ->*, so a->counter is read first and then applied to pci.
    return sysfs_emit(buf, "%u\n", unsigned(atomic_read(&(pci->*a->counter))));
}

ssize_t pci_instance_store(kobject*, attribute*, const char*, size_t) { return -EIO; }

const sysfs_ops pci_instance_ops = {.show = pci_instance_show, .store = pci_instance_store};

instance_attribute attr_pe_count = {{"pe_count", 0444}, &edac_pci_ctl_info::pe_count};
instance_attribute attr_npe_count = {{"npe_count", 0444}, &edac_pci_ctl_info::npe_count};
attribute* pci_instance_attrs[] = {&attr_pe_count.attr, &attr_npe_count.attr, nullptr};
const attribute_group pci_instance_group = {.attrs = pci_instance_attrs};
const attribute_group* pci_instance_groups[] = {&pci_instance_group, nullptr};

// The source's record is freed by its owner; its object only holds "pci".
void pci_instance_release(kobject*) { edac_pci_main_kobj_teardown(); }

const kobj_type ktype_pci_instance = {.release = pci_instance_release, .sysfs_ops = &pci_instance_ops,
                                      .default_groups = pci_instance_groups};

}  // namespace

// On success the source holds one count on the shared object. Once its kobj is initialised, an
// error path needs just kobject_put: the release runs edac_pci_main_kobj_teardown, and calling
// that here as well would lower the count twice.
int edac_pci_create_sysfs(edac_pci_ctl_info* pci)
{
    int err = edac_pci_main_kobj_setup();
    if (err)
        return err;
    // kobject_init expects a zeroed object; state left from an earlier registration would make it
    // complain.
    memset(&pci->kobj, 0, sizeof pci->kobj);
    err = kobject_init_and_add(&pci->kobj, &ktype_pci_instance, edac_pci_top_main_kobj, "pci%d", pci->pci_idx);
    if (err) {
        kobject_put(&pci->kobj);
        return err;
    }
    kobject_uevent(&pci->kobj, KOBJ_ADD);
    err = sysfs_create_link(&pci->kobj, &pci->dev->kobj, "device");
    if (err) {
        kobject_put(&pci->kobj);
        return err;
    }
    return 0;
}

void edac_pci_remove_sysfs(edac_pci_ctl_info* pci)
{
    // A source that was not added, or whose create failed, has no object in sysfs; returning here
    // keeps the shared count from being lowered for it again.
    if (!kobject_in_sysfs(&pci->kobj))
        return;
    sysfs_remove_link(&pci->kobj, "device");
    kobject_put(&pci->kobj);
}

}  // namespace orvek
