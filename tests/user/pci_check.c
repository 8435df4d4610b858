/*
 * Run as /init on the reference board with PCI cards and bridges attached:
 * the PCI devices the kernel found, as /sys/bus/pci/devices lists them (one
 * "# pcidev NAME" line each, for the harness to compare with QEMU's own
 * view), and system call 200, pciconfig_iobase, in TAP.
 */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tap.h"

#define DEVICES "/sys/bus/pci/devices"
#define NR_PCICONFIG_IOBASE 200

static long iobase(long which, unsigned long bus)
{
    return syscall(NR_PCICONFIG_IOBASE, which, bus, 0UL);
}

int main(void)
{
    tap_plan(9);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);

    DIR *d = opendir(DEVICES);
    int n = 0;
    if (d) {
        struct dirent *e;
        while ((e = readdir(d))) {
            if (e->d_name[0] == '.')
                continue;
            tap_diag("pcidev %s", e->d_name);
            n++;
        }
        closedir(d);
    }
    tap_ok(n > 0, DEVICES " lists the devices found (%d)", n);

    /* The controller of bus 0: its first bus, the memory window's offset,
     * the I/O window's physical base, the mapped I/O space, the ISA memory. */
    tap_ok(iobase(0, 0) == 0, "which 0 (first bus) is 0");
    tap_ok(iobase(1, 0) == 0, "which 1 (memory offset) is 0");
    tap_ok((unsigned long)iobase(2, 0) == 0xe1000000UL, "which 2 (I/O physical base) is 0xe1000000");
    long io = iobase(3, 0);
    tap_diag("iobase %#lx", (unsigned long)io);
    tap_ok(io != 0 && (io & 0xfff) == 0, "which 3 (the I/O space's virtual base) is a mapped page");
    tap_ok(iobase(4, 0) == 0, "which 4 (ISA memory base) is 0");
    tap_ok(iobase(0, 4) == 0, "the last bus (4) belongs to the controller");
    errno = 0;
    tap_ok(iobase(5, 0) == -1 && errno == EOPNOTSUPP, "which 5 fails with EOPNOTSUPP");
    errno = 0;
    tap_ok(iobase(0, 5) == -1 && errno == ENODEV, "a bus past the last fails with ENODEV");
    return tap_done();
}
