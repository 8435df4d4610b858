// Advanced Error Reporting, as far as a system without an error-reporting
// service has it: the capability found at set-up, stale status cleared
// where the system controls AER, the control registers saved and restored
// around resets, and per-device error counters shown in sysfs (nothing
// counts errors here, so they read 0).
#include "portdrv.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Works on the AER extended capability of one device at a time, through config space offsets
// relative to dev->aer_cap. pci_aer_init has to run first: it stores that offset, allocates the
// counters and the save buffer, and clears old status. An aer_cap of 0 then makes the clear
// functions return -EIO and save and restore do nothing. A null aer_stats hides the sysfs files,
// which is why the show functions read the counters without a check.
constexpr int PCI_ERR_UNCOR_STATUS = 0x04;
constexpr int PCI_ERR_UNCOR_MASK = 0x08;
constexpr int PCI_ERR_UNCOR_SEVER = 0x0c;
constexpr int PCI_ERR_COR_STATUS = 0x10;
constexpr int PCI_ERR_COR_MASK = 0x14;
constexpr int PCI_ERR_CAP = 0x18;
constexpr int PCI_ERR_ROOT_COMMAND = 0x2c;
constexpr int PCI_ERR_ROOT_STATUS = 0x30;

}  // namespace

bool pci_aer_available() { return false; }

// There is no error-reporting service to start.
int pcie_aer_init() { return -ENXIO; }

// "pci=noaer" has nothing to turn off.
void pci_no_aer() {}

// The same bridge flag or global override decides for all devices under a host bridge; the device
// itself adds only whether it has the capability.
bool pcie_aer_is_native(pci_dev* dev)
{
    pci_host_bridge* host = pci_find_host_bridge(dev->bus);
    if (!dev->aer_cap)
        return false;
    return pcie_ports_native || host->native_aer;
}

// Does not ask who controls AER; pci_aer_clear_status is the variant that does. The status bits
// are write-one-to-clear, so writing back the value read clears just the errors seen: with 0x41
// read, a bit 0x80 that arrives before the write stays pending.
int pci_aer_raw_clear_status(pci_dev* dev)
{
    int aer = dev->aer_cap;
    if (!aer)
        return -EIO;
    u32 status;
    int type = pci_pcie_type(dev);
    // Root Error Status is defined only for root ports and root complex event collectors.
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC) {
        pci_read_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, &status);
        pci_write_config_dword(dev, aer + PCI_ERR_ROOT_STATUS, status);
    }
    pci_read_config_dword(dev, aer + PCI_ERR_COR_STATUS, &status);
    pci_write_config_dword(dev, aer + PCI_ERR_COR_STATUS, status);
    pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, &status);
    pci_write_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, status);
    return 0;
}

int pci_aer_clear_status(pci_dev* dev)
{
    if (!pcie_aer_is_native(dev))
        return -EIO;
    return pci_aer_raw_clear_status(dev);
}

// A severity bit of 0 marks an uncorrectable error as non-fatal. With status 0x5000 and severity
// 0x1000, 0x4000 is written and the fatal bit 0x1000 stays set.
int pci_aer_clear_nonfatal_status(pci_dev* dev)
{
    if (!pcie_aer_is_native(dev))
        return -EIO;
    int aer = dev->aer_cap;
    u32 status, sev;
    pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, &status);
    pci_read_config_dword(dev, aer + PCI_ERR_UNCOR_SEVER, &sev);
    status &= ~sev;
    if (status)
        pci_write_config_dword(dev, aer + PCI_ERR_UNCOR_STATUS, status);
    return 0;
}

namespace {

// The registers saved, in order; Root Error Command only where the device
// has Root Control.
constexpr int aer_saved_regs[] = {PCI_ERR_UNCOR_MASK, PCI_ERR_UNCOR_SEVER, PCI_ERR_COR_MASK, PCI_ERR_CAP,
                                  PCI_ERR_ROOT_COMMAND};

// One walk serves both directions, so slot i of the buffer belongs to aer_saved_regs[i] in either.
// The null test on the buffer also covers a device for which pci_aer_init could not get one.
void pci_aer_save_restore(pci_dev* dev, bool save)
{
    int aer = dev->aer_cap;
    if (!aer)
        return;
    pci_cap_buffer* save_state = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_ERR);
    if (!save_state)
        return;
    // Must agree with the size reserved in pci_aer_init: 5 registers take 20 bytes, 4 take 16.
    // Root Error Command has to stay last in the list, since it is left out by stopping one entry
    // early.
    unsigned n = pcie_cap_has_rtctl(dev) ? 5 : 4;
    u32* cap = save_state->cap.data;
    for (unsigned i = 0; i < n; i++) {
        if (save)
            pci_read_config_dword(dev, aer + aer_saved_regs[i], &cap[i]);
        else
            pci_write_config_dword(dev, aer + aer_saved_regs[i], cap[i]);
    }
}

}  // namespace

void pci_save_aer_state(pci_dev* dev) { pci_aer_save_restore(dev, true); }
void pci_restore_aer_state(pci_dev* dev) { pci_aer_save_restore(dev, false); }

void pci_aer_init(pci_dev* dev)
{
    dev->aer_cap = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!dev->aer_cap)
        return;
    // A failed allocation is tolerated: the attributes stay hidden, while clearing, saving and
    // restoring still work.
    dev->aer_stats = static_cast<aer_stats*>(kzalloc(sizeof(aer_stats), GFP_KERNEL));
    // Four control registers, and Root Error Command where Root Control is.
    unsigned n = pcie_cap_has_rtctl(dev) ? 5 : 4;
    pci_add_ext_cap_save_buffer(dev, PCI_EXT_CAP_ID_ERR, sizeof(u32) * n);
    // Needs aer_cap set above. The result is ignored, as -EIO here only means that the firmware
    // keeps the registers.
    pci_aer_clear_status(dev);
}

// The null pointer keeps the attributes hidden if visibility is evaluated again, and a second call
// does nothing because kfree accepts null.
void pci_aer_exit(pci_dev* dev)
{
    kfree(dev->aer_stats);
    dev->aer_stats = nullptr;
}

// ---- Statistics attributes -------------------------------------------------------

namespace {

// Indexed by bit number in the status register, so entries must keep their positions. Null marks a
// bit without a name.
const char* const aer_correctable_error_string[16] = {
    "RxErr", nullptr, nullptr, nullptr, nullptr, nullptr, "BadTLP", "BadDLLP",
    "Rollover", nullptr, nullptr, nullptr, "Timeout", "NonFatalErr", "CorrIntErr", "HeaderOF",
};

// Used for both fatal and non-fatal counts, because severity does not change an error's bit
// number.
const char* const aer_uncorrectable_error_string[32] = {
    "Undefined", nullptr, nullptr, nullptr, "DLP", "SDES", nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, "TLP", "FCP", "CmpltTO", "CmpltAbrt",
    "UnxCmplt", "RxOF", "MalfTLP", "ECRC", "UnsupReq", "ACSViol", "UncorrIntErr", "BlockedTLP",
    "AtomicOpBlocked", "TLPBlockedErr", "PoisonTLPBlocked", "DMWrReqBlocked", "IDECheck", "MisIDETLP",
    "PCRC_CHECK", "TLPXlatBlocked",
};

// Named errors are printed even at 0, unnamed ones only when counted: counts[2] = 3 gives
// "dev_cor_errs_bit[2] 3" in the correctable file. The total is printed as stored, not summed
// here. n must not exceed the length of either array.
ssize_t show_error_counts(char* buf, const char* const* names, const u64* counts, unsigned n,
                          const char* unnamed, const char* total_name, u64 total)
{
    int len = 0;
    for (unsigned i = 0; i < n; i++) {
        if (names[i])
            len += sysfs_emit_at(buf, len, "%s %llu\n", names[i], static_cast<unsigned long long>(counts[i]));
        else if (counts[i])
            len += sysfs_emit_at(buf, len, "%s[%u] %llu\n", unnamed, i, static_cast<unsigned long long>(counts[i]));
    }
    len += sysfs_emit_at(buf, len, "TOTAL_%s %llu\n", total_name, static_cast<unsigned long long>(total));
    return len;
}

ssize_t aer_dev_correctable_show(device* dev, device_attribute*, char* buf)
{
    aer_stats* s = to_pci_dev(dev)->aer_stats;
    return show_error_counts(buf, aer_correctable_error_string, s->dev_cor_errs, 16, "dev_cor_errs_bit", "ERR_COR",
                             s->dev_total_cor_errs);
}

ssize_t aer_dev_fatal_show(device* dev, device_attribute*, char* buf)
{
    aer_stats* s = to_pci_dev(dev)->aer_stats;
    return show_error_counts(buf, aer_uncorrectable_error_string, s->dev_fatal_errs, 32, "dev_fatal_errs_bit",
                             "ERR_FATAL", s->dev_total_fatal_errs);
}

ssize_t aer_dev_nonfatal_show(device* dev, device_attribute*, char* buf)
{
    aer_stats* s = to_pci_dev(dev)->aer_stats;
    return show_error_counts(buf, aer_uncorrectable_error_string, s->dev_nonfatal_errs, 32,
                             "dev_nonfatal_errs_bit", "ERR_NONFATAL", s->dev_total_nonfatal_errs);
}

// Reads aer_stats unchecked, relying on aer_stats_attrs_are_visible to hide the file where there
// are no counters.
ssize_t aer_rootport_total_err_cor_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n",
                      static_cast<unsigned long long>(to_pci_dev(dev)->aer_stats->rootport_total_cor_errs));
}

ssize_t aer_rootport_total_err_fatal_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n",
                      static_cast<unsigned long long>(to_pci_dev(dev)->aer_stats->rootport_total_fatal_errs));
}

ssize_t aer_rootport_total_err_nonfatal_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n",
                      static_cast<unsigned long long>(to_pci_dev(dev)->aer_stats->rootport_total_nonfatal_errs));
}

device_attribute dev_attr_aer_dev_correctable = {{"aer_dev_correctable", 0444}, aer_dev_correctable_show, nullptr};
device_attribute dev_attr_aer_dev_fatal = {{"aer_dev_fatal", 0444}, aer_dev_fatal_show, nullptr};
device_attribute dev_attr_aer_dev_nonfatal = {{"aer_dev_nonfatal", 0444}, aer_dev_nonfatal_show, nullptr};
device_attribute dev_attr_aer_rootport_total_err_cor = {
    {"aer_rootport_total_err_cor", 0444}, aer_rootport_total_err_cor_show, nullptr};
device_attribute dev_attr_aer_rootport_total_err_fatal = {
    {"aer_rootport_total_err_fatal", 0444}, aer_rootport_total_err_fatal_show, nullptr};
device_attribute dev_attr_aer_rootport_total_err_nonfatal = {
    {"aer_rootport_total_err_nonfatal", 0444}, aer_rootport_total_err_nonfatal_show, nullptr};

attribute* aer_stats_attrs[] = {
    &dev_attr_aer_dev_correctable.attr,
    &dev_attr_aer_dev_fatal.attr,
    &dev_attr_aer_dev_nonfatal.attr,
    &dev_attr_aer_rootport_total_err_cor.attr,
    &dev_attr_aer_rootport_total_err_fatal.attr,
    &dev_attr_aer_rootport_total_err_nonfatal.attr,
    nullptr,
};

// A result of 0 hides the file. The root port totals are recognised by attribute address, so a new
// total has to be added to the comparison as well as to aer_stats_attrs, or it shows on every
// device with counters.
umode_t aer_stats_attrs_are_visible(kobject* kobj, attribute* a, int)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    if (!pdev->aer_stats)
        return 0;
    bool rootport_total = a == &dev_attr_aer_rootport_total_err_cor.attr ||
                          a == &dev_attr_aer_rootport_total_err_fatal.attr ||
                          a == &dev_attr_aer_rootport_total_err_nonfatal.attr;
    if (rootport_total && pci_pcie_type(pdev) != PCI_EXP_TYPE_ROOT_PORT && pci_pcie_type(pdev) != PCI_EXP_TYPE_RC_EC)
        return 0;
    return a->mode;
}

}  // namespace

// With no group name the files appear directly in the device's own directory.
const attribute_group aer_stats_attr_group = {nullptr, aer_stats_attrs_are_visible, nullptr, aer_stats_attrs,
                                              nullptr};

EXPORT_SYMBOL_GPL(pcie_aer_is_native);
EXPORT_SYMBOL(pci_aer_clear_nonfatal_status);

}  // namespace orvek
