/*
 * The EDAC tree from a program run as /init: the "mc" root, the PCI error
 * source that the Freescale PCI driver registered for QEMU's host bridge
 * with its zero counts and "device" link, the "pci" switches (a write not
 * starting with a digit is ignored, a number is stored), and no L2 device
 * on a tree without an L2 controller node. Reported in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

#define EDAC "/sys/devices/system/edac"

static char text[256];

static const char *read_text(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        snprintf(text, sizeof text, "error %d", errno);
        return text;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return text;
}

static ssize_t write_text(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, value, strlen(value));
    if (n < 0)
        n = -errno;
    close(fd);
    return n;
}

static int exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

static void expect_text(const char *path, const char *want)
{
    const char *got = read_text(path);
    if (!tap_ok(!strcmp(got, want), "%s reads %.*s", path, (int)strcspn(want, "\n"), want))
        tap_diag("read '%s'", got);
}

int main(void)
{
    tap_plan(10);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, NULL);

    tap_ok(exists(EDAC "/mc"), "the mc root device exists");
    tap_ok(exists(EDAC "/pci/pci0/device"), "pci0 links to its device");
    expect_text(EDAC "/pci/pci0/pe_count", "0\n");
    expect_text(EDAC "/pci/pci0/npe_count", "0\n");
    expect_text(EDAC "/pci/pci_parity_count", "0\n");
    expect_text(EDAC "/pci/check_pci_errors", "0\n");
    ssize_t n = write_text(EDAC "/pci/check_pci_errors", "x");
    if (!tap_ok(n == 1 && !strcmp(read_text(EDAC "/pci/check_pci_errors"), "0\n"), "a write of x is taken and ignored"))
        tap_diag("wrote %zd, reads '%s'", n, text);
    n = write_text(EDAC "/pci/check_pci_errors", "1");
    if (!tap_ok(n == 1 && !strcmp(read_text(EDAC "/pci/check_pci_errors"), "1\n"), "a write of 1 switches the scan on"))
        tap_diag("wrote %zd, reads '%s'", n, text);
    tap_ok(!exists(EDAC "/cpu"), "no L2 device without an L2 controller node");
    tap_ok(!exists(EDAC "/mc/mc0"), "no memory controller without a DDR controller node");
    tap_timeout(0);
    return 0;
}
