// EDAC devices: records of instances and blocks with their counters, the
// device list ordered by index, polling on the "edac-poller" queue and the
// corrected and uncorrected reports.
#include <orvek/bug.h>
#include <orvek/edac.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/timer.h>

#include "edac_module.h"

namespace orvek {

namespace {

// Keeps the kernel's records of EDAC devices and turns error reports into counters, log lines and,
// when asked, a panic. A driver allocates a record, fills in its fields, adds it to the
// index-ordered list, and later deletes and frees it in that order. Adding a record that has a
// check callback starts a work item which calls the callback and queues itself again until the
// state is OP_OFFLINE. One mutex covers changes to the list and the state changes made while
// adding and deleting. The record's memory belongs to its sysfs object once that is registered, so
// freeing means dropping a reference.
DEFINE_MUTEX(device_ctls_mutex);
LIST_HEAD(edac_device_list);
// Next index to hand out; deleting a device does not lower it, so an index is not reused.
int device_indexes;

// The poll delay, on a whole second when the period is the default one.
unsigned long poll_delay(const edac_device_ctl_info* ctl)
{
    // Only a period of exactly 1000 ms is rounded, so that such pollers wake together; 1500 ms,
    // for example, keeps its exact tick count.
    return ctl->poll_msec == 1000 ? round_jiffies_relative(ctl->delay) : ctl->delay;
}

void edac_device_workq_function(work_struct* work_req)
{
    // The work item is embedded in the record, so two container_of steps lead from the queue's
    // pointer back to the device.
    delayed_work* d_work = to_delayed_work(work_req);
    edac_device_ctl_info* ctl = container_of(d_work, edac_device_ctl_info, work);
    {
        // The mutex keeps deletion from taking the device offline in the middle of a check. The
        // driver's edac_check therefore runs with it held and must not add, delete or re-time a
        // device from there.
        mutex_guard guard(&device_ctls_mutex);
        // Returning here skips the queueing below, which is what ends the polling chain after a
        // deletion.
        if (ctl->op_state == OP_OFFLINE)
            return;
        if (ctl->op_state == OP_RUNNING_POLL && ctl->edac_check)
            ctl->edac_check(ctl);
    }
    edac_queue_work(&ctl->work, poll_delay(ctl));
}

void edac_device_workq_setup(edac_device_ctl_info* ctl, unsigned msec)
{
    // The period is stored in milliseconds for the sysfs file and in ticks for the queue; both
    // must change together, as the delay reset also does.
    ctl->poll_msec = msec;
    ctl->delay = msecs_to_jiffies(msec);
    INIT_DELAYED_WORK(&ctl->work, edac_device_workq_function);
    edac_queue_work(&ctl->work, poll_delay(ctl));
}

// Returns 0 or 1, not an errno. The caller must hold device_ctls_mutex, and ctl->dev and
// ctl->dev_idx must be set, as both have to be unique in the list.
int add_edac_dev_to_global_list(edac_device_ctl_info* ctl)
{
    for (list_head* item = edac_device_list.next; item != &edac_device_list; item = item->next) {
        edac_device_ctl_info* p = list_entry(item, edac_device_ctl_info, link);
        if (p->dev == ctl->dev) {
            printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->dev), ctl->dev_name,
                   p->mod_name, p->ctl_name, p->dev_idx);
            return 1;
        }
    }
    // Starting from the list head means that a device with the highest index, or the first one,
    // goes to the tail. With indexes 0, 2 and 5 listed, adding 3 stops at 5 and is linked just
    // before it.
    list_head* insert_before = &edac_device_list;
    for (list_head* item = edac_device_list.next; item != &edac_device_list; item = item->next) {
        edac_device_ctl_info* p = list_entry(item, edac_device_ctl_info, link);
        if (p->dev_idx >= ctl->dev_idx) {
            if (p->dev_idx == ctl->dev_idx) {
                printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
                                    "    duplicate dev_idx %d in %s()\n",
                       p->dev_idx, "add_edac_dev_to_global_list");
                return 1;
            }
            insert_before = item;
            break;
        }
    }
    list_add_tail_rcu(&ctl->link, insert_before);
    return 0;
}

// The instance and block a report names; false after the range message.
bool report_place(edac_device_ctl_info* ctl, int inst_nr, int block_nr, edac_device_instance** inst,
                  edac_device_block** block)
{
    // The sign is tested first, because a negative number turned unsigned would no longer look
    // negative. Valid numbers run from 0 to nr_instances - 1.
    if (inst_nr < 0 || unsigned(inst_nr) >= ctl->nr_instances) {
        printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: 'instance' out of range (%d >= %d)\n", ctl->dev_idx,
               inst_nr, int(ctl->nr_instances));
        return false;
    }
    *inst = &ctl->instances[inst_nr];
    // The limit is that of the chosen instance; with nr_blocks at 0 no block number passes, not
    // even 0.
    if (block_nr < 0 || unsigned(block_nr) >= (*inst)->nr_blocks) {
        printk(KERN_ERR "EDAC DEVICE%d: INTERNAL ERROR: instance %d 'block' out of range (%d >= %d)\n",
               ctl->dev_idx, inst_nr, block_nr, int((*inst)->nr_blocks));
        return false;
    }
    *block = &(*inst)->blocks[block_nr];
    return true;
}

}  // namespace

int edac_device_alloc_index() { return device_indexes++; }

// Also used on half-built records: the record is zeroed at allocation, so an array that was not
// obtained is null, and kfree ignores null. The record itself goes last because it holds the other
// pointers.
void edac_device_release(edac_device_ctl_info* ctl)
{
    kfree(ctl->attribs);
    kfree(ctl->blocks);
    kfree(ctl->instances);
    kfree(ctl->pvt_info);
    kfree(ctl);
}

edac_device_ctl_info* edac_device_alloc_ctl_info(unsigned sz_private, const char* dev_name, unsigned nr_instances,
                                                 const char* blk_name, unsigned nr_blocks, unsigned off_val,
                                                 const edac_dev_sysfs_block_attribute* attrib_spec,
                                                 unsigned nr_attrib, int device_index)
{
    if (!nr_instances)
        return nullptr;
    auto* ctl = static_cast<edac_device_ctl_info*>(kzalloc(sizeof(edac_device_ctl_info), GFP_KERNEL));
    if (!ctl)
        return nullptr;
    ctl->instances = static_cast<edac_device_instance*>(
        kcalloc(nr_instances, sizeof(edac_device_instance), GFP_KERNEL));
    // Blocks of all instances share one array, and so do their attributes. Two instances of three
    // blocks with two attributes each need 6 blocks and 12 attributes.
    if (nr_blocks)
        ctl->blocks = static_cast<edac_device_block*>(
            kcalloc(size_t(nr_instances) * nr_blocks, sizeof(edac_device_block), GFP_KERNEL));
    if (nr_attrib && nr_blocks)
        ctl->attribs = static_cast<edac_dev_sysfs_block_attribute*>(kcalloc(
            size_t(nr_instances) * nr_blocks * nr_attrib, sizeof(edac_dev_sysfs_block_attribute), GFP_KERNEL));
    if (sz_private)
        ctl->pvt_info = kzalloc(sz_private, GFP_KERNEL);
    // One test covers the allocations above; an optional array counts as failed only if it was
    // requested.
    if (!ctl->instances || (nr_blocks && !ctl->blocks) || (nr_attrib && nr_blocks && !ctl->attribs) ||
        (sz_private && !ctl->pvt_info)) {
        edac_device_release(ctl);
        return nullptr;
    }
    ctl->dev_idx = device_index;
    ctl->nr_instances = nr_instances;
    ctl->log_ce = 1;
    ctl->log_ue = 1;
    ctl->dev_name = dev_name;
    // The record's own copy names the sysfs object and prefixes the instance names, while
    // ctl->dev_name keeps the caller's pointer, so that string must outlive the record.
    strscpy(ctl->name, dev_name, sizeof ctl->name);
    INIT_LIST_HEAD(&ctl->link);
    for (unsigned i = 0; i < nr_instances; i++) {
        edac_device_instance* inst = &ctl->instances[i];
        inst->ctl = ctl;
        inst->nr_blocks = nr_blocks;
        // Each instance gets its slice of the shared array: with three blocks per instance,
        // instance 1 starts at block 3.
        inst->blocks = nr_blocks ? &ctl->blocks[i * nr_blocks] : nullptr;
        snprintf(inst->name, sizeof inst->name, "%s%u", ctl->name, i);
        for (unsigned j = 0; j < nr_blocks; j++) {
            edac_device_block* blk = &inst->blocks[j];
            blk->instance = inst;
            // off_val shifts only the number in the name: with off_val 1, block 0 is named with a
            // 1, yet reports still address it as 0.
            snprintf(blk->name, sizeof blk->name, "%s%d", blk_name, int(j + off_val));
            // Without a template the block keeps nr_attribs at 0, so no driver files are made for
            // it even if nr_attrib was given.
            if (!nr_attrib || !attrib_spec)
                continue;
            blk->nr_attribs = int(nr_attrib);
            // With three blocks and two attributes, instance 1, block 2 starts at (1 * 3 + 2) * 2
            // = 10, the last pair of 12.
            blk->block_attributes = &ctl->attribs[(i * nr_blocks + j) * nr_attrib];
            for (unsigned a = 0; a < nr_attrib; a++)
                blk->block_attributes[a] = attrib_spec[a];
        }
    }
    ctl->op_state = OP_ALLOC;
    // After this succeeds the record must no longer be released directly: dropping the object's
    // last reference does that.
    if (edac_device_register_sysfs_main_kobj(ctl)) {
        edac_device_release(ctl);
        return nullptr;
    }
    return ctl;
}

void edac_device_free_ctl_info(edac_device_ctl_info* ctl) { edac_device_unregister_sysfs_main_kobj(ctl); }

// Returns 0, or 1 on failure, when the record is off the list but still the caller's to free. The
// driver sets dev, its names, edac_check and any sysfs_attributes beforehand, since they are used
// here.
int edac_device_add_device(edac_device_ctl_info* ctl)
{
    mutex_guard guard(&device_ctls_mutex);
    if (add_edac_dev_to_global_list(ctl))
        return 1;
    ctl->start_time = jiffies;
    if (edac_device_create_sysfs(ctl)) {
        printk(KERN_WARNING "EDAC DEVICE%d: failed to create sysfs device\n", ctl->dev_idx);
        list_del_rcu(&ctl->link);
        INIT_LIST_HEAD(&ctl->link);
        return 1;
    }
    if (ctl->edac_check) {
        ctl->op_state = OP_RUNNING_POLL;
        // A period already set, by the driver or through the poll_msec file, is kept; zero means
        // one second. The first check cannot run until this function has released the mutex.
        edac_device_workq_setup(ctl, ctl->poll_msec ? ctl->poll_msec : 1000);
    } else {
        ctl->op_state = OP_RUNNING_INTERRUPT;
    }
    printk(KERN_INFO "EDAC DEVICE%d: Giving out device to module %s controller %s: DEV %s (%s)\n", ctl->dev_idx,
           ctl->mod_name, ctl->ctl_name, ctl->dev_name, edac_op_state_to_string(ctl->op_state));
    return 0;
}

// Finds the record by its device and returns it still allocated, or null if none is listed; the
// caller then frees it.
edac_device_ctl_info* edac_device_del_device(device* dev)
{
    edac_device_ctl_info* ctl = nullptr;
    {
        mutex_guard guard(&device_ctls_mutex);
        for (list_head* item = edac_device_list.next; item != &edac_device_list; item = item->next) {
            edac_device_ctl_info* p = list_entry(item, edac_device_ctl_info, link);
            if (p->dev == dev) {
                ctl = p;
                break;
            }
        }
        if (!ctl)
            return nullptr;
        ctl->op_state = OP_OFFLINE;
        list_del_rcu(&ctl->link);
        // Readers may still stand on the unlinked entry and need its next pointer. Resetting the
        // link before they finish would trap them in a loop on this entry.
        synchronize_rcu();
        INIT_LIST_HEAD(&ctl->link);
    }
    // Only devices with a check callback had their work item set up. The stop comes after the
    // mutex is released, because the work function takes it too, and waiting for that function
    // while holding it would deadlock.
    if (ctl->edac_check)
        edac_stop_work(&ctl->work);
    edac_device_remove_sysfs(ctl);
    printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", ctl->dev_idx, ctl->mod_name, ctl->ctl_name,
           dev_name(ctl->dev));
    return ctl;
}

void edac_device_reset_delay_period(edac_device_ctl_info* ctl, unsigned msec)
{
    mutex_guard guard(&device_ctls_mutex);
    ctl->poll_msec = msec;
    ctl->delay = msecs_to_jiffies(msec);
    // Without running polling, the new period is only stored; adding the device picks it up later.
    if (ctl->op_state == OP_RUNNING_POLL)
        edac_mod_work(&ctl->work, poll_delay(ctl));
}

namespace {

// Counts a report on its block, instance and device, then logs it (and, for
// an uncorrected error, panics when asked).
void edac_device_handle_count(edac_device_ctl_info* ctl, unsigned count, int inst_nr, int block_nr,
                              const char* msg, bool corrected)
{
    if (!count)
        return;
    edac_device_instance* inst;
    edac_device_block* block;
    // The place is checked before any counter changes, so a report with a bad number leaves all
    // three totals untouched.
    if (!report_place(ctl, inst_nr, block_nr, &inst, &block))
        return;
    (corrected ? block->ce_count : block->ue_count) += count;
    (corrected ? inst->ce_count : inst->ue_count) += count;
    (corrected ? ctl->ce_count : ctl->ue_count) += count;
    if (corrected) {
        if (ctl->log_ce)
            printk(KERN_WARNING "EDAC DEVICE%d: CE: %s instance: %s block: %s count: %d '%s'\n", ctl->dev_idx,
                   ctl->ctl_name, inst->name, block->name, int(count), msg);
        return;
    }
    // The switches silence only the message: with log_ue at 0 the error is still counted and can
    // still panic.
    if (ctl->log_ue)
        printk(KERN_EMERG "EDAC DEVICE%d: UE: %s instance: %s block: %s count: %d '%s'\n", ctl->dev_idx,
               ctl->ctl_name, inst->name, block->name, int(count), msg);
    if (ctl->panic_on_ue)
        panic("EDAC %s: UE instance: %s block %s count: %d '%s'\n", ctl->ctl_name, inst->name, block->name,
              int(count), msg);
}

}  // namespace

void edac_device_handle_ce_count(edac_device_ctl_info* ctl, unsigned count, int inst_nr, int block_nr,
                                 const char* msg)
{
    edac_device_handle_count(ctl, count, inst_nr, block_nr, msg, true);
}

void edac_device_handle_ue_count(edac_device_ctl_info* ctl, unsigned count, int inst_nr, int block_nr,
                                 const char* msg)
{
    edac_device_handle_count(ctl, count, inst_nr, block_nr, msg, false);
}

}  // namespace orvek
