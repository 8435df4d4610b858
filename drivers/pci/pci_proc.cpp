// /proc/bus/pci: the "devices" listing, one line per function, and one file
// per function ("<bus>/<slot>.<function>") that reads and writes its
// configuration space, maps its BARs and answers the PCI ioctls.
#include "pci.h"

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/mm_types.h>
#include <orvek/mutex.h>
#include <orvek/page_layout.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

// Both are set once by pci_proc_init, under pci_proc_mutex. The same mutex covers the making and
// removing of bus directories and device files, so two functions on one bus can't both find its
// directory missing.
proc_dir_entry* proc_bus_pci_dir;
bool proc_initialized;
DEFINE_MUTEX(pci_proc_mutex);

// The ioctls of a device file: "PCI" in the upper three bytes.
constexpr unsigned PCIIOC_BASE = 0x50434900;
constexpr unsigned PCIIOC_CONTROLLER = PCIIOC_BASE | 0x00;
constexpr unsigned PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 0x01;
constexpr unsigned PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 0x02;
constexpr unsigned PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 0x03;

// What one open of a device file maps: I/O (0) or memory (1) BARs, and
// whether memory mappings are write-combining.
struct pci_proc_file_state {
    // Holds pci_mmap_io or pci_mmap_mem. It belongs to one open, so the ioctls of one opener don't
    // change what another maps.
    int map_kind;
    bool write_combine;
};

// The device is the data pointer that pci_proc_attach_device gave to proc_create_data.
pci_dev* file_pdev(file* f) { return static_cast<pci_dev*>(pde_data(file_inode(f))); }

loff_t proc_bus_pci_lseek(file* f, loff_t off, int whence)
{
    return fixed_size_llseek(f, off, whence, file_pdev(f)->cfg_size);
}

ssize_t proc_bus_pci_read(file* f, char __user* buf, size_t nbytes, loff_t* ppos)
{
    pci_dev* dev = file_pdev(f);
    loff_t pos = *ppos;
    unsigned int size;
    // The capability is checked against the file, not the reading task. Without it only the first
    // 64 bytes can be read, or 128 for a CardBus bridge.
    if (file_ns_capable(f, &init_user_ns, CAP_SYS_ADMIN))
        size = unsigned(dev->cfg_size);
    else
        size = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128u : 64u;
    if (pos < 0 || u64(pos) >= size)
        return 0;
    // Clamping to size first keeps the sum below from wrapping for a huge nbytes. With size 256,
    // pos 250 and nbytes 16, the sum is 266, so 6 bytes are read.
    if (nbytes >= size)
        nbytes = size;
    if (u64(pos) + nbytes > size)
        nbytes = size_t(size - u64(pos));
    if (!access_ok(buf, nbytes))
        return -EINVAL;
    auto* data = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    pci_user_config_read(dev, data, pos, nbytes);
    unsigned long left = copy_to_user(buf, data, nbytes);
    kfree(data);
    // Even a partly failed copy returns -EFAULT and leaves the file position where it was.
    if (left)
        return -EFAULT;
    *ppos = pos + loff_t(nbytes);
    return ssize_t(nbytes);
}

ssize_t proc_bus_pci_write(file* f, const char __user* buf, size_t nbytes, loff_t* ppos)
{
    pci_dev* dev = file_pdev(f);
    loff_t pos = *ppos;
    // One flag serves all devices, so the warning is printed once; the taint is added on each such
    // write, and the write still goes ahead.
    ORVEK_DATA_ONCE static bool warned;
    if (pci_config_write_is_exclusive(dev, pos, nbytes)) {
        if (!warned) {
            warned = true;
            pci_warn(dev, "%s: Unexpected write to kernel-exclusive config offset %x", current->comm, unsigned(pos));
        }
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    unsigned int size = unsigned(dev->cfg_size);
    if (pos < 0 || u64(pos) >= size)
        return 0;
    if (nbytes >= size)
        nbytes = size;
    if (u64(pos) + nbytes > size)
        nbytes = size_t(size - u64(pos));
    if (!access_ok(buf, nbytes))
        return -EINVAL;
    auto* data = static_cast<u8*>(kmalloc(nbytes ? nbytes : 1, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    if (copy_from_user(data, buf, nbytes)) {
        kfree(data);
        return -EFAULT;
    }
    pci_user_config_write(dev, data, pos, nbytes);
    kfree(data);
    *ppos = pos + loff_t(nbytes);
    // Sets the file's visible size from cfg_size again, as attaching did.
    proc_set_size(dev->procent, dev->cfg_size);
    return ssize_t(nbytes);
}

long proc_bus_pci_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    pci_dev* dev = file_pdev(f);
    auto* fpriv = static_cast<pci_proc_file_state*>(f->private_data);
    switch (cmd) {
    case PCIIOC_CONTROLLER:
        return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_IO:
        fpriv->map_kind = pci_mmap_io;
        return 0;
    case PCIIOC_MMAP_IS_MEM:
        fpriv->map_kind = pci_mmap_mem;
        return 0;
    // Any non-zero argument turns write combining on; the choice takes effect at the next mmap,
    // not on mappings already made.
    case PCIIOC_WRITE_COMBINE:
        fpriv->write_combine = arg != 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int proc_bus_pci_mmap(file* f, vm_area_struct* vma)
{
    pci_dev* dev = file_pdev(f);
    auto* fpriv = static_cast<pci_proc_file_state*>(f->private_data);
    // Unlike the check in the read path, this one is made on the task calling mmap.
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    unsigned long kind = fpriv->map_kind == pci_mmap_io ? IORESOURCE_IO : IORESOURCE_MEM;
    int i;
    // The caller names no BAR: the first standard BAR of the chosen kind that the requested range
    // fits is taken. If none does, i ends at PCI_STD_NUM_BARS and the call fails with -ENODEV.
    for (i = 0; i < PCI_STD_NUM_BARS; i++)
        if ((pci_resource_flags(dev, i) & kind) && pci_mmap_fits(dev, i, vma, PCI_MMAP_PROCFS))
            break;
    if (i >= PCI_STD_NUM_BARS)
        return -ENODEV;
    // Write combining is refused for a BAR that isn't prefetchable, rather than quietly dropped.
    if (fpriv->map_kind == pci_mmap_mem && fpriv->write_combine) {
        if (!(pci_resource_flags(dev, i) & IORESOURCE_PREFETCH))
            return -EINVAL;
    }
    if ((pci_resource_flags(dev, i) & IORESOURCE_MEM) && iomem_is_exclusive(pci_resource_start(dev, i)))
        return -EINVAL;
    resource_size_t start, end;
    // With 4 KiB pages, a BAR that user space sees at 0xfe000000 starts at page 0xfe000, so an
    // offset of page 0xfe001 becomes page 1 of the BAR.
    pci_resource_to_user(dev, i, &dev->resource[i], &start, &end);
    // The offset was the BAR's page as user space sees it: make it count
    // from the BAR's start.
    vma->vm_pgoff -= static_cast<unsigned long>(start >> PAGE_SHIFT);
    return pci_mmap_resource_range(dev, i, vma, pci_mmap_state(fpriv->map_kind), fpriv->write_combine);
}

int proc_bus_pci_open(inode*, file* f)
{
    auto* fpriv = static_cast<pci_proc_file_state*>(kmalloc(sizeof(pci_proc_file_state), GFP_KERNEL));
    if (!fpriv)
        return -ENOMEM;
    // A new open maps I/O BARs, so a caller that wants memory must issue PCIIOC_MMAP_IS_MEM before
    // mmap.
    fpriv->map_kind = pci_mmap_io;
    fpriv->write_combine = false;
    f->private_data = fpriv;
    // Mappings made through this file are tracked in the shared I/O-memory address space instead
    // of the inode's own.
    f->f_mapping = iomem_get_mapping();
    return 0;
}

int proc_bus_pci_release(inode*, file* f)
{
    kfree(f->private_data);
    f->private_data = nullptr;
    return 0;
}

const proc_ops proc_bus_pci_ops = {
    .proc_flags = 0,
    .proc_open = proc_bus_pci_open,
    .proc_read = proc_bus_pci_read,
    .proc_write = proc_bus_pci_write,
    .proc_lseek = proc_bus_pci_lseek,
    .proc_release = proc_bus_pci_release,
    .proc_ioctl = proc_bus_pci_ioctl,
    .proc_mmap = proc_bus_pci_mmap,
};

// ---- The "devices" listing ----

void* pci_seq_start(seq_file*, loff_t* pos)
{
    pci_dev* dev = nullptr;
    loff_t n = *pos;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns, so just the result stays referenced. For *pos of 2, n is 2, 1, then 0, and the
    // third device is returned; past the end the result is null.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (!n--)
            break;
    return dev;
}

void* pci_seq_next(seq_file*, void* v, loff_t* pos)
{
    (*pos)++;
    // This hands over the reference on v, so v must not be used afterwards.
    return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev*>(v));
}

void pci_seq_stop(seq_file*, void* v)
{
    // Drops the reference on the device where the walk stopped; at the end of the list there is
    // none left to drop.
    if (v)
        pci_dev_put(static_cast<pci_dev*>(v));
}

int show_device(seq_file* m, void* v)
{
    auto* dev = static_cast<pci_dev*>(v);
    pci_driver* drv = pci_dev_driver(dev);
    // Bus 0, slot 31, function 3 has devfn 31 * 8 + 3 = 0xfb, so its line starts with "00fb".
    seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
    // Kept across both loops because the line lists all the addresses before the sizes.
    resource_size_t start[PCI_ROM_RESOURCE + 1], end[PCI_ROM_RESOURCE + 1];
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        pci_resource_to_user(dev, i, &dev->resource[i], &start[i], &end[i]);
        // The low four flag bits are merged into the address, so a start of 0xfe000000 with low
        // flag bits 8 prints as fe000008.
        seq_printf(m, "\t%16llx", (unsigned long long)(start[i] | (dev->resource[i].flags & 0xf)));
    }
    // Ends are inclusive, hence the + 1: 0xfe000000 to 0xfe000fff gives 1000. A resource whose
    // start isn't below its end prints 0.
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
        seq_printf(m, "\t%16llx", dev->resource[i].start < dev->resource[i].end
                                      ? (unsigned long long)(end[i] - start[i] + 1)
                                      : 0ull);
    seq_putc(m, '\t');
    if (drv)
        seq_puts(m, drv->name);
    seq_putc(m, '\n');
    return 0;
}

const seq_operations proc_bus_pci_devices_op = {pci_seq_start, pci_seq_stop, pci_seq_next, show_device};

}  // namespace

int pci_proc_attach_device(pci_dev* dev)
{
    // Attaching a device that already has its file succeeds without doing anything, which lets
    // pci_proc_init walk over all devices.
    if (dev->procent)
        return 0;
    if (!proc_initialized)
        return -EACCES;
    pci_bus* bus = dev->bus;
    char name[16];
    mutex_guard guard(&pci_proc_mutex);
    if (!bus->procdir) {
        // Bus 2 becomes "0001:02" in domain 1 if pci_proc_domain asks for the domain, else plain
        // "02".
        if (pci_proc_domain(bus))
            snprintf(name, sizeof name, "%04x:%02x", unsigned(pci_domain_nr(bus)), unsigned(bus->number));
        else
            snprintf(name, sizeof name, "%02x", unsigned(bus->number));
        bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }
    snprintf(name, sizeof name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    // The file keeps a bare pointer to dev and no reference is taken here, so
    // pci_proc_detach_device must run before dev is freed.
    proc_dir_entry* e = proc_create_data(name, S_IFREG | 0644, bus->procdir, &proc_bus_pci_ops, dev);
    if (!e)
        return -ENOMEM;
    proc_set_size(e, dev->cfg_size);
    // Set only on success, so a failed attach can be tried again; a bus directory made on the way
    // stays for that.
    dev->procent = e;
    return 0;
}

int pci_proc_detach_device(pci_dev* dev)
{
    mutex_guard guard(&pci_proc_mutex);
    proc_remove(dev->procent);
    dev->procent = nullptr;
    return 0;
}

int pci_proc_detach_bus(pci_bus* bus)
{
    mutex_guard guard(&pci_proc_mutex);
    // Removing the directory takes along whatever is still in it but clears no procent, so the
    // functions on the bus must be detached first.
    proc_remove(bus->procdir);
    bus->procdir = nullptr;
    return 0;
}

namespace {

int pci_proc_init()
{
    {
        // This scope must end before the walk below, because pci_proc_attach_device takes the same
        // mutex and would deadlock.
        mutex_guard guard(&pci_proc_mutex);
        proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
        proc_create_seq("devices", 0, proc_bus_pci_dir, &proc_bus_pci_devices_op);
        proc_initialized = true;
    }

    // Keeps devices from being added or removed by a rescan during the walk, which picks up those
    // that were refused with -EACCES before proc_initialized was set.
    pci_lock_rescan_remove();
    pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        pci_proc_attach_device(dev);
    pci_unlock_rescan_remove();
    return 0;
}
device_initcall(pci_proc_init);

}  // namespace

}  // namespace orvek
