// Physical slots: named objects under /sys/bus/pci/slots that hot-plug and
// platform code register for a slot number on a bus, linking the functions
// in that slot to them.
#include "pci.h"

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

// Keeps slots as reference-counted kobjects in this kset, which is also the scope in which their
// names must be unique. pci_create_slot finds or makes a slot and points the functions with its
// number at it, pci_dev_assign_slot does the same for a single device, and the last kobject_put
// runs pci_slot_release, which undoes the links. The three entry points take pci_slot_mutex.
// pci_slot_init sets this pointer, so it has to run before a slot is created.
kset* pci_slots_kset;

namespace {

// Guards the slot lists of the buses. pci_create_slot takes pci_bus_sem inside it, and so does the
// release when pci_destroy_slot drops the last reference, so the order is this mutex first, then
// the semaphore.
DEFINE_MUTEX(pci_slot_mutex);

// An attribute of a slot's directory.
struct pci_slot_attribute {
    attribute attr;
    ssize_t (*show)(pci_slot* slot, char* buf);
    ssize_t (*store)(pci_slot* slot, const char* buf, size_t count);
};

pci_slot* to_pci_slot(kobject* kobj) { return container_of(kobj, pci_slot, kobj); }

// sysfs passes the bare kobject and attribute, and container_of steps back to the records around
// them. An attribute used with this kobject type must therefore sit inside a pci_slot_attribute.
ssize_t pci_slot_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, pci_slot_attribute, attr);
    return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len)
{
    auto* a = container_of(attr, pci_slot_attribute, attr);
    return a->store ? a->store(to_pci_slot(kobj), buf, len) : -EIO;
}

const sysfs_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};

ssize_t address_read_file(pci_slot* slot, char* buf)
{
    // 0xff is what u8(-1) leaves for a slot created without a number; then only domain and bus are
    // printed, such as 0000:03 instead of 0000:03:05.
    if (slot->number == 0xff)
        return sysfs_emit(buf, "%04x:%02x\n", unsigned(pci_domain_nr(slot->bus)), unsigned(slot->bus->number));
    return sysfs_emit(buf, "%04x:%02x:%02x\n", unsigned(pci_domain_nr(slot->bus)), unsigned(slot->bus->number),
                      unsigned(slot->number));
}

ssize_t max_speed_read_file(pci_slot* slot, char* buf)
{
    return sysfs_emit(buf, "%s\n", pci_speed_string(slot->bus->max_bus_speed));
}

ssize_t cur_speed_read_file(pci_slot* slot, char* buf)
{
    return sysfs_emit(buf, "%s\n", pci_speed_string(slot->bus->cur_bus_speed));
}

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

attribute* pci_slot_default_attrs[] = {
    &pci_slot_attr_address.attr,
    &pci_slot_attr_max_speed.attr,
    &pci_slot_attr_cur_speed.attr,
    nullptr,
};
const attribute_group pci_slot_default_group = {nullptr, nullptr, nullptr, pci_slot_default_attrs, nullptr};
const attribute_group* pci_slot_default_groups[] = {&pci_slot_default_group, nullptr};

// The last reference: the functions in the slot forget it, and it leaves
// its bus.
void pci_slot_release(kobject* kobj)
{
    pci_slot* slot = to_pci_slot(kobj);
    {
        rwsem_read_guard guard(&pci_bus_sem);
        for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&slot->bus->devices))
            if (PCI_SLOT(dev.devfn) == slot->number)
                dev.slot = nullptr;
    }
    // The list head lives in the bus, so the slot is unlinked while it still holds its bus
    // reference. Its own memory goes last.
    list_del(&slot->list);
    pci_bus_put(slot->bus);
    kfree(slot);
}

const kobj_type pci_slot_ktype = {pci_slot_release, &pci_slot_sysfs_ops, pci_slot_default_groups, nullptr, nullptr,
                                  nullptr};

// The name itself when no slot has it, else the first free "name-N".
char* make_slot_name(const char* name)
{
    char* new_name = kstrdup(name, GFP_KERNEL);
    // With "4" and "4-1" taken, the loop tries "4", "4-1" and "4-2" and stops at the last. A
    // failed allocation ends it too and returns null; otherwise the caller must kfree the result.
    for (int dup = 1; new_name; dup++) {
        kobject* dup_slot = kset_find_obj(pci_slots_kset, new_name);
        if (!dup_slot)
            break;
        kobject_put(dup_slot);
        kfree(new_name);
        new_name = kasprintf(GFP_KERNEL, "%s-%d", name, dup);
    }
    return new_name;
}

int rename_slot(pci_slot* slot, const char* name)
{
    // An unchanged name has to return here: make_slot_name would find this very slot under it and
    // answer with "name-1".
    if (strcmp(kobject_name(&slot->kobj), name) == 0)
        return 0;
    char* slot_name = make_slot_name(name);
    if (!slot_name)
        return -ENOMEM;
    int result = kobject_rename(&slot->kobj, slot_name);
    kfree(slot_name);
    return result;
}

// Runs under pci_slot_mutex. The slot comes back with an extra reference that now belongs to the
// caller.
pci_slot* get_slot(pci_bus* parent, int slot_nr)
{
    for (pci_slot& slot : list_entries<&pci_slot::list>(&parent->slots)) {
        if (slot.number == slot_nr) {
            kobject_get(&slot.kobj);
            return &slot;
        }
    }
    return nullptr;
}

}  // namespace

pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug)
{
    pci_slot* slot;
    char* slot_name = nullptr;
    int err = 0;

    mutex_guard guard(&pci_slot_mutex);
    // -1 skips the search, so each such call makes a new slot.
    if (slot_nr != -1) {
        slot = get_slot(parent, slot_nr);
        if (slot) {
            // A caller with a hotplug pointer gets -EBUSY when the slot already has one, else the
            // slot takes the caller's name. Without the pointer the slot is shared under its old
            // name. On error the reference from get_slot is given back.
            if (hotplug) {
                err = slot->hotplug ? -EBUSY : rename_slot(slot, name);
                if (err) {
                    kobject_put(&slot->kobj);
                    slot = ERR_PTR<pci_slot>(err);
                }
            }
            return slot;
        }
    }

    slot = static_cast<pci_slot*>(kzalloc(sizeof(pci_slot), GFP_KERNEL));
    if (!slot)
        return ERR_PTR<pci_slot>(-ENOMEM);
    slot->bus = pci_bus_get(parent);
    slot->number = u8(slot_nr);
    slot->kobj.kset = pci_slots_kset;
    slot_name = make_slot_name(name);
    if (!slot_name) {
        // The kobject is not initialised yet, so kobject_put cannot clean up and the steps so far
        // are undone by hand.
        pci_bus_put(slot->bus);
        kfree(slot);
        return ERR_PTR<pci_slot>(-ENOMEM);
    }
    INIT_LIST_HEAD(&slot->list);
    // Linked before kobject_init_and_add, because a failure there ends in pci_slot_release, whose
    // list_del needs a linked entry.
    list_add(&slot->list, &parent->slots);
    err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    kfree(slot_name);
    if (err) {
        // The release takes it off the bus again.
        kobject_put(&slot->kobj);
        return ERR_PTR<pci_slot>(err);
    }
    rwsem_read_guard buses(&pci_bus_sem);
    // A slot numbered 0xff picks up no device, as PCI_SLOT yields at most 31.
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&parent->devices))
        if (PCI_SLOT(dev.devfn) == slot->number)
            dev.slot = slot;
    return slot;
}

void pci_destroy_slot(pci_slot* slot)
{
    // Held across the put, since a last reference makes the release edit the bus's slot list.
    mutex_guard guard(&pci_slot_mutex);
    kobject_put(&slot->kobj);
}

void pci_dev_assign_slot(pci_dev* dev)
{
    mutex_guard guard(&pci_slot_mutex);
    for (pci_slot& slot : list_entries<&pci_slot::list>(&dev->bus->slots))
        if (PCI_SLOT(dev->devfn) == slot.number)
            dev->slot = &slot;
}

namespace {

int pci_slot_init()
{
    kset* pci_bus_kset = bus_get_kset(&pci_bus_type);
    pci_slots_kset = pci_bus_kset ? kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj) : nullptr;
    if (!pci_slots_kset) {
        pr_err("PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(pci_slot_init);

}  // namespace

EXPORT_SYMBOL_GPL(pci_create_slot);
EXPORT_SYMBOL_GPL(pci_destroy_slot);

}  // namespace orvek
