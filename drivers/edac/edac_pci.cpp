// EDAC PCI sources: host bridges or buses whose parity and other errors are
// counted, the source list ordered by index, polling once a second while
// the parity scan is enabled, and the generic source that only scans.
#include <orvek/edac.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timer.h>

#include "edac_module.h"

namespace orvek {

// Keeps a list of PCI error sources and runs their checks. An owner allocates a source, fills in
// its device and names, then adds it: that lists it by index, makes its sysfs object and, if it
// has a check callback, starts delayed work that queues itself again about once a second. Removal
// unlists it and stops the work, after which the owner frees the record. One mutex covers the list
// and the poller's state test. Errors found by other means are counted through the two handle
// functions.
int edac_pci_log_pe = 1;
int edac_pci_log_npe = 1;

namespace {

DEFINE_MUTEX(edac_pci_ctls_mutex);
LIST_HEAD(edac_pci_list);
int pci_indexes;
int generic_indexes;

constexpr unsigned EDAC_PCI_POLL_MSEC = 1000;

void edac_pci_workq_function(work_struct* work_req)
{
    delayed_work* d_work = to_delayed_work(work_req);
    edac_pci_ctl_info* pci = container_of(d_work, edac_pci_ctl_info, work);
    // Removal sets OP_OFFLINE under this mutex, so a run that gets the lock afterwards returns
    // without queueing itself again.
    mutex_guard guard(&edac_pci_ctls_mutex);
    if (pci->op_state != OP_RUNNING_POLL)
        return;
    if (check_pci_errors && pci->edac_check)
        pci->edac_check(pci);
    // Queued again even while check_pci_errors is 0, so switching the scan on later takes effect
    // at the next run.
    edac_queue_work(&pci->work, round_jiffies_relative(msecs_to_jiffies(EDAC_PCI_POLL_MSEC)));
}

int add_edac_pci_to_global_list(edac_pci_ctl_info* pci)
{
    for (list_head* item = edac_pci_list.next; item != &edac_pci_list; item = item->next) {
        edac_pci_ctl_info* p = list_entry(item, edac_pci_ctl_info, link);
        if (p->dev == pci->dev) {
            printk(KERN_WARNING "EDAC PCI: %s (%s) %s %s already assigned %d\n", dev_name(p->dev), pci->dev_name,
                   p->mod_name, p->ctl_name, p->pci_idx);
            return 1;
        }
    }
    // The head as default puts the entry at the tail, which covers an empty list and a highest
    // index. With 0, 2, 5 listed, index 3 stops at 5 and goes in before it; index 2 meets its
    // equal and is refused.
    list_head* insert_before = &edac_pci_list;
    for (list_head* item = edac_pci_list.next; item != &edac_pci_list; item = item->next) {
        edac_pci_ctl_info* p = list_entry(item, edac_pci_ctl_info, link);
        if (p->pci_idx >= pci->pci_idx) {
            if (p->pci_idx == pci->pci_idx) {
                printk(KERN_WARNING "EDAC PCI: but in low-level driver: attempt to assign\n"
                                    "\tduplicate pci_idx %d in %s()\n",
                       p->pci_idx, "add_edac_pci_to_global_list");
                return 1;
            }
            insert_before = item;
            break;
        }
    }
    list_add_tail_rcu(&pci->link, insert_before);
    return 0;
}

}  // namespace

int edac_pci_alloc_index() { return pci_indexes++; }

edac_pci_ctl_info* edac_pci_alloc_ctl_info(unsigned sz_pvt, const char* edac_pci_name)
{
    // Zeroed memory matters: edac_pci_remove_sysfs can then tell that a kobj which was not
    // registered is absent from sysfs, and pvt_info stays null when sz_pvt is 0.
    auto* pci = static_cast<edac_pci_ctl_info*>(kzalloc(sizeof(edac_pci_ctl_info), GFP_KERNEL));
    if (!pci)
        return nullptr;
    if (sz_pvt) {
        pci->pvt_info = kzalloc(sz_pvt, GFP_KERNEL);
        if (!pci->pvt_info) {
            kfree(pci);
            return nullptr;
        }
    }
    pci->op_state = OP_ALLOC;
    INIT_LIST_HEAD(&pci->link);
    strscpy(pci->name, edac_pci_name ? edac_pci_name : "", sizeof pci->name);
    return pci;
}

void edac_pci_free_ctl_info(edac_pci_ctl_info* pci)
{
    edac_pci_remove_sysfs(pci);
    kfree(pci->pvt_info);
    kfree(pci);
}

// Returns 0 or 1, not an errno. The caller sets dev, the names and edac_check first, and still
// owns the record on failure.
int edac_pci_add_device(edac_pci_ctl_info* pci, int edac_idx)
{
    pci->pci_idx = edac_idx;
    pci->start_time = jiffies;
    mutex_guard guard(&edac_pci_ctls_mutex);
    if (add_edac_pci_to_global_list(pci))
        return 1;
    if (edac_pci_create_sysfs(pci)) {
        printk(KERN_WARNING "EDAC PCI%d: failed to create sysfs pci\n", pci->pci_idx);
        list_del_rcu(&pci->link);
        INIT_LIST_HEAD(&pci->link);
        return 1;
    }
    if (pci->edac_check) {
        // The state is set before the work is queued, since the poll function gives up on any
        // other state.
        pci->op_state = OP_RUNNING_POLL;
        INIT_DELAYED_WORK(&pci->work, edac_pci_workq_function);
        edac_queue_work(&pci->work, msecs_to_jiffies(EDAC_PCI_POLL_MSEC));
    } else {
        pci->op_state = OP_RUNNING_INTERRUPT;
    }
    printk(KERN_INFO "EDAC PCI%d: Giving out device to module %s controller %s: DEV %s (%s)\n", pci->pci_idx,
           pci->mod_name, pci->ctl_name, pci->dev_name, edac_op_state_to_string(pci->op_state));
    return 0;
}

edac_pci_ctl_info* edac_pci_del_device(device* dev)
{
    edac_pci_ctl_info* pci = nullptr;
    {
        mutex_guard guard(&edac_pci_ctls_mutex);
        for (list_head* item = edac_pci_list.next; item != &edac_pci_list; item = item->next) {
            edac_pci_ctl_info* p = list_entry(item, edac_pci_ctl_info, link);
            if (p->dev == dev) {
                pci = p;
                break;
            }
        }
        if (!pci)
            return nullptr;
        pci->op_state = OP_OFFLINE;
        list_del_rcu(&pci->link);
        // Waits out RCU readers still standing on this entry before its link is reset, as they
        // follow its next pointer.
        synchronize_rcu();
        INIT_LIST_HEAD(&pci->link);
    }
    // Done after the mutex is released: the poll function takes that mutex, so waiting for it with
    // the lock held would deadlock.
    if (pci->edac_check)
        edac_stop_work(&pci->work);
    printk(KERN_INFO "EDAC PCI: Removed device %d for %s %s: DEV %s\n", pci->pci_idx, pci->mod_name, pci->ctl_name,
           dev_name(pci->dev));
    return pci;
}

void edac_pci_generic_check(edac_pci_ctl_info*) { edac_pci_do_parity_check(); }

edac_pci_ctl_info* edac_pci_create_generic_ctl(device* dev, const char* mod_name)
{
    edac_pci_ctl_info* pci = edac_pci_alloc_ctl_info(0, "EDAC PCI controller");
    if (!pci)
        return nullptr;
    pci->dev = dev;
    dev_set_drvdata(dev, pci);
    pci->dev_name = dev_name(dev);
    pci->mod_name = mod_name;
    pci->ctl_name = "EDAC PCI controller";
    // Outside polling mode the callback stays null, so the add marks the source
    // OP_RUNNING_INTERRUPT and queues no work.
    if (edac_op_state == EDAC_OPSTATE_POLL)
        pci->edac_check = edac_pci_generic_check;
    if (edac_pci_add_device(pci, generic_indexes++)) {
        edac_pci_free_ctl_info(pci);
        return nullptr;
    }
    return pci;
}

void edac_pci_release_generic_ctl(edac_pci_ctl_info* pci)
{
    if (!pci)
        return;
    edac_pci_del_device(pci->dev);
    edac_pci_free_ctl_info(pci);
}

// The source's own counter and log line come first and do not depend on check_pci_errors; the scan
// that follows does nothing while that switch is 0.
void edac_pci_handle_pe(edac_pci_ctl_info* pci, const char* msg)
{
    atomic_inc(&pci->pe_count);
    if (edac_pci_log_pe)
        printk(KERN_WARNING "EDAC PCI%d: Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name, pci->pci_idx,
               msg);
    edac_pci_do_parity_check();
}

void edac_pci_handle_npe(edac_pci_ctl_info* pci, const char* msg)
{
    atomic_inc(&pci->npe_count);
    if (edac_pci_log_npe)
        printk(KERN_WARNING "EDAC PCI%d: Non-Parity Error ctl: %s %d: %s\n", pci->pci_idx, pci->ctl_name,
               pci->pci_idx, msg);
    edac_pci_do_parity_check();
}

}  // namespace orvek
