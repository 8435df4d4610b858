// The files of EDAC devices: the device's object under the edac root with
// its switches and the driver's files, a "device" link, and below it an
// object per instance and per block with their counters and the blocks'
// own files.
#include <orvek/edac.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "edac_module.h"

namespace orvek {

namespace {

// Publishes EDAC devices in sysfs as a tree of device, instance and block objects, and ties the
// record's lifetime to that tree. The device's object appears when the record is allocated, with
// its switches; the driver's files, the link and the lower objects follow when the device is
// added. Reads and writes arrive at an object's sysfs_ops, which recover the typed attribute and
// record with container_of and call the attribute's own handler. An instance holds a reference on
// its device, and the record is freed when the device's last reference goes. Creation undoes its
// finished steps if a later one fails.
edac_device_ctl_info* to_ctl(kobject* kobj) { return container_of(kobj, edac_device_ctl_info, kobj); }
edac_device_instance* to_inst(kobject* kobj) { return container_of(kobj, edac_device_instance, kobj); }
edac_device_block* to_block(kobject* kobj) { return container_of(kobj, edac_device_block, kobj); }

// ---- the device's object ----

ssize_t ctl_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, edac_dev_sysfs_attribute, attr);
    // Built-in switches and the driver's own files both come through here, so both must be
    // edac_dev_sysfs_attribute objects; a missing handler gives -EIO.
    return a->show ? a->show(to_ctl(kobj), buf) : -EIO;
}

ssize_t ctl_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, edac_dev_sysfs_attribute, attr);
    return a->store ? a->store(to_ctl(kobj), buf, count) : -EIO;
}

const sysfs_ops ctl_sysfs_ops = {.show = ctl_show, .store = ctl_store};

// Prints the plain number, which lets poll_msec use it for values other than 0 and 1.
ssize_t show_switch(u32 value, char* buf) { return sysfs_emit(buf, "%u\n", value); }

ssize_t store_switch(u32* value, const char* data, size_t count)
{
    unsigned long v;
    // Base 0 accepts decimal, octal and 0x forms. Any nonzero number is stored as 1, so writing 5
    // reads back as 1; on bad text the old value stays.
    if (kstrtoul(data, 0, &v))
        return -EINVAL;
    *value = v != 0;
    return ssize_t(count);
}

ssize_t log_ue_show(edac_device_ctl_info* ctl, char* buf) { return show_switch(ctl->log_ue, buf); }
ssize_t log_ue_store(edac_device_ctl_info* ctl, const char* d, size_t n) { return store_switch(&ctl->log_ue, d, n); }
ssize_t log_ce_show(edac_device_ctl_info* ctl, char* buf) { return show_switch(ctl->log_ce, buf); }
ssize_t log_ce_store(edac_device_ctl_info* ctl, const char* d, size_t n) { return store_switch(&ctl->log_ce, d, n); }
ssize_t panic_show(edac_device_ctl_info* ctl, char* buf) { return show_switch(ctl->panic_on_ue, buf); }
ssize_t panic_store(edac_device_ctl_info* ctl, const char* d, size_t n) { return store_switch(&ctl->panic_on_ue, d, n); }
ssize_t poll_msec_show(edac_device_ctl_info* ctl, char* buf) { return show_switch(ctl->poll_msec, buf); }
ssize_t poll_msec_store(edac_device_ctl_info* ctl, const char* data, size_t count)
{
    unsigned long v;
    // Zero is refused because adding a device takes it to mean the default period. The upper bound
    // keeps the cast to unsigned from cutting a 64-bit value: 4294967296 would otherwise become 0.
    if (kstrtoul(data, 0, &v) || v == 0 || v > 0xffffffffu)
        return -EINVAL;
    // Goes through the reset function instead of storing directly, so that the tick delay changes
    // too and work already queued is re-timed.
    edac_device_reset_delay_period(ctl, unsigned(v));
    return ssize_t(count);
}

edac_dev_sysfs_attribute attr_log_ue = {{"log_ue", 0644}, log_ue_show, log_ue_store};
edac_dev_sysfs_attribute attr_log_ce = {{"log_ce", 0644}, log_ce_show, log_ce_store};
edac_dev_sysfs_attribute attr_panic_on_ue = {{"panic_on_ue", 0644}, panic_show, panic_store};
edac_dev_sysfs_attribute attr_poll_msec = {{"poll_msec", 0644}, poll_msec_show, poll_msec_store};
// The null entry ends the array; sysfs walks it without a count.
attribute* ctl_attrs[] = {&attr_log_ue.attr, &attr_log_ce.attr, &attr_panic_on_ue.attr, &attr_poll_msec.attr,
                          nullptr};
const attribute_group ctl_group = {.attrs = ctl_attrs};
const attribute_group* ctl_groups[] = {&ctl_group, nullptr};

// Runs when the last reference is dropped. The instance and block objects live inside arrays freed
// here, so they must be gone first; the references they hold upwards ensure this.
void ctl_release(kobject* kobj) { edac_device_release(to_ctl(kobj)); }

// Default groups are created together with the object, so these four files exist from allocation
// on, before the device is added. A period written that early is used when polling starts.
const kobj_type ktype_device_ctrl = {.release = ctl_release, .sysfs_ops = &ctl_sysfs_ops, .default_groups = ctl_groups};

// ---- instances ----

struct instance_attribute {
    attribute attr;
    ssize_t (*show)(edac_device_instance* inst, char* buf);
    ssize_t (*store)(edac_device_instance* inst, const char* buf, size_t count);
};

ssize_t inst_show(kobject* kobj, attribute* attr, char* buf)
{
    // The attribute is embedded in an instance_attribute, so only attributes of that type may be
    // attached to an instance object.
    auto* a = container_of(attr, instance_attribute, attr);
    return a->show ? a->show(to_inst(kobj), buf) : -EIO;
}
ssize_t inst_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, instance_attribute, attr);
    return a->store ? a->store(to_inst(kobj), buf, count) : -EIO;
}
const sysfs_ops inst_sysfs_ops = {.show = inst_show, .store = inst_store};

ssize_t inst_ce_show(edac_device_instance* inst, char* buf) { return sysfs_emit(buf, "%u\n", inst->ce_count); }
ssize_t inst_ue_show(edac_device_instance* inst, char* buf) { return sysfs_emit(buf, "%u\n", inst->ue_count); }
// Mode 0444 and no store handler: the counters can be read but not reset from here.
instance_attribute attr_inst_ce = {{"ce_count", 0444}, inst_ce_show, nullptr};
instance_attribute attr_inst_ue = {{"ue_count", 0444}, inst_ue_show, nullptr};
attribute* inst_attrs[] = {&attr_inst_ce.attr, &attr_inst_ue.attr, nullptr};
const attribute_group inst_group = {.attrs = inst_attrs};
const attribute_group* inst_groups[] = {&inst_group, nullptr};

// An instance holds its device until its own object goes.
void inst_release(kobject* kobj) { kobject_put(&to_inst(kobj)->ctl->kobj); }

const kobj_type ktype_instance_ctrl = {.release = inst_release, .sysfs_ops = &inst_sysfs_ops,
                                       .default_groups = inst_groups};

// ---- blocks ----

struct block_attribute {
    attribute attr;
    // Block handlers take the raw object and attribute, unlike those of instances, so that
    // built-in counters and the driver's block files can share one dispatcher.
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

ssize_t block_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, block_attribute, attr);
    return a->show ? a->show(kobj, attr, buf) : -EIO;
}
ssize_t block_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, block_attribute, attr);
    return a->store ? a->store(kobj, attr, buf, count) : -EIO;
}
const sysfs_ops block_sysfs_ops = {.show = block_show, .store = block_store};

ssize_t block_ce_show(kobject* kobj, attribute*, char* buf) { return sysfs_emit(buf, "%u\n", to_block(kobj)->ce_count); }
ssize_t block_ue_show(kobject* kobj, attribute*, char* buf) { return sysfs_emit(buf, "%u\n", to_block(kobj)->ue_count); }
block_attribute attr_block_ce = {{"ce_count", 0444}, block_ce_show, nullptr};
block_attribute attr_block_ue = {{"ue_count", 0444}, block_ue_show, nullptr};
attribute* block_attrs[] = {&attr_block_ce.attr, &attr_block_ue.attr, nullptr};
const attribute_group block_group = {.attrs = block_attrs};
const attribute_group* block_groups[] = {&block_group, nullptr};

// Nothing to free: a block is an element of the device's block array, which goes with the record.
// The function still has to exist, as the kobject core complains about a type without a release.
void block_release(kobject*) {}

const kobj_type ktype_block_ctrl = {.release = block_release, .sysfs_ops = &block_sysfs_ops,
                                    .default_groups = block_groups};

// The dispatcher treats a driver's edac_dev_sysfs_block_attribute as a block_attribute. That works
// only while the handlers sit at the same offsets in both, so a change to either layout stops the
// build here.
static_assert(offsetof(edac_dev_sysfs_block_attribute, show) == offsetof(block_attribute, show));
static_assert(offsetof(edac_dev_sysfs_block_attribute, store) == offsetof(block_attribute, store));

void remove_block(edac_device_block* block)
{
    // Only the driver's files are removed by hand; the counters belong to the default group and go
    // with the object.
    for (int i = 0; i < block->nr_attribs; i++)
        sysfs_remove_file(&block->kobj, &block->block_attributes[i].attr);
    kobject_put(&block->kobj);
}

int create_block(edac_device_instance* inst, edac_device_block* block)
{
    // An object left from an earlier add still carries its initialised mark, which kobject_init
    // would report; clearing it lets a device be added again after a deletion.
    memset(&block->kobj, 0, sizeof block->kobj);
    int err = kobject_init_and_add(&block->kobj, &ktype_block_ctrl, &inst->kobj, "%s", block->name);
    if (err) {
        // Even a failed kobject_init_and_add leaves a reference and an allocated name behind, so
        // the object is put, not just abandoned.
        kobject_put(&block->kobj);
        return err;
    }
    for (int i = 0; i < block->nr_attribs; i++) {
        edac_dev_sysfs_block_attribute* a = &block->block_attributes[i];
        err = sysfs_create_file(&block->kobj, &a->attr);
        if (err) {
            // Removes only the files already made: if the file at index 2 fails, those at 1 and 0
            // go.
            while (i-- > 0)
                sysfs_remove_file(&block->kobj, &block->block_attributes[i].attr);
            kobject_put(&block->kobj);
            return err;
        }
    }
    // Announced after the driver's files exist, so a listener reacting to the event finds them in
    // place.
    kobject_uevent(&block->kobj, KOBJ_ADD);
    return 0;
}

void remove_instance(edac_device_instance* inst)
{
    // Blocks go before their instance, children first, the reverse of creation.
    for (u32 j = 0; j < inst->nr_blocks; j++)
        remove_block(&inst->blocks[j]);
    kobject_put(&inst->kobj);
}

int create_instance(edac_device_ctl_info* ctl, edac_device_instance* inst)
{
    memset(&inst->kobj, 0, sizeof inst->kobj);
    // Taken before the object is set up, because inst_release drops it again. The failure paths
    // below need only put the instance, and the device's count stays balanced.
    kobject_get(&ctl->kobj);
    int err = kobject_init_and_add(&inst->kobj, &ktype_instance_ctrl, &ctl->kobj, "%s", inst->name);
    if (err) {
        kobject_put(&inst->kobj);
        return err;
    }
    for (u32 j = 0; j < inst->nr_blocks; j++) {
        err = create_block(inst, &inst->blocks[j]);
        if (err) {
            // The failed block has cleaned up after itself, so only earlier ones are removed. The
            // test happens before the decrement, so the unsigned j cannot start the body at a
            // wrapped value: with j at 0 the loop does not run.
            while (j-- > 0)
                remove_block(&inst->blocks[j]);
            kobject_put(&inst->kobj);
            return err;
        }
    }
    kobject_uevent(&inst->kobj, KOBJ_ADD);
    return 0;
}

void remove_ctl_attributes(edac_device_ctl_info* ctl)
{
    // The driver's list may be null, and otherwise must end with an entry whose name is null.
    for (const edac_dev_sysfs_attribute* a = ctl->sysfs_attributes; a && a->attr.name; a++)
        sysfs_remove_file(&ctl->kobj, &a->attr);
}

}  // namespace

// Called at the end of allocation, once ctl->name is set, since that becomes the directory name.
// Failures are reported as -ENODEV whatever their cause.
int edac_device_register_sysfs_main_kobj(edac_device_ctl_info* ctl)
{
    device* root = bus_get_dev_root(edac_get_sysfs_subsys());
    if (!root)
        return -ENODEV;
    ctl->edac_subsys = edac_get_sysfs_subsys();
    memset(&ctl->kobj, 0, sizeof ctl->kobj);
    int err = kobject_init_and_add(&ctl->kobj, &ktype_device_ctrl, &root->kobj, "%s", ctl->name);
    // The root was needed only as parent; an added object holds its own reference on its parent.
    put_device(root);
    if (err) {
        // The caller frees the record: keep the release from doing it too.
        kobject_del(&ctl->kobj);
        return -ENODEV;
    }
    kobject_uevent(&ctl->kobj, KOBJ_ADD);
    return 0;
}

// Drops the reference from registration. The record is freed at once if it is the last, otherwise
// when the remaining holders let go.
void edac_device_unregister_sysfs_main_kobj(edac_device_ctl_info* ctl) { kobject_put(&ctl->kobj); }

int edac_device_create_sysfs(edac_device_ctl_info* ctl)
{
    int err = 0;
    const edac_dev_sysfs_attribute* a = ctl->sysfs_attributes;
    for (; a && a->attr.name; a++) {
        err = sysfs_create_file(&ctl->kobj, &a->attr);
        if (err) {
            // Stops short of a, the file that failed, so only files that exist are removed.
            for (const edac_dev_sysfs_attribute* b = ctl->sysfs_attributes; b != a; b++)
                sysfs_remove_file(&ctl->kobj, &b->attr);
            return err;
        }
    }
    // Needs ctl->dev to be set, as the link points at that device's own sysfs directory.
    err = sysfs_create_link(&ctl->kobj, &ctl->dev->kobj, "device");
    if (err)
        goto fail_attrs;
    for (u32 i = 0; i < ctl->nr_instances; i++) {
        err = create_instance(ctl, &ctl->instances[i]);
        if (err) {
            while (i-- > 0)
                remove_instance(&ctl->instances[i]);
            // Only this path removes the link; when the link itself could not be made, control
            // goes straight to the label.
            sysfs_remove_link(&ctl->kobj, "device");
            goto fail_attrs;
        }
    }
    return 0;
fail_attrs:
    // Both jumps here come after the driver's files were all created, so the whole list can be
    // removed.
    remove_ctl_attributes(ctl);
    return err;
}

// Leaves the device's own object and its switches in place. Each instance gives back its reference
// on the device, while the one from registration remains, so the record stays valid until it is
// freed explicitly.
void edac_device_remove_sysfs(edac_device_ctl_info* ctl)
{
    remove_ctl_attributes(ctl);
    sysfs_remove_link(&ctl->kobj, "device");
    for (u32 i = 0; i < ctl->nr_instances; i++)
        remove_instance(&ctl->instances[i]);
}

}  // namespace orvek
