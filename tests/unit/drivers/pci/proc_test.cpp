// /proc/bus/pci on the model: the "devices" listing, the names of the bus
// directories and device files, and a device file read, written and asked
// the PCI ioctls through the user page.
#include <cstring>
#include <sstream>

#include "user_bus.h"

#include "proc/internal.h"
#include "support/as_caller.h"
#include "support/proc_net.h"

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/ioport.h>
#include <orvek/panic.h>
#include <orvek/mm_types.h>
#include <orvek/net_namespace.h>
#include <orvek/page_layout.h>
#include <orvek/proc_fs.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;
using test_support::as_caller;

namespace {

// A null directory gives null back, so lookups can be chained: if "bus" is absent, the search for
// "pci" inside it also yields null instead of dereferencing a missing entry. The length handed
// over excludes the terminator.
proc_dir_entry* find(proc_dir_entry* dir, const char* name)
{
    return dir ? pde_subdir_find(dir, name, unsigned(std::strlen(name))) : nullptr;
}

proc_dir_entry* proc_bus_pci() { return find(find(&proc_root, "bus"), "pci"); }

// One open of a device file as the VFS makes it: the entry's data in the
// inode, the opener's credentials, the open and release callbacks.
struct dev_file {
    proc_dir_entry* de;
    inode ino = {};
    file f = {};
    int opened;
    // The entry must not be null, since its data pointer is copied here. The opener goes into
    // f_cred separately from the caller's current credentials, which lets a test open as one user
    // while running as another.
    explicit dev_file(proc_dir_entry* entry, const cred* opener = current_cred()) : de(entry)
    {
        ino.i_private = de->data;
        f.f_inode = &ino;
        f.f_cred = opener;
        opened = de->proc_ops->proc_open(&ino, &f);
    }
    ~dev_file()
    {
        if (!opened)
            de->proc_ops->proc_release(&ino, &f);
    }
    ssize_t read(unsigned long ubuf, size_t n, loff_t* pos)
    {
        return de->proc_ops->proc_read(&f, reinterpret_cast<char __user*>(ubuf), n, pos);
    }
    ssize_t write(unsigned long ubuf, size_t n, loff_t* pos)
    {
        return de->proc_ops->proc_write(&f, reinterpret_cast<const char __user*>(ubuf), n, pos);
    }
    long ioctl(unsigned cmd, unsigned long arg) { return de->proc_ops->proc_ioctl(&f, cmd, arg); }
    int mmap(unsigned long pgoff, unsigned long pages)
    {
        // Fields other than the address range and the offset stay zero. Callers pass a physical
        // page number as the offset, which is the BAR's start shifted by PAGE_SHIFT.
        vm_area_struct vma = {};
        vma.vm_start = 0x20000000;
        vma.vm_end = vma.vm_start + pages * PAGE_SIZE;
        vma.vm_pgoff = pgoff;
        return de->proc_ops->proc_mmap(&f, &vma);
    }
};

class PciProc : public user_bus_test {
protected:
    host_pci_function* nic = nullptr;
    void SetUp() override
    {
        user_bus_test::SetUp();
        // An ASSERT that fails in the base SetUp just returns from that function, so the failure
        // has to be looked up before the model is used.
        if (HasFatalFailure())
            return;
        nic = t.function(t.root, PCI_DEVFN(3, 1), 0x8086, 0x100e, 0x02000003);
        host_pci_set_bar(nic, 0, 128 * KB, 0);
        host_pci_set_bar(nic, 1, 64, PCI_BASE_ADDRESS_SPACE_IO);
        // Opens all eight bits of the interrupt line in the model, which the write test needs to
        // see its byte arrive.
        nic->wmask[PCI_INTERRUPT_LINE] = 0xff;
        // Function 0 has to exist with the multi-function bit 0x80 in its header type, or the scan
        // would not look for function 1 in this slot.
        t.function(t.root, PCI_DEVFN(3, 0), 0x8086, 0x100f, 0x02000000, 0x80);  // multi-function
        rescan();
    }
};

TEST_F(PciProc, AFunctionsFileIsNamedBySlotAndFunctionInItsBusDirectory)
{
    proc_dir_entry* b0 = find(proc_bus_pci(), "00");
    ASSERT_NE(nullptr, b0);
    proc_dir_entry* e = find(b0, "03.1");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(dev(0, PCI_DEVFN(3, 1)), e->data);
    EXPECT_EQ(256, e->size);
    EXPECT_EQ(S_IFREG | 0644, e->mode);
    EXPECT_NE(nullptr, find(b0, "03.0"));
    EXPECT_EQ(nullptr, find(proc_bus_pci(), "0000:00")) << "no domain in the names here";
    // Removed with the device.
    pci_stop_and_remove_bus_device_locked(dev(0, PCI_DEVFN(3, 1)));
    EXPECT_EQ(nullptr, find(b0, "03.1"));
}

TEST_F(PciProc, TheDevicesListingHasALinePerFunction)
{
    std::string text = testsupport::read_proc_entry(find(proc_bus_pci(), "devices"), &init_net);
    pci_dev* d = dev(0, PCI_DEVFN(3, 1));
    char want[512];
    // "0019" is bus 00 followed by devfn 3 * 8 + 1 = 0x19. The rest is built from the device
    // record, because the irq and the addresses are settled during the scan.
    int n = std::snprintf(want, sizeof want, "0019\t8086100e\t%x", d->irq);
    for (int i = 0; i < 7; i++)
        n += std::snprintf(want + n, sizeof want - size_t(n), "\t%16llx",
                           (unsigned long long)(d->resource[i].start | (d->resource[i].flags & 0xf)));
    const unsigned long long sizes[7] = {128 * KB, 64, 0, 0, 0, 0, 0};
    for (unsigned long long s : sizes)
        n += std::snprintf(want + n, sizeof want - size_t(n), "\t%16llx", s);
    std::snprintf(want + n, sizeof want - size_t(n), "\t\n");
    EXPECT_NE(std::string::npos, text.find(want)) << text;
    EXPECT_NE(std::string::npos, text.find("0018\t8086100f\t")) << text;
    // The I/O BAR's start carries its flag bit.
    EXPECT_EQ(1u, d->resource[1].flags & 0xf);
    // Read a line at a time, the walk goes on where it stopped.
    EXPECT_EQ(text, testsupport::read_proc_entry(find(proc_bus_pci(), "devices"), &init_net, 200));
}

TEST_F(PciProc, ADeviceFileReadsTheHeaderToAnyoneAndAllOfItToRoot)
{
    proc_dir_entry* e = find(find(proc_bus_pci(), "00"), "03.1");
    ASSERT_NE(nullptr, e);
    std::string space(256, '\0');
    for (unsigned i = 0; i < 256; i++)
        space[i] = char(host_pci_get(nic, i, 1));
    as_caller nobody(kuid_t(65534), kgid_t(65534), 0);
    struct {
        const cred* opener;
        loff_t pos;
        size_t count;
        ssize_t got;
    } cases[] = {
        {nullptr, 0, 256, 256}, {nullptr, 1, 3, 3}, {nullptr, 250, 64, 6}, {nullptr, 256, 4, 0},
        {nobody.c, 0, 256, 64}, {nobody.c, 60, 64, 4}, {nobody.c, 64, 1, 0},
    };
    for (const auto& c : cases) {
        // The caller is the same in all cases; what differs is the opener stored in the file, so
        // the 64-byte limit follows f_cred. At 60 with 64 asked, the limited opener gets 64 - 60 =
        // 4 bytes; the other one at 250 gets 256 - 250 = 6.
        dev_file df(e, c.opener ? c.opener : nobody.old);
        ASSERT_EQ(0, df.opened);
        // Filler for the check on the byte after the copied ones: it must still be 0x55, also when
        // nothing is read.
        put(BASE, std::string(PAGE_SIZE, '\x55'));
        loff_t pos = c.pos;
        ASSERT_EQ(c.got, df.read(BASE, c.count, &pos)) << c.pos << "+" << c.count;
        EXPECT_EQ(c.pos + c.got, pos);
        EXPECT_EQ(space.substr(size_t(c.pos), size_t(c.got)), get(BASE, size_t(c.got)));
        EXPECT_EQ('\x55', get(BASE + size_t(c.got), 1)[0]);
    }
    dev_file df(e, nobody.old);
    loff_t pos = 0;
    EXPECT_EQ(-EINVAL, df.read(0xc0000000, 4, &pos)) << "not a user range";
}

TEST_F(PciProc, ADeviceFileWritesAndStopsAtTheEnd)
{
    proc_dir_entry* e = find(find(proc_bus_pci(), "00"), "03.1");
    dev_file df(e);
    put(BASE, "\x5a");
    loff_t pos = PCI_INTERRUPT_LINE;
    EXPECT_EQ(1, df.write(BASE, 1, &pos));
    EXPECT_EQ(PCI_INTERRUPT_LINE + 1, pos);
    EXPECT_EQ(0x5au, host_pci_get(nic, PCI_INTERRUPT_LINE, 1));
    pos = 256;
    EXPECT_EQ(0, df.write(BASE, 4, &pos));
    // A buffer running into the missing page.
    pos = 0x40;
    // Two of the four bytes lie in the mapped page and two beyond it. The position must not move
    // when the copy fails.
    EXPECT_EQ(-EFAULT, df.write(END - 2, 4, &pos));
    EXPECT_EQ(0x40, pos);
}

TEST_F(PciProc, AWriteToKernelExclusiveConfigWarnsOnceAndTaints)
{
    pci_dev* d = dev(0, PCI_DEVFN(3, 1));
    // Clears the markers of once-only messages, so the warning can appear even if an earlier test
    // in this process has used it up.
    std::memset(__start_data_once, 0, size_t(__stop_data_once - __start_data_once));
    int strict = strict_iomem_checks;
    strict_iomem_checks = 1;
    // The exclusive range is 0x40 to 0x47, so the four-byte writes at 0x44 fall inside it.
    ASSERT_NE(nullptr, __request_region(&d->driver_exclusive_resource, 0x40, 8, "test driver",
                                        int(IORESOURCE_EXCLUSIVE)));
    dev_file df(find(find(proc_bus_pci(), "00"), "03.1"));
    put(BASE, std::string(4, '\0'));
    const std::string warning = "Unexpected write to kernel-exclusive config offset 44";
    {
        console_capture log;
        loff_t pos = 0x44;
        EXPECT_EQ(4, df.write(BASE, 4, &pos));
        pos = 0x44;
        EXPECT_EQ(4, df.write(BASE, 4, &pos));
        size_t at = log_text.find(warning);
        EXPECT_NE(std::string::npos, at) << log_text;
        // Equal first and last positions mean a single occurrence. Both writes still report 4
        // bytes: the claim warns without refusing.
        EXPECT_EQ(at, log_text.rfind(warning)) << "warned twice: " << log_text;
    }
    EXPECT_TRUE(test_taint(TAINT_USER));
    __release_region(&d->driver_exclusive_resource, 0x40, 8);
    strict_iomem_checks = strict;
}

TEST_F(PciProc, TheIoctlsChooseWhatAMappingMaps)
{
    proc_dir_entry* e = find(find(proc_bus_pci(), "00"), "03.1");
    pci_dev* d = dev(0, PCI_DEVFN(3, 1));
    unsigned long mem_page = static_cast<unsigned long>(d->resource[0].start >> PAGE_SHIFT);
    dev_file df(e);
    EXPECT_EQ(0, df.ioctl(0x50434900, 0)) << "domain 0";
    EXPECT_EQ(-EINVAL, df.ioctl(0x50434904, 0));
    EXPECT_EQ(-EINVAL, df.ioctl(0x12345678, 0));
    {
        // Root's uid with an empty capability set: the mapping is refused for the missing
        // capability, before the kind of BAR matters.
        as_caller plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(-EPERM, df.mmap(mem_page, 1));
    }
    // Mapping I/O BARs by default: the memory BAR's pages are not among them.
    EXPECT_EQ(-ENODEV, df.mmap(mem_page, 1));
    EXPECT_EQ(0, df.ioctl(0x50434902, 0));
    // BAR 0 is 128 KB, which is 32 pages of 4 KB, so mem_page + 32 is the first page behind it.
    EXPECT_EQ(-ENODEV, df.mmap(mem_page + 32, 1)) << "past the BAR";
    // Write-combining on a BAR that is not prefetchable.
    EXPECT_EQ(0, df.ioctl(0x50434903, 5));
    // The page lies inside the BAR, so this error differs from the -ENODEV above: it is the
    // write-combining request that is refused.
    EXPECT_EQ(-EINVAL, df.mmap(mem_page, 1));
}

}  // namespace
