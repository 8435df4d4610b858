// The memory-controller core: controller records built from their layer
// description, the global controller list with its single owner, polling on
// the "edac-poller" queue, and error reports turned into counters, messages
// and, when asked, a panic.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/edac.h>
#include <orvek/ioport.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "edac_module.h"

namespace orvek {

int edac_op_state = EDAC_OPSTATE_INVAL;

namespace {

DEFINE_MUTEX(mem_ctls_mutex);
LIST_HEAD(mc_devices);
const char* edac_mc_owner;

void mci_release(device* dev) { edac_mc_release(container_of(dev, mem_ctl_info, dev)); }

void free_arrays(mem_ctl_info* mci)
{
    if (mci->csrows) {
        for (unsigned r = 0; r < mci->nr_csrows; r++) {
            csrow_info* row = mci->csrows[r];
            if (!row)
                continue;
            if (row->channels) {
                for (unsigned c = 0; c < mci->num_cschannel; c++)
                    kfree(row->channels[c]);
                kfree(row->channels);
            }
            kfree(row);
        }
        kfree(mci->csrows);
    }
    if (mci->dimms) {
        for (unsigned i = 0; i < mci->tot_dimms; i++)
            kfree(mci->dimms[i]);
        kfree(mci->dimms);
    }
}

bool alloc_rows(mem_ctl_info* mci)
{
    mci->csrows = static_cast<csrow_info**>(kcalloc(mci->nr_csrows, sizeof(csrow_info*), GFP_KERNEL));
    if (!mci->csrows)
        return false;
    for (unsigned r = 0; r < mci->nr_csrows; r++) {
        auto* row = static_cast<csrow_info*>(kzalloc(sizeof(csrow_info), GFP_KERNEL));
        if (!row)
            return false;
        mci->csrows[r] = row;
        row->csrow_idx = int(r);
        row->mci = mci;
        row->nr_channels = mci->num_cschannel;
        row->channels = static_cast<rank_info**>(kcalloc(mci->num_cschannel, sizeof(rank_info*), GFP_KERNEL));
        if (!row->channels)
            return false;
        for (unsigned c = 0; c < mci->num_cschannel; c++) {
            auto* chan = static_cast<rank_info*>(kzalloc(sizeof(rank_info), GFP_KERNEL));
            if (!chan)
                return false;
            chan->chan_idx = int(c);
            chan->csrow = row;
            row->channels[c] = chan;
        }
    }
    return true;
}

bool alloc_dimms(mem_ctl_info* mci)
{
    mci->dimms = static_cast<dimm_info**>(kcalloc(mci->tot_dimms, sizeof(dimm_info*), GFP_KERNEL));
    if (!mci->dimms)
        return false;
    unsigned pos[EDAC_MAX_LAYERS] = {};
    unsigned row = 0, chn = 0;
    for (unsigned idx = 0; idx < mci->tot_dimms; idx++) {
        auto* dimm = static_cast<dimm_info*>(kzalloc(sizeof(dimm_info), GFP_KERNEL));
        if (!dimm)
            return false;
        mci->dimms[idx] = dimm;
        dimm->mci = mci;
        dimm->idx = idx;
        // The label names the controller and each layer's position, cut to
        // what the label holds.
        size_t len = size_t(snprintf(dimm->label, sizeof dimm->label, "mc#%u", mci->mc_idx));
        for (unsigned l = 0; l < mci->n_layers && len < sizeof dimm->label - 1; l++) {
            len += size_t(snprintf(dimm->label + len, sizeof dimm->label - len, "%s#%u", edac_layer_name(mci->layers[l]),
                                   pos[l]));
            if (len > sizeof dimm->label - 1)
                len = sizeof dimm->label - 1;
        }
        for (unsigned l = 0; l < mci->n_layers; l++)
            dimm->location[l] = pos[l];
        rank_info* chan = mci->csrows[row]->channels[chn];
        chan->dimm = dimm;
        dimm->csrow = row;
        dimm->cschannel = chn;
        if (mci->layers[0].is_virt_csrow) {
            if (++chn == mci->num_cschannel) {
                chn = 0;
                row++;
            }
        } else {
            if (++row == mci->nr_csrows) {
                row = 0;
                chn++;
            }
        }
        for (int l = int(mci->n_layers) - 1; l >= 0; l--) {
            if (++pos[l] < mci->layers[l].size)
                break;
            pos[l] = 0;
        }
    }
    return true;
}

// The DIMM the three positions name, or none.
dimm_info* dimm_at(mem_ctl_info* mci, int top, int mid, int low)
{
    if (top < 0)
        return nullptr;
    if (mci->n_layers > 1 && mid < 0)
        return nullptr;
    if (mci->n_layers > 2 && low < 0)
        return nullptr;
    long index = top;
    if (mci->n_layers > 1)
        index = index * long(mci->layers[1].size) + mid;
    if (mci->n_layers > 2)
        index = index * long(mci->layers[2].size) + low;
    if (index < 0 || index >= long(mci->tot_dimms))
        return nullptr;
    dimm_info* dimm = mci->dimms[index];
    if (dimm->idx != unsigned(index)) {
        WARN_ONCE(true, "index out of bounds in DIMM array\n");
        return nullptr;
    }
    return dimm;
}

// Re-writes each word of the corrected range in place, so that the memory
// holds the corrected data and its check bits again.
void edac_mc_scrub_block(unsigned long page, unsigned long offset, u32 size)
{
    if (!pfn_valid(page) || !page_is_ram(page))
        return;
    auto* base = static_cast<u8*>(page_address(pfn_to_page(page)));
    if (offset >= PAGE_SIZE)
        return;
    if (size > PAGE_SIZE - offset)
        size = u32(PAGE_SIZE - offset);
    auto* words = reinterpret_cast<u32*>(base + (offset & ~3ul));
    for (u32 i = 0; i < size / 4; i++)
        fetch_add(&words[i], 0u);
}

void count_errors(mem_ctl_info* mci, edac_raw_error_desc* e, bool corrected)
{
    dimm_info* dimm = dimm_at(mci, e->top_layer, e->mid_layer, e->low_layer);
    if (corrected) {
        mci->ce_mc += e->error_count;
        if (dimm)
            dimm->ce_count += e->error_count;
        else
            mci->ce_noinfo_count += e->error_count;
    } else {
        mci->ue_mc += e->error_count;
        if (dimm)
            dimm->ue_count += e->error_count;
        else
            mci->ue_noinfo_count += e->error_count;
    }
}

void edac_mc_workq_function(work_struct* work_req)
{
    delayed_work* d_work = to_delayed_work(work_req);
    mem_ctl_info* mci = container_of(d_work, mem_ctl_info, work);
    mutex_guard guard(&mem_ctls_mutex);
    if (mci->op_state != OP_RUNNING_POLL)
        return;
    if (edac_op_state == EDAC_OPSTATE_POLL && mci->edac_check)
        mci->edac_check(mci);
    edac_queue_work(&mci->work, msecs_to_jiffies(edac_mc_get_poll_msec()));
}

// Inserts in mc_idx order; 0 or -EINVAL with the message of the clash.
int add_mc_to_global_list(mem_ctl_info* mci)
{
    list_head* insert_before = &mc_devices;
    for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
        mem_ctl_info* p = list_entry(item, mem_ctl_info, link);
        if (p->pdev == mci->pdev) {
            printk(KERN_WARNING "EDAC MC: %s (%s) %s %s already assigned %d\n", dev_name(p->pdev),
                   dev_name(&mci->dev), p->mod_name, p->ctl_name, p->mc_idx);
            return -EINVAL;
        }
    }
    for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
        mem_ctl_info* p = list_entry(item, mem_ctl_info, link);
        if (p->mc_idx >= mci->mc_idx) {
            if (p->mc_idx == mci->mc_idx) {
                printk(KERN_WARNING "EDAC MC: bug in low-level driver: attempt to assign\n"
                                    "    duplicate mc_idx %d in %s()\n",
                       p->mc_idx, "add_mc_to_global_list");
                return -EINVAL;
            }
            insert_before = item;
            break;
        }
    }
    list_add_tail_rcu(&mci->link, insert_before);
    return 0;
}

}  // namespace

const char* edac_op_state_to_string(int opstate)
{
    switch (opstate) {
    case OP_ALLOC: return "ALLOC";
    case OP_RUNNING_POLL: return "POLLED";
    case OP_RUNNING_INTERRUPT: return "INTERRUPT";
    case OP_RUNNING_POLL_INTR: return "POLL-INTR";
    case OP_OFFLINE: return "OFFLINE";
    default: return "UNKNOWN";
    }
}

void edac_mc_release(mem_ctl_info* mci)
{
    free_arrays(mci);
    kfree(mci->layers);
    kfree(mci->pvt_info);
    kfree(mci);
}

mem_ctl_info* edac_mc_alloc(unsigned mc_num, unsigned n_layers, const edac_mc_layer* layers, unsigned sz_pvt)
{
    if (n_layers == 0 || n_layers > EDAC_MAX_LAYERS) {
        WARN_ONCE(true, "EDAC MC: number of layers %u is out of range\n", n_layers);
        return nullptr;
    }
    unsigned tot_dimms = 1, nr_csrows = 1, num_cschannel = 1;
    bool csbased = false;
    for (unsigned i = 0; i < n_layers; i++) {
        tot_dimms *= layers[i].size;
        if (layers[i].is_virt_csrow)
            nr_csrows *= layers[i].size;
        else
            num_cschannel *= layers[i].size;
        if (layers[i].type == EDAC_MC_LAYER_CHIP_SELECT)
            csbased = true;
    }
    if (tot_dimms == 0)
        return nullptr;
    auto* mci = static_cast<mem_ctl_info*>(kzalloc(sizeof(mem_ctl_info), GFP_KERNEL));
    if (!mci)
        return nullptr;
    mci->layers = static_cast<edac_mc_layer*>(kcalloc(n_layers, sizeof(edac_mc_layer), GFP_KERNEL));
    mci->pvt_info = sz_pvt ? kzalloc(sz_pvt, GFP_KERNEL) : nullptr;
    device_initialize(&mci->dev);
    mci->dev.release = mci_release;
    dev_set_name(&mci->dev, "mc%u", mc_num);
    if (!mci->layers || (sz_pvt && !mci->pvt_info)) {
        put_device(&mci->dev);
        return nullptr;
    }
    memcpy(mci->layers, layers, n_layers * sizeof(edac_mc_layer));
    mci->mc_idx = mc_num;
    mci->n_layers = n_layers;
    mci->tot_dimms = tot_dimms;
    mci->nr_csrows = nr_csrows;
    mci->num_cschannel = num_cschannel;
    mci->csbased = csbased;
    mci->op_state = OP_ALLOC;
    INIT_LIST_HEAD(&mci->link);
    if (!alloc_rows(mci) || !alloc_dimms(mci)) {
        put_device(&mci->dev);
        return nullptr;
    }
    return mci;
}

void edac_mc_free(mem_ctl_info* mci) { put_device(&mci->dev); }

mem_ctl_info* edac_mc_find(int idx)
{
    mutex_guard guard(&mem_ctls_mutex);
    for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
        mem_ctl_info* mci = list_entry(item, mem_ctl_info, link);
        if (int(mci->mc_idx) == idx)
            return mci;
    }
    return nullptr;
}

mem_ctl_info* find_mci_by_dev(device* dev)
{
    mutex_guard guard(&mem_ctls_mutex);
    for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
        mem_ctl_info* mci = list_entry(item, mem_ctl_info, link);
        if (mci->pdev == dev)
            return mci;
    }
    return nullptr;
}

bool edac_has_mcs()
{
    mutex_guard guard(&mem_ctls_mutex);
    return !list_empty(&mc_devices);
}

const char* edac_get_owner() { return edac_mc_owner; }

int edac_mc_add_mc_with_groups(mem_ctl_info* mci, const attribute_group** groups)
{
    mutex_guard guard(&mem_ctls_mutex);
    if (edac_mc_owner && edac_mc_owner != mci->mod_name)
        return -EPERM;
    int ret = add_mc_to_global_list(mci);
    if (ret)
        return ret;
    mci->start_time = jiffies;
    mci->bus = edac_get_sysfs_subsys();
    if (edac_create_sysfs_mci_device(mci, groups)) {
        printk(KERN_WARNING "EDAC MC%d: failed to create sysfs device\n", mci->mc_idx);
        list_del_rcu(&mci->link);
        return -EINVAL;
    }
    if (mci->edac_check) {
        mci->op_state = OP_RUNNING_POLL;
        INIT_DELAYED_WORK(&mci->work, edac_mc_workq_function);
        edac_queue_work(&mci->work, msecs_to_jiffies(edac_mc_get_poll_msec()));
    } else {
        mci->op_state = OP_RUNNING_INTERRUPT;
    }
    printk(KERN_INFO "EDAC MC%d: Giving out device to module %s controller %s: DEV %s (%s)\n", mci->mc_idx,
           mci->mod_name, mci->ctl_name, mci->dev_name, edac_op_state_to_string(mci->op_state));
    edac_mc_owner = mci->mod_name;
    return 0;
}

mem_ctl_info* edac_mc_del_mc(device* dev)
{
    mem_ctl_info* mci = nullptr;
    {
        mutex_guard guard(&mem_ctls_mutex);
        for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
            mem_ctl_info* p = list_entry(item, mem_ctl_info, link);
            if (p->pdev == dev) {
                mci = p;
                break;
            }
        }
        if (!mci)
            return nullptr;
        mci->op_state = OP_OFFLINE;
        list_del_rcu(&mci->link);
        synchronize_rcu();
        INIT_LIST_HEAD(&mci->link);
        if (list_empty(&mc_devices))
            edac_mc_owner = nullptr;
    }
    if (mci->edac_check)
        edac_stop_work(&mci->work);
    edac_remove_sysfs_mci_device(mci);
    printk(KERN_INFO "EDAC MC: Removed device %d for %s %s: DEV %s\n", mci->mc_idx, mci->mod_name, mci->ctl_name,
           dev_name(mci->pdev));
    return mci;
}

void edac_mc_reset_delay_period(unsigned long value)
{
    mutex_guard guard(&mem_ctls_mutex);
    for (list_head* item = mc_devices.next; item != &mc_devices; item = item->next) {
        mem_ctl_info* mci = list_entry(item, mem_ctl_info, link);
        if (mci->op_state == OP_RUNNING_POLL)
            edac_mod_work(&mci->work, value);
    }
}

int edac_mc_find_csrow_by_page(mem_ctl_info* mci, unsigned long page)
{
    for (unsigned i = 0; i < mci->nr_csrows; i++) {
        csrow_info* csrow = mci->csrows[i];
        unsigned long n = 0;
        for (unsigned j = 0; j < csrow->nr_channels; j++)
            n += csrow->channels[j]->dimm->nr_pages;
        if (!n)
            continue;
        if (csrow->first_page <= page && page <= csrow->last_page &&
            (page & csrow->page_mask) == (csrow->first_page & csrow->page_mask))
            return int(i);
    }
    printk(KERN_ERR "EDAC MC%d: could not look up page error address %lx\n", mci->mc_idx, page);
    return -1;
}

void edac_raw_mc_handle_error(edac_raw_error_desc* e)
{
    mem_ctl_info* mci = container_of(e, mem_ctl_info, error_desc);
    if (!e->grain) {
        WARN_ONCE(true, "EDAC MC%d: error reported with a grain of 0\n", mci->mc_idx);
        e->grain = 1;
    }
    const char* blank = *e->msg ? " " : "";
    const char* dash = *e->other_detail ? " - " : "";
    if (e->type == HW_EVENT_ERR_CORRECTED) {
        if (edac_mc_get_log_ce())
            printk(KERN_WARNING "EDAC MC%d: %d CE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld syndrome:0x%lx%s%s)\n",
                   mci->mc_idx, e->error_count, e->msg, blank, e->label, e->location, e->page_frame_number,
                   e->offset_in_page, e->grain, e->syndrome, dash, e->other_detail);
        count_errors(mci, e, true);
        if (mci->scrub_mode == SCRUB_SW_SRC) {
            unsigned long page = mci->ctl_page_to_phys ? mci->ctl_page_to_phys(mci, e->page_frame_number)
                                                       : e->page_frame_number;
            edac_mc_scrub_block(page, e->offset_in_page, u32(e->grain));
        }
        return;
    }
    if (edac_mc_get_log_ue())
        printk(KERN_WARNING "EDAC MC%d: %d UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n", mci->mc_idx,
               e->error_count, e->msg, blank, e->label, e->location, e->page_frame_number, e->offset_in_page,
               e->grain, dash, e->other_detail);
    count_errors(mci, e, false);
    if (edac_mc_get_panic_on_ue())
        panic("UE %s%son %s (%s page:0x%lx offset:0x%lx grain:%ld%s%s)\n", e->msg, blank, e->label, e->location,
              e->page_frame_number, e->offset_in_page, e->grain, dash, e->other_detail);
}

void edac_mc_handle_error(hw_event_mc_err_type type, mem_ctl_info* mci, u16 error_count,
                          unsigned long page_frame_number, unsigned long offset_in_page, unsigned long syndrome,
                          int top_layer, int mid_layer, int low_layer, const char* msg, const char* other_detail)
{
    edac_raw_error_desc* e = &mci->error_desc;
    memset(e, 0, sizeof *e);
    e->type = type;
    e->error_count = error_count;
    e->top_layer = top_layer;
    e->mid_layer = mid_layer;
    e->low_layer = low_layer;
    e->page_frame_number = page_frame_number;
    e->offset_in_page = offset_in_page;
    e->syndrome = syndrome;
    e->msg = msg ? msg : "";
    e->other_detail = other_detail ? other_detail : "";

    const int given[EDAC_MAX_LAYERS] = {top_layer, mid_layer, low_layer};
    int pos[EDAC_MAX_LAYERS] = {top_layer, mid_layer, low_layer};
    bool any_memory = true;
    for (unsigned i = 0; i < mci->n_layers; i++) {
        if (pos[i] >= int(mci->layers[i].size)) {
            printk(KERN_ERR "EDAC MC%d: INTERNAL ERROR: %s value is out of range (%d >= %d)\n", mci->mc_idx,
                   edac_layer_name(mci->layers[i]), pos[i], int(mci->layers[i].size));
            pos[i] = -1;
        }
        if (pos[i] >= 0)
            any_memory = false;
    }

    int row = -1, chan = -1;
    unsigned n_labels = 0;
    size_t label_len = 0;
    for (unsigned i = 0; i < mci->tot_dimms; i++) {
        dimm_info* dimm = mci->dimms[i];
        bool match = true;
        for (unsigned l = 0; l < mci->n_layers; l++)
            if (given[l] >= 0 && unsigned(given[l]) != dimm->location[l])
                match = false;
        if (!match)
            continue;
        if (long(dimm->grain) > e->grain)
            e->grain = long(dimm->grain);
        if (!dimm->nr_pages)
            continue;
        n_labels++;
        if (n_labels > EDAC_MAX_LABELS) {
            e->label[0] = 0;
        } else {
            int n = snprintf(e->label + label_len, sizeof e->label - label_len, "%s%s", label_len ? " or " : "",
                             dimm->label);
            label_len += size_t(n);
            if (label_len >= sizeof e->label)
                label_len = sizeof e->label - 1;
        }
        if (row == -1)
            row = int(dimm->csrow);
        else if (row >= 0 && row != int(dimm->csrow))
            row = -2;
        if (chan == -1)
            chan = int(dimm->cschannel);
        else if (chan >= 0 && chan != int(dimm->cschannel))
            chan = -2;
    }

    if (any_memory)
        strscpy(e->label, "any memory", sizeof e->label);
    else if (!e->label[0])
        strscpy(e->label, "unknown memory", sizeof e->label);

    if (row >= 0) {
        csrow_info* csrow = mci->csrows[row];
        if (type == HW_EVENT_ERR_CORRECTED) {
            csrow->ce_count += error_count;
            if (chan >= 0)
                csrow->channels[chan]->ce_count += error_count;
        } else {
            csrow->ue_count += error_count;
        }
    }

    size_t loc = 0;
    for (unsigned i = 0; i < mci->n_layers; i++) {
        if (pos[i] < 0)
            continue;
        int n = snprintf(e->location + loc, sizeof e->location - loc, "%s%s:%d", loc ? " " : "",
                         edac_layer_name(mci->layers[i]), pos[i]);
        loc += size_t(n);
        if (loc >= sizeof e->location)
            loc = sizeof e->location - 1;
    }
    edac_raw_mc_handle_error(e);
}

}  // namespace orvek
