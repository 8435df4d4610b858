// The memory controllers' sysfs tree: the "mc" root device, one "mc%d"
// device per controller with its counters and reset, and under it a device
// per populated DIMM ("dimm%d" or, for chip-select controllers, "rank%d")
// and per populated legacy row ("csrow%d").
#include <orvek/bug.h>
#include <orvek/edac.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "edac_module.h"

namespace orvek {

const char* const edac_mem_types[] = {
    "Empty", "Reserved", "Unknown", "FPM", "EDO", "BEDO", "Unbuffered-SDR", "Registered-SDR",
    "Unbuffered-DDR", "Registered-DDR", "RMBS", "Unbuffered-DDR2", "FullyBuffered-DDR2", "Registered-DDR2",
    "XDR", "Unbuffered-DDR3", "Registered-DDR3", "Load-Reduced-DDR3-RAM", "Low-Power-DDR3-RAM",
    "Unbuffered-DDR4", "Registered-DDR4", "Load-Reduced-DDR4-RAM", "Low-Power-DDR4-RAM", "Unbuffered-DDR5",
    "Registered-DDR5", "Load-Reduced-DDR5-RAM", "Non-volatile-RAM", "Wide-IO-2", "High-bandwidth-memory-Gen2",
};

namespace {

const char* const dev_types[] = {"Unknown", "x1", "x2", "x4", "x8", "x16", "x32", "x64"};
const char* const edac_caps[] = {"Unknown", "None", "Reserved", "PARITY", "EC",
                                 "SECDED", "S2ECD2ED", "S4ECD4ED", "S8ECD8ED", "S16ECD16ED"};
constexpr unsigned MAX_CHANNELS = 16;

const char* text_of(const char* const* table, size_t n, int v) { return unsigned(v) < n ? table[v] : "Unknown"; }
#define TEXT_OF(table, v) text_of(table, sizeof(table) / sizeof(table[0]), (v))

device* mci_pdev;

void noop_release(device*) {}
void mc_root_release(device* dev) { kfree(dev); }

mem_ctl_info* to_mci(device* dev) { return container_of(dev, mem_ctl_info, dev); }
dimm_info* to_dimm(device* dev) { return container_of(dev, dimm_info, dev); }
csrow_info* to_csrow(device* dev) { return container_of(dev, csrow_info, dev); }

u32 csrow_pages(const csrow_info* csrow)
{
    u32 n = 0;
    for (u32 c = 0; c < csrow->nr_channels; c++)
        n += csrow->channels[c]->dimm->nr_pages;
    return n;
}

// A new label: 1 to 31 characters, a final newline or NUL not counted.
ssize_t store_label(char* label, const char* data, size_t count)
{
    size_t copy = count;
    if (copy && (data[copy - 1] == '\n' || data[copy - 1] == '\0'))
        copy--;
    if (copy == 0 || copy >= EDAC_DIMM_LABEL_LEN)
        return -EINVAL;
    memcpy(label, data, copy);
    label[copy] = 0;
    return ssize_t(count);
}

ssize_t show_label(const char* label, char* data)
{
    if (!label[0])
        return 0;
    return sysfs_emit(data, "%s\n", label);
}

ssize_t show_location(const mem_ctl_info* mci, const unsigned* location, char* data)
{
    ssize_t n = 0;
    for (unsigned i = 0; i < mci->n_layers; i++)
        n += sysfs_emit_at(data, int(n), "%s %d ", edac_layer_name(mci->layers[i]), int(location[i]));
    n += sysfs_emit_at(data, int(n), "\n");
    return n;
}

// ---- controller ----

ssize_t reset_counters_store(device* dev, device_attribute*, const char*, size_t count)
{
    mem_ctl_info* mci = to_mci(dev);
    mci->ue_mc = mci->ce_mc = 0;
    mci->ue_noinfo_count = mci->ce_noinfo_count = 0;
    for (unsigned r = 0; r < mci->nr_csrows; r++) {
        csrow_info* ri = mci->csrows[r];
        ri->ue_count = ri->ce_count = 0;
        for (unsigned c = 0; c < ri->nr_channels; c++)
            ri->channels[c]->ce_count = 0;
    }
    for (unsigned i = 0; i < mci->tot_dimms; i++)
        mci->dimms[i]->ce_count = mci->dimms[i]->ue_count = 0;
    mci->start_time = jiffies;
    return ssize_t(count);
}

ssize_t mc_name_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", to_mci(dev)->ctl_name);
}

ssize_t mc_size_show(device* dev, device_attribute*, char* data)
{
    mem_ctl_info* mci = to_mci(dev);
    u32 total = 0;
    for (unsigned r = 0; r < mci->nr_csrows; r++)
        total += csrow_pages(mci->csrows[r]);
    return sysfs_emit(data, "%u\n", total >> 8);
}

ssize_t seconds_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%ld\n", long(jiffies - to_mci(dev)->start_time) / long(HZ));
}

ssize_t ue_noinfo_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_mci(dev)->ue_noinfo_count);
}
ssize_t ce_noinfo_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_mci(dev)->ce_noinfo_count);
}
ssize_t mc_ue_show(device* dev, device_attribute*, char* data) { return sysfs_emit(data, "%u\n", to_mci(dev)->ue_mc); }
ssize_t mc_ce_show(device* dev, device_attribute*, char* data) { return sysfs_emit(data, "%u\n", to_mci(dev)->ce_mc); }

ssize_t max_location_show(device* dev, device_attribute*, char* data)
{
    mem_ctl_info* mci = to_mci(dev);
    ssize_t n = 0;
    for (unsigned i = 0; i < mci->n_layers; i++)
        n += sysfs_emit_at(data, int(n), "%s %d ", edac_layer_name(mci->layers[i]), int(mci->layers[i].size) - 1);
    n += sysfs_emit_at(data, int(n), "\n");
    return n;
}

ssize_t scrub_rate_show(device* dev, device_attribute*, char* data)
{
    mem_ctl_info* mci = to_mci(dev);
    int bw = mci->get_sdram_scrub_rate(mci);
    if (bw < 0) {
        printk(KERN_DEBUG "EDAC MC: Error reading scrub rate\n");
        return bw;
    }
    return sysfs_emit(data, "%d\n", bw);
}

ssize_t scrub_rate_store(device* dev, device_attribute*, const char* data, size_t count)
{
    mem_ctl_info* mci = to_mci(dev);
    unsigned long bw;
    if (kstrtoul(data, 10, &bw) < 0)
        return -EINVAL;
    if (mci->set_sdram_scrub_rate(mci, u32(bw)) < 0) {
        printk(KERN_WARNING "EDAC MC: Error setting scrub rate to: %lu\n", bw);
        return -EINVAL;
    }
    return ssize_t(count);
}

device_attribute dev_attr_reset_counters = {{"reset_counters", 0200}, nullptr, reset_counters_store};
device_attribute dev_attr_mc_name = {{"mc_name", 0444}, mc_name_show, nullptr};
device_attribute dev_attr_size_mb = {{"size_mb", 0444}, mc_size_show, nullptr};
device_attribute dev_attr_seconds_since_reset = {{"seconds_since_reset", 0444}, seconds_show, nullptr};
device_attribute dev_attr_ue_noinfo_count = {{"ue_noinfo_count", 0444}, ue_noinfo_show, nullptr};
device_attribute dev_attr_ce_noinfo_count = {{"ce_noinfo_count", 0444}, ce_noinfo_show, nullptr};
device_attribute dev_attr_ue_count = {{"ue_count", 0444}, mc_ue_show, nullptr};
device_attribute dev_attr_ce_count = {{"ce_count", 0444}, mc_ce_show, nullptr};
device_attribute dev_attr_max_location = {{"max_location", 0444}, max_location_show, nullptr};
device_attribute dev_attr_sdram_scrub_rate = {{"sdram_scrub_rate", 0644}, scrub_rate_show, scrub_rate_store};

attribute* mci_attrs[] = {
    &dev_attr_reset_counters.attr, &dev_attr_mc_name.attr,        &dev_attr_size_mb.attr,
    &dev_attr_seconds_since_reset.attr, &dev_attr_ue_noinfo_count.attr, &dev_attr_ce_noinfo_count.attr,
    &dev_attr_ue_count.attr,       &dev_attr_ce_count.attr,       &dev_attr_max_location.attr,
    &dev_attr_sdram_scrub_rate.attr, nullptr,
};

umode_t mci_attr_is_visible(kobject* kobj, attribute* attr, int)
{
    mem_ctl_info* mci = to_mci(kobj_to_dev(kobj));
    if (attr != &dev_attr_sdram_scrub_rate.attr)
        return attr->mode;
    umode_t mode = 0;
    if (mci->get_sdram_scrub_rate)
        mode |= 0444;
    if (mci->set_sdram_scrub_rate)
        mode |= 0200;
    return mode;
}

const attribute_group mci_attr_grp = {.is_visible = mci_attr_is_visible, .attrs = mci_attrs};
const attribute_group* mci_attr_groups[] = {&mci_attr_grp, nullptr};
const device_type mci_attr_type = {.name = "mci", .groups = mci_attr_groups};

// ---- DIMMs ----

ssize_t dimmdev_label_show(device* dev, device_attribute*, char* data) { return show_label(to_dimm(dev)->label, data); }
ssize_t dimmdev_label_store(device* dev, device_attribute*, const char* data, size_t count)
{
    return store_label(to_dimm(dev)->label, data, count);
}
ssize_t dimmdev_location_show(device* dev, device_attribute*, char* data)
{
    dimm_info* dimm = to_dimm(dev);
    return show_location(dimm->mci, dimm->location, data);
}
ssize_t dimmdev_size_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_dimm(dev)->nr_pages >> 8);
}
ssize_t dimmdev_mem_type_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(edac_mem_types, to_dimm(dev)->mtype));
}
ssize_t dimmdev_dev_type_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(dev_types, to_dimm(dev)->dtype));
}
ssize_t dimmdev_edac_mode_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(edac_caps, to_dimm(dev)->edac_mode));
}
ssize_t dimmdev_ce_count_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_dimm(dev)->ce_count);
}
ssize_t dimmdev_ue_count_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_dimm(dev)->ue_count);
}

device_attribute dev_attr_dimm_label = {{"dimm_label", 0644}, dimmdev_label_show, dimmdev_label_store};
device_attribute dev_attr_dimm_location = {{"dimm_location", 0444}, dimmdev_location_show, nullptr};
device_attribute dev_attr_dimm_size = {{"size", 0444}, dimmdev_size_show, nullptr};
device_attribute dev_attr_dimm_mem_type = {{"dimm_mem_type", 0444}, dimmdev_mem_type_show, nullptr};
device_attribute dev_attr_dimm_dev_type = {{"dimm_dev_type", 0444}, dimmdev_dev_type_show, nullptr};
device_attribute dev_attr_dimm_edac_mode = {{"dimm_edac_mode", 0444}, dimmdev_edac_mode_show, nullptr};
device_attribute dev_attr_dimm_ce_count = {{"dimm_ce_count", 0444}, dimmdev_ce_count_show, nullptr};
device_attribute dev_attr_dimm_ue_count = {{"dimm_ue_count", 0444}, dimmdev_ue_count_show, nullptr};

attribute* dimm_attrs[] = {
    &dev_attr_dimm_label.attr,    &dev_attr_dimm_location.attr,  &dev_attr_dimm_size.attr,
    &dev_attr_dimm_mem_type.attr, &dev_attr_dimm_dev_type.attr,  &dev_attr_dimm_edac_mode.attr,
    &dev_attr_dimm_ce_count.attr, &dev_attr_dimm_ue_count.attr,  nullptr,
};
const attribute_group dimm_attr_grp = {.attrs = dimm_attrs};
const attribute_group* dimm_attr_groups[] = {&dimm_attr_grp, nullptr};
const device_type dimm_attr_type = {.name = "dimm", .groups = dimm_attr_groups, .release = noop_release};

// ---- legacy rows ----

ssize_t csrow_dev_type_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(dev_types, to_csrow(dev)->channels[0]->dimm->dtype));
}
ssize_t csrow_mem_type_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(edac_mem_types, to_csrow(dev)->channels[0]->dimm->mtype));
}
ssize_t csrow_edac_mode_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%s\n", TEXT_OF(edac_caps, to_csrow(dev)->channels[0]->dimm->edac_mode));
}
ssize_t csrow_size_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", csrow_pages(to_csrow(dev)) >> 8);
}
ssize_t csrow_ue_count_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_csrow(dev)->ue_count);
}
ssize_t csrow_ce_count_show(device* dev, device_attribute*, char* data)
{
    return sysfs_emit(data, "%u\n", to_csrow(dev)->ce_count);
}

device_attribute dev_attr_csrow_dev_type = {{"dev_type", 0444}, csrow_dev_type_show, nullptr};
device_attribute dev_attr_csrow_mem_type = {{"mem_type", 0444}, csrow_mem_type_show, nullptr};
device_attribute dev_attr_csrow_edac_mode = {{"edac_mode", 0444}, csrow_edac_mode_show, nullptr};
device_attribute dev_attr_csrow_size_mb = {{"size_mb", 0444}, csrow_size_show, nullptr};
device_attribute dev_attr_csrow_ue_count = {{"ue_count", 0444}, csrow_ue_count_show, nullptr};
device_attribute dev_attr_csrow_ce_count = {{"ce_count", 0444}, csrow_ce_count_show, nullptr};

attribute* csrow_attrs[] = {
    &dev_attr_csrow_dev_type.attr, &dev_attr_csrow_mem_type.attr, &dev_attr_csrow_edac_mode.attr,
    &dev_attr_csrow_size_mb.attr,  &dev_attr_csrow_ue_count.attr, &dev_attr_csrow_ce_count.attr, nullptr,
};
const attribute_group csrow_attr_grp = {.attrs = csrow_attrs};

// A per-channel file of a row: its channel number rides with it.
struct dev_ch_attribute {
    device_attribute attr;
    unsigned channel;
};

unsigned channel_of(device_attribute* attr) { return container_of(attr, dev_ch_attribute, attr)->channel; }

ssize_t channel_dimm_label_show(device* dev, device_attribute* attr, char* data)
{
    csrow_info* csrow = to_csrow(dev);
    unsigned chan = channel_of(attr);
    if (chan >= csrow->nr_channels)
        return 0;
    return show_label(csrow->channels[chan]->dimm->label, data);
}
ssize_t channel_dimm_label_store(device* dev, device_attribute* attr, const char* data, size_t count)
{
    csrow_info* csrow = to_csrow(dev);
    unsigned chan = channel_of(attr);
    if (chan >= csrow->nr_channels)
        return 0;
    return store_label(csrow->channels[chan]->dimm->label, data, count);
}
ssize_t channel_ce_count_show(device* dev, device_attribute* attr, char* data)
{
    csrow_info* csrow = to_csrow(dev);
    unsigned chan = channel_of(attr);
    if (chan >= csrow->nr_channels)
        return 0;
    return sysfs_emit(data, "%u\n", csrow->channels[chan]->ce_count);
}

#define CH_LABEL(n) {{{"ch" #n "_dimm_label", 0644}, channel_dimm_label_show, channel_dimm_label_store}, n}
#define CH_COUNT(n) {{{"ch" #n "_ce_count", 0444}, channel_ce_count_show, nullptr}, n}

dev_ch_attribute channel_labels[MAX_CHANNELS] = {
    CH_LABEL(0), CH_LABEL(1), CH_LABEL(2),  CH_LABEL(3),  CH_LABEL(4),  CH_LABEL(5),  CH_LABEL(6),  CH_LABEL(7),
    CH_LABEL(8), CH_LABEL(9), CH_LABEL(10), CH_LABEL(11), CH_LABEL(12), CH_LABEL(13), CH_LABEL(14), CH_LABEL(15),
};
dev_ch_attribute channel_counts[MAX_CHANNELS] = {
    CH_COUNT(0), CH_COUNT(1), CH_COUNT(2),  CH_COUNT(3),  CH_COUNT(4),  CH_COUNT(5),  CH_COUNT(6),  CH_COUNT(7),
    CH_COUNT(8), CH_COUNT(9), CH_COUNT(10), CH_COUNT(11), CH_COUNT(12), CH_COUNT(13), CH_COUNT(14), CH_COUNT(15),
};

attribute* label_attrs[MAX_CHANNELS + 1] = {
    &channel_labels[0].attr.attr,  &channel_labels[1].attr.attr,  &channel_labels[2].attr.attr,
    &channel_labels[3].attr.attr,  &channel_labels[4].attr.attr,  &channel_labels[5].attr.attr,
    &channel_labels[6].attr.attr,  &channel_labels[7].attr.attr,  &channel_labels[8].attr.attr,
    &channel_labels[9].attr.attr,  &channel_labels[10].attr.attr, &channel_labels[11].attr.attr,
    &channel_labels[12].attr.attr, &channel_labels[13].attr.attr, &channel_labels[14].attr.attr,
    &channel_labels[15].attr.attr, nullptr,
};
attribute* count_attrs[MAX_CHANNELS + 1] = {
    &channel_counts[0].attr.attr,  &channel_counts[1].attr.attr,  &channel_counts[2].attr.attr,
    &channel_counts[3].attr.attr,  &channel_counts[4].attr.attr,  &channel_counts[5].attr.attr,
    &channel_counts[6].attr.attr,  &channel_counts[7].attr.attr,  &channel_counts[8].attr.attr,
    &channel_counts[9].attr.attr,  &channel_counts[10].attr.attr, &channel_counts[11].attr.attr,
    &channel_counts[12].attr.attr, &channel_counts[13].attr.attr, &channel_counts[14].attr.attr,
    &channel_counts[15].attr.attr, nullptr,
};

umode_t csrow_channel_visible(kobject* kobj, attribute* attr, int idx)
{
    csrow_info* csrow = to_csrow(kobj_to_dev(kobj));
    if (idx >= int(MAX_CHANNELS)) {
        WARN_ONCE(true, "idx: %d\n", idx);
        return 0;
    }
    if (unsigned(idx) >= csrow->nr_channels)
        return 0;
    if (!csrow->channels[idx]->dimm->nr_pages)
        return 0;
    return attr->mode;
}

const attribute_group label_grp = {.is_visible = csrow_channel_visible, .attrs = label_attrs};
const attribute_group count_grp = {.is_visible = csrow_channel_visible, .attrs = count_attrs};
const attribute_group* csrow_attr_groups[] = {&csrow_attr_grp, &label_grp, &count_grp, nullptr};
const device_type csrow_attr_type = {.name = "csrow", .groups = csrow_attr_groups, .release = noop_release};

int create_dimm_object(mem_ctl_info* mci, dimm_info* dimm)
{
    dimm->dev.type = &dimm_attr_type;
    device_initialize(&dimm->dev);
    dimm->dev.parent = &mci->dev;
    dimm->dev.bus = mci->bus;
    dev_set_name(&dimm->dev, "%s%u", mci->csbased ? "rank" : "dimm", dimm->idx);
    dev_set_drvdata(&dimm->dev, dimm);
    int err = device_add(&dimm->dev);
    if (err)
        put_device(&dimm->dev);
    return err;
}

int create_csrow_object(mem_ctl_info* mci, csrow_info* csrow, int index)
{
    csrow->dev.type = &csrow_attr_type;
    device_initialize(&csrow->dev);
    csrow->dev.parent = &mci->dev;
    csrow->dev.bus = mci->bus;
    dev_set_name(&csrow->dev, "csrow%d", index);
    dev_set_drvdata(&csrow->dev, csrow);
    int err = device_add(&csrow->dev);
    if (err)
        put_device(&csrow->dev);
    return err;
}

void remove_rows(mem_ctl_info* mci, unsigned upto)
{
    for (unsigned r = upto; r-- > 0;)
        if (device_is_registered(&mci->csrows[r]->dev))
            device_unregister(&mci->csrows[r]->dev);
}

void remove_dimms(mem_ctl_info* mci, unsigned upto)
{
    for (unsigned i = upto; i-- > 0;)
        if (device_is_registered(&mci->dimms[i]->dev))
            device_unregister(&mci->dimms[i]->dev);
}

}  // namespace

int edac_create_sysfs_mci_device(mem_ctl_info* mci, const attribute_group** groups)
{
    mci->dev.type = &mci_attr_type;
    mci->dev.groups = groups;
    mci->dev.parent = mci_pdev;
    mci->dev.bus = mci->bus;
    int err = device_add(&mci->dev);
    if (err)
        return err;
    unsigned i = 0;
    for (; i < mci->tot_dimms; i++) {
        if (!mci->dimms[i]->nr_pages)
            continue;
        err = create_dimm_object(mci, mci->dimms[i]);
        if (err)
            goto fail_dimms;
    }
    unsigned r;
    for (r = 0; r < mci->nr_csrows; r++) {
        if (!csrow_pages(mci->csrows[r]))
            continue;
        err = create_csrow_object(mci, mci->csrows[r], int(r));
        if (err)
            goto fail_rows;
    }
    return 0;
fail_rows:
    remove_rows(mci, r);
fail_dimms:
    remove_dimms(mci, i);
    device_del(&mci->dev);
    return err;
}

void edac_remove_sysfs_mci_device(mem_ctl_info* mci)
{
    if (!device_is_registered(&mci->dev))
        return;
    remove_dimms(mci, mci->tot_dimms);
    remove_rows(mci, mci->nr_csrows);
    device_del(&mci->dev);
}

int edac_mc_sysfs_init()
{
    mci_pdev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!mci_pdev)
        return -ENOMEM;
    mci_pdev->bus = edac_get_sysfs_subsys();
    mci_pdev->release = mc_root_release;
    device_initialize(mci_pdev);
    dev_set_name(mci_pdev, "mc");
    int err = device_add(mci_pdev);
    if (err) {
        put_device(mci_pdev);
        mci_pdev = nullptr;
    }
    return err;
}

void edac_mc_sysfs_exit()
{
    device_unregister(mci_pdev);
    mci_pdev = nullptr;
}

}  // namespace orvek
