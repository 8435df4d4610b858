/*
 * Run as /init on the reference board with PCI cards and bridges attached:
 * the PCI devices the kernel found, as /sys/bus/pci/devices lists them (one
 * "# pcidev NAME" line each, and a "# modalias NAME ALIAS" line with the
 * MODALIAS of its uevent file, and a "# irq NAME IRQ HWIRQ" line with its
 * irq and the interrupt controller input behind it, for the harness to
 * compare with QEMU's own view and the board tree), system call 200,
 * pciconfig_iobase, the configuration views (system calls 198 and 199,
 * sysfs "config", /proc/bus/pci) agreeing with each other and with the
 * "enable" file, the registers behind the BARs (the e1000's and rtl8139's
 * station addresses, as "# mac" lines too, and the NVMe's version), the
 * e1000's expansion ROM through "rom" (a "# rom" line), and the
 * test driver /lib/pcitest.ko binding the e1000 by its id table, the
 * rtl8139 by a run-time id and the NVMe by its driver_override, in TAP.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tap.h"

#define DEVICES "/sys/bus/pci/devices"
#define NR_PCICONFIG_READ 198
#define NR_PCICONFIG_WRITE 199
#define NR_PCICONFIG_IOBASE 200

static long cfg_read(unsigned long bus, unsigned long devfn, unsigned long off, unsigned long len, void *buf)
{
    return syscall(NR_PCICONFIG_READ, bus, devfn, off, len, buf);
}

static long cfg_write(unsigned long bus, unsigned long devfn, unsigned long off, unsigned long len, void *buf)
{
    return syscall(NR_PCICONFIG_WRITE, bus, devfn, off, len, buf);
}

static long iobase(long which, unsigned long bus)
{
    return syscall(NR_PCICONFIG_IOBASE, which, bus, 0UL);
}

/* The MODALIAS line of a device's uevent file, or "". */
static void modalias(const char *name, char *out, size_t size)
{
    char path[512], buf[1024];
    snprintf(path, sizeof path, DEVICES "/%s/uevent", name);
    out[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    char *m = strstr(buf, "MODALIAS=");
    if (m) {
        m += strlen("MODALIAS=");
        size_t len = strcspn(m, "\n");
        if (len >= size)
            len = size - 1;
        memcpy(out, m, len);
        out[len] = 0;
    }
}

/* The name of the driver a device is bound to, or "" when it has none. */
static const char *driver_of(const char *name)
{
    static char target[256];
    char path[512];
    snprintf(path, sizeof path, DEVICES "/%s/driver", name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    const char *slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

/* Writes text to a sysfs file: the write's result, or -1 with errno. */
static long write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    long ret = write(fd, text, strlen(text));
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

static long finit(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, "", 0);
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

/* The text of a file, "" when it cannot be read. */
static void read_text(const char *path, char *out, size_t size)
{
    out[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    out[n > 0 ? n : 0] = 0;
}

/* A "# irq NAME IRQ HWIRQ" line: the device's sysfs irq and the interrupt
 * controller input behind it, for the harness to compare with the board
 * tree's interrupt-map (HWIRQ -1 where the irq has no descriptor). */
static void irq_line(const char *name)
{
    char path[512], text[32];
    snprintf(path, sizeof path, DEVICES "/%s/irq", name);
    read_text(path, text, sizeof text);
    unsigned long irq = strtoul(text, NULL, 10);
    if (!irq)
        return;
    snprintf(path, sizeof path, "/sys/kernel/irq/%lu/hwirq", irq);
    read_text(path, text, sizeof text);
    tap_diag("irq %s %lu %ld", name, irq, text[0] ? strtol(text, NULL, 10) : -1L);
}

/* Whether the kernel command line holds word. */
static int booted_with(const char *word)
{
    char buf[1024];
    int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return strstr(buf, word) != NULL;
}

#define E1000 "0000:01:01.0"
#define RTL8139 "0000:01:02.0"
#define NVME_NAME "0000:04:00.0"
#define NEW_ID "/sys/bus/pci/drivers/pcitest/new_id"

/* The PCI Express capability's offset in a function's header, 0 for none. */
static unsigned pcie_cap(unsigned long bus, unsigned long devfn)
{
    unsigned char pos = 0;
    cfg_read(bus, devfn, 0x34, 1, &pos);
    for (int guard = 0; pos >= 0x40 && guard < 48; guard++) {
        unsigned char id = 0, next = 0;
        cfg_read(bus, devfn, pos, 1, &id);
        if (id == 0x10)
            return pos;
        cfg_read(bus, devfn, pos + 1u, 1, &next);
        pos = next & 0xfc;
    }
    return 0;
}

/* Whether the NVMe controller's "link" L0s and L1 files (where its link
 * offers those states) agree with the ASPM Control bits of the Link
 * Control registers at both ends of its link (the switch's downstream port
 * 03:00.0 and the controller), read through call 198: L0s is on when
 * either end's transmitter may enter it, L1 when both ends have it. */
static int link_agrees(char *what, size_t size)
{
    unsigned up = pcie_cap(3, 0), down = pcie_cap(4, 0);
    unsigned short port = 0, nvme = 0;
    cfg_read(3, 0, up + 0x10, 2, &port);
    cfg_read(4, 0, down + 0x10, 2, &nvme);
    char l0s[16], l1[16];
    read_text(DEVICES "/0000:04:00.0/link/l0s_aspm", l0s, sizeof l0s);
    read_text(DEVICES "/0000:04:00.0/link/l1_aspm", l1, sizeof l1);
    snprintf(what, size, "LnkCtl %#x and %#x, l0s_aspm %.1s, l1_aspm %.1s", port, nvme, l0s[0] ? l0s : "-",
             l1[0] ? l1 : "-");
    if (!up || !down)
        return 0;
    if (l0s[0] && (l0s[0] == '1') != (((port | nvme) & 1) != 0))
        return 0;
    if (l1[0] && (l1[0] == '1') != ((port & nvme & 2) != 0))
        return 0;
    return 1;
}

/* The first 256 bytes of a function's sysfs "config" as "# config" lines
 * of 64 hex bytes after their offset, which tests/boot/pci-info-check
 * decodes with lspci. */
static void dump_config(const char *name)
{
    char path[128];
    unsigned char cfg[256];
    snprintf(path, sizeof path, DEVICES "/%s/config", name);
    int fd = open(path, O_RDONLY);
    ssize_t n = fd >= 0 ? pread(fd, cfg, sizeof cfg, 0) : -1;
    if (fd >= 0)
        close(fd);
    for (ssize_t row = 0; row < n; row += 64) {
        char hex[2 * 64 + 1];
        for (ssize_t i = row; i < row + 64 && i < n; i++)
            snprintf(hex + 2 * (i - row), 3, "%02x", cfg[i]);
        hex[2 * ((n - row < 64) ? n - row : 64)] = 0;
        tap_diag("config %s %02x %s", name, (unsigned)row, hex);
    }
}

/* Whether the ASPM Control bits (0 and 1) of a function's Link Control keep
 * what a configuration write puts there: L0s is written through call 199
 * (with Extended Synch, bit 7, to tell a register that ignores only the
 * ASPM field from one that ignores every write), read back, and the
 * register put back as found. */
static int aspm_control_writable(unsigned bus, unsigned devfn, unsigned short *found, unsigned short *read_back)
{
    unsigned pos = pcie_cap(bus, devfn);
    if (!pos)
        return 0;
    cfg_read(bus, devfn, pos + 0x10, 2, found);
    unsigned short val = (unsigned short)((*found & ~3u) | 0x81u);
    cfg_write(bus, devfn, pos + 0x10, 2, &val);
    cfg_read(bus, devfn, pos + 0x10, 2, read_back);
    cfg_write(bus, devfn, pos + 0x10, 2, found);
    return (*read_back & 3) == 1;
}

/* The configuration views of the e1000 (01:01.0) and the rtl8139 (01:02.0,
 * still without a driver) against each other. */
static void config_views(void)
{
    char text[256];
    read_text(DEVICES "/" E1000 "/vendor", text, sizeof text);
    unsigned long vendor = strtoul(text, NULL, 16);
    read_text(DEVICES "/" E1000 "/device", text, sizeof text);
    unsigned long device = strtoul(text, NULL, 16);

    unsigned short word = 0;
    long r = cfg_read(1, 0x08, 0, 2, &word);
    tap_ok(r == 0 && word == vendor && vendor == 0x8086, "call 198 reads the e1000's vendor as sysfs shows it (%#x)",
           word);
    word = 0x5555;
    errno = 0;
    r = cfg_read(1, 0xf8, 0, 2, &word);
    tap_ok(r == -1 && errno == ENODEV && word == 0xffff, "call 198 of a missing device: ENODEV and 0xffff");
    unsigned char three[4] = {0x55, 0x55, 0x55, 0x55};
    errno = 0;
    r = cfg_read(1, 0x08, 0, 3, three);
    tap_ok(r == -1 && errno == EINVAL && three[0] == 0x55, "call 198 with length 3: EINVAL, nothing stored");

    unsigned char line = 0, val = 0x5a, back = 0;
    cfg_read(1, 0x10, 0x3c, 1, &line);
    r = cfg_write(1, 0x10, 0x3c, 1, &val);
    cfg_read(1, 0x10, 0x3c, 1, &back);
    cfg_write(1, 0x10, 0x3c, 1, &line);
    tap_ok(r == 0 && back == 0x5a, "call 199 writes the rtl8139's interrupt line and 198 reads it back");

    unsigned char cfg[4096];
    int fd = open(DEVICES "/" E1000 "/config", O_RDONLY);
    long n = fd >= 0 ? read(fd, cfg, sizeof cfg) : -1;
    if (fd >= 0)
        close(fd);
    tap_ok((n == 256 || n == 4096) && (unsigned long)(cfg[0] | cfg[1] << 8) == vendor && (unsigned long)(cfg[2] | cfg[3] << 8) == device,
           "sysfs config of the e1000 reads %ld bytes, IDs little-endian", n);

    fd = open("/proc/bus/pci/01/01.0", O_RDONLY);
    n = fd >= 0 ? pread(fd, cfg, 4, 0) : -1;
    if (fd >= 0)
        close(fd);
    tap_ok(n == 4 && (unsigned long)(cfg[0] | cfg[1] << 8) == vendor && (unsigned long)(cfg[2] | cfg[3] << 8) == device,
           "/proc/bus/pci/01/01.0 reads the same IDs");

    static char listing[16384];
    read_text("/proc/bus/pci/devices", listing, sizeof listing);
    char want[32];
    snprintf(want, sizeof want, "\n0108\t%04lx%04lx\t", vendor, device);
    tap_ok(strstr(listing, want) != NULL || strncmp(listing, want + 1, strlen(want) - 1) == 0,
           "/proc/bus/pci/devices lists the e1000 as 0108 %04lx%04lx", vendor, device);

    long w = write_file(DEVICES "/" RTL8139 "/enable", "1");
    read_text(DEVICES "/" RTL8139 "/enable", text, sizeof text);
    unsigned short cmd = 0;
    cfg_read(1, 0x10, 0x04, 2, &cmd);
    tap_ok(w == 1 && strcmp(text, "1\n") == 0 && (cmd & 0x3) != 0,
           "enable 1: the rtl8139's enable file reads 1 and call 198 shows it decoding (command %#x)", cmd);
    /* The rtl8139's I/O BAR through "resource0": IDR0-5 hold the station
     * address QEMU was given (the "# mac" line, for the harness to compare
     * with its mac= option), under QEMU's 52:54:00 prefix. */
    unsigned char mac[6] = {0};
    fd = open(DEVICES "/" RTL8139 "/resource0", O_RDWR);
    int got = 0;
    for (int i = 0; fd >= 0 && i < 6; i++)
        got += (int)pread(fd, &mac[i], 1, i);
    errno = 0;
    long three_bytes = fd >= 0 ? pread(fd, cfg, 3, 0) : 0;
    int three_errno = errno;
    if (fd >= 0)
        close(fd);
    tap_diag("mac " RTL8139 " %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    tap_ok(got == 6 && mac[0] == 0x52 && mac[1] == 0x54 && mac[2] == 0x00,
           "rtl8139 resource0 port reads give IDR0-5 %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
    tap_ok(three_bytes == -1 && three_errno == EINVAL, "a 3-byte port read fails with EINVAL");
    w = write_file(DEVICES "/" RTL8139 "/enable", "0");
    read_text(DEVICES "/" RTL8139 "/enable", text, sizeof text);
    tap_ok(w == 1 && strcmp(text, "0\n") == 0, "enable 0: it reads 0 again");

    /* The e1000's memory BAR mapped through "resource0": receive address 0
     * (RAL0 at 0x5400, RAH0 at 0x5404, little-endian, RAH0's bit 31 marking
     * it valid) holds the station address QEMU was given. */
    write_file(DEVICES "/" E1000 "/enable", "1");
    fd = open(DEVICES "/" E1000 "/resource0", O_RDWR);
    void *bar = fd >= 0 ? mmap(NULL, 0x20000, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    unsigned ral = 0, rah = 0;
    if (bar != MAP_FAILED) {
        ral = __builtin_bswap32(*(volatile unsigned *)((char *)bar + 0x5400));
        rah = __builtin_bswap32(*(volatile unsigned *)((char *)bar + 0x5404));
        munmap(bar, 0x20000);
    }
    void *past = fd >= 0 ? mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, fd, 0x20000) : NULL;
    if (fd >= 0)
        close(fd);
    write_file(DEVICES "/" E1000 "/enable", "0");
    tap_diag("mac " E1000 " %02x:%02x:%02x:%02x:%02x:%02x", ral & 0xff, ral >> 8 & 0xff, ral >> 16 & 0xff, ral >> 24,
             rah & 0xff, rah >> 8 & 0xff);
    tap_ok(bar != MAP_FAILED && (ral & 0xffffff) == 0x005452 && (rah & 0x80000000u),
           "e1000 resource0 mapped: RAL0 %#x, RAH0 %#x (valid)", ral, rah);
    tap_ok(past == MAP_FAILED, "a mapping past the BAR is refused");

    /* The e1000's expansion ROM, the image the harness gave QEMU: reading
     * is off until "1" is written, then gives the code its headers
     * measure; its length and FNV-1a hash go to the harness. */
    static unsigned char rom[65536];
    fd = open(DEVICES "/" E1000 "/rom", O_RDWR);
    errno = 0;
    ssize_t rom_off = fd >= 0 ? pread(fd, rom, sizeof rom, 0) : -2;
    int rom_off_errno = errno;
    ssize_t rom_on = fd >= 0 ? pwrite(fd, "1", 1, 0) : -1;
    /* A binary sysfs file gives at most a page per read. */
    ssize_t rom_len = fd >= 0 ? 0 : -1;
    while (rom_len >= 0 && (size_t)rom_len < sizeof rom) {
        ssize_t n = pread(fd, rom + rom_len, sizeof rom - (size_t)rom_len, rom_len);
        if (n <= 0) {
            if (n < 0)
                rom_len = -1;
            break;
        }
        rom_len += n;
    }
    if (fd >= 0)
        close(fd);
    unsigned long hash = 2166136261UL;
    for (ssize_t i = 0; i < rom_len; i++)
        hash = ((hash ^ rom[i]) * 16777619UL) & 0xffffffffUL;
    tap_diag("rom " E1000 " %ld %08lx", (long)rom_len, hash);
    tap_ok(rom_off == -1 && rom_off_errno == EINVAL && rom_on == 1 && rom_len > 0 && rom[0] == 0x55 && rom[1] == 0xaa,
           "e1000 rom: off until written, then %ld bytes of image", (long)rom_len);

    /* The NVMe controller's BAR 0: its VS register (offset 8,
     * little-endian) gives the version QEMU's controller implements, 1.4. */
    write_file(DEVICES "/0000:04:00.0/enable", "1");
    fd = open(DEVICES "/0000:04:00.0/resource0", O_RDWR);
    bar = fd >= 0 ? mmap(NULL, 0x1000, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    unsigned vs = 0;
    if (bar != MAP_FAILED) {
        vs = __builtin_bswap32(*(volatile unsigned *)((char *)bar + 0x8));
        munmap(bar, 0x1000);
    }
    if (fd >= 0)
        close(fd);
    write_file(DEVICES "/0000:04:00.0/enable", "0");
    tap_ok(vs == 0x00010400, "nvme resource0 mapped: VS %#x is version %u.%u.%u", vs, vs >> 16, vs >> 8 & 0xff,
           vs & 0xff);

    /* The irq attribute and the listing's interrupt field agree. */
    read_text(DEVICES "/" E1000 "/irq", text, sizeof text);
    unsigned long irq = strtoul(text, NULL, 10);
    char *entry = strstr(listing, want);
    unsigned long listed = entry ? strtoul(entry + strlen(want), NULL, 16) : ~0UL;
    tap_ok(entry && irq == listed, "irq %lu as the listing has it", irq);

    /* driver_override keeps the first line and clears on a newline. */
    long o1 = write_file(DEVICES "/" RTL8139 "/driver_override", "nosuch\n");
    read_text(DEVICES "/" RTL8139 "/driver_override", text, sizeof text);
    int set = strcmp(text, "nosuch\n") == 0;
    long o2 = write_file(DEVICES "/" RTL8139 "/driver_override", "\n");
    read_text(DEVICES "/" RTL8139 "/driver_override", text, sizeof text);
    tap_ok(o1 == 7 && set && o2 == 1 && strcmp(text, "(null)\n") == 0, "driver_override set and cleared");

    /* Every bus found at boot has its legacy files, those behind bridges
     * too. */
    tap_ok(access("/sys/class/pci_bus/0000:00/legacy_io", F_OK) == 0 &&
               access("/sys/class/pci_bus/0000:04/legacy_mem", F_OK) == 0,
           "buses 00 and 04 have legacy_io and legacy_mem");

    /* The NVMe controller behind the switch: its reset methods, a reset
     * that leaves it answering, and its link attributes. */
#define NVME DEVICES "/0000:04:00.0"
    char methods[128];
    read_text(NVME "/reset_method", methods, sizeof methods);
    dump_config(NVME_NAME);
    tap_diag("reset_method %s %.*s", NVME_NAME, (int)strcspn(methods, "\n"), methods);
    /* The header reads the same after the reset (the Status register
     * aside, whose bits the function may change by itself). */
    unsigned char before[64], after[64];
    for (unsigned off = 0; off < 64; off += 4)
        cfg_read(4, 0, off, 4, before + off);
    errno = 0;
    long bad = write_file(NVME "/reset", "2");
    int bad_errno = errno;
    long good = write_file(NVME "/reset", "1");
    for (unsigned off = 0; off < 64; off += 4)
        cfg_read(4, 0, off, 4, after + off);
    after[6] = before[6];
    after[7] = before[7];
    word = 0;
    cfg_read(4, 0, 0, 2, &word);
    tap_ok(methods[0] != 0 && bad == -1 && bad_errno == EINVAL && good == 1 && word == 0x1b36 &&
               memcmp(before, after, sizeof before) == 0,
           "nvme reset methods %.*s; reset 2 is EINVAL, reset 1 resets, it answers (%#x) and its header is kept",
           (int)strcspn(methods, "\n"), methods, word);

    /* Stores to reset_method: a listed method alone, an unsupported one
     * refused, "default" back to the full list. */
    char one[64] = "", restored[128] = "";
    long w_bus = write_file(NVME "/reset_method", "bus");
    read_text(NVME "/reset_method", one, sizeof one);
    errno = 0;
    long w_pm = write_file(NVME "/reset_method", "pm");
    int pm_errno = errno;
    char still[64] = "";
    read_text(NVME "/reset_method", still, sizeof still);
    long w_default = write_file(NVME "/reset_method", "default");
    read_text(NVME "/reset_method", restored, sizeof restored);
    tap_ok(w_bus == 3 && strcmp(one, "bus\n") == 0 && w_pm == -1 && pm_errno == EINVAL &&
               strcmp(still, "bus\n") == 0 && w_default == 7 && strcmp(restored, methods) == 0,
           "reset_method stores: bus -> %.*s, pm refused (%d), default -> %.*s", (int)strcspn(one, "\n"), one,
           pm_errno, (int)strcspn(restored, "\n"), restored);
    char speed[64], width[64];
    read_text(NVME "/current_link_speed", speed, sizeof speed);
    read_text(NVME "/max_link_width", width, sizeof width);
    tap_ok(strstr(speed, "GT/s") != NULL && strtoul(width, NULL, 10) >= 1, "nvme link: %.*s, width %.*s",
           (int)strcspn(speed, "\n"), speed, (int)strcspn(width, "\n"), width);
}

int main(void)
{
    tap_plan(51);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, 0);

    DIR *d = opendir(DEVICES);
    int n = 0;
    if (d) {
        struct dirent *e;
        while ((e = readdir(d))) {
            if (e->d_name[0] == '.')
                continue;
            char alias[128];
            tap_diag("pcidev %s", e->d_name);
            modalias(e->d_name, alias, sizeof alias);
            tap_diag("modalias %s %s", e->d_name, alias);
            irq_line(e->d_name);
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

    /* The test driver: its table lists the e1000 (driver data 1) and an
     * entry of data 3 for run-time ids; the rtl8139 is in no entry. */
    tap_ok(driver_of(RTL8139)[0] == 0, "the rtl8139 has no driver before pcitest");
    config_views();
    tap_syscall_ok(finit("/lib/pcitest.ko"), "finit_module pcitest");
    tap_ok(strcmp(driver_of(E1000), "pcitest") == 0, "pcitest binds the e1000 by its id table (%s)", driver_of(E1000));
    tap_ok(driver_of(RTL8139)[0] == 0, "and not the rtl8139");
    errno = 0;
    tap_syscall_fails(write_file(NEW_ID, "8086 100e"), EEXIST, "new_id of a device the driver matches already");
    errno = 0;
    tap_syscall_fails(write_file(NEW_ID, "10ec 8139"), EINVAL, "new_id with driver data no entry carries");
    tap_ok(write_file(NEW_ID, "10ec 8139 ffffffff ffffffff 0 0 3") == 33, "new_id with all seven fields");
    tap_ok(strcmp(driver_of(RTL8139), "pcitest") == 0, "which binds the rtl8139 at once (%s)", driver_of(RTL8139));

    /* The NVMe controller is in pcitest's table for override only: it stays
     * unbound until its driver_override names pcitest, and is then bound
     * by a probe through the bus's drivers_probe. */
    tap_ok(driver_of(NVME_NAME)[0] == 0, "pcitest leaves the nvme alone without an override (%s)", driver_of(NVME_NAME));
    long ov = write_file(DEVICES "/" NVME_NAME "/driver_override", "pcitest");
    long probe = write_file("/sys/bus/pci/drivers_probe", NVME_NAME);
    tap_ok(ov == 7 && probe == (long)strlen(NVME_NAME) && strcmp(driver_of(NVME_NAME), "pcitest") == 0,
           "driver_override pcitest and drivers_probe bind the nvme (%s)", driver_of(NVME_NAME));
    long unbind = write_file("/sys/bus/pci/drivers/pcitest/unbind", NVME_NAME);
    write_file(DEVICES "/" NVME_NAME "/driver_override", "\n");
    write_file("/sys/bus/pci/drivers_probe", NVME_NAME);
    tap_ok(unbind == (long)strlen(NVME_NAME) && driver_of(NVME_NAME)[0] == 0,
           "unbound and with the override cleared, a new probe leaves it alone (%s)", driver_of(NVME_NAME));

    /* The port driver binds the three PCIe ports. QEMU's root port has a
     * hot-plug slot and reports link bandwidth changes, and the host bridge
     * grants PME: PME, hot-plug and bandwidth notification. The switch's
     * downstream port has a hot-plug slot only; its upstream port offers
     * nothing and is bound without children. */
    static const char *const ports[] = {"0000:00:12.0", "0000:02:00.0", "0000:03:00.0"};
    int compat = booted_with("pcie_ports=compat");
    for (unsigned i = 0; i < 3; i++)
        dump_config(ports[i]);
    if (compat)
        tap_diag("ports compat");
    for (unsigned i = 0; i < 3; i++) {
        const char *drv = driver_of(ports[i]);
        if (compat)
            tap_ok(drv[0] == 0, "with pcie_ports=compat %s has no driver (%s)", ports[i], drv);
        else
            tap_ok(strcmp(drv, "pcieport") == 0, "pcieport binds %s (%s)", ports[i], drv);
    }
    static const char *const services[] = {"0000:00:12.0:pcie001", "0000:00:12.0:pcie004", "0000:00:12.0:pcie010",
                                           "0000:03:00.0:pcie204"};
    unsigned found = 0, others = 0;
    d = opendir("/sys/bus/pci_express/devices");
    if (d) {
        struct dirent *e;
        while ((e = readdir(d))) {
            if (e->d_name[0] == '.')
                continue;
            tap_diag("service %s", e->d_name);
            unsigned i = 0;
            while (i < 4 && strcmp(e->d_name, services[i]))
                i++;
            if (i < 4)
                found |= 1u << i;
            else
                others++;
        }
        closedir(d);
    }
    if (compat)
        tap_ok(found == 0 && others == 0, "with pcie_ports=compat no service children");
    else
        tap_ok(found == 0xf && others == 0, "the ports' service children are those their capabilities offer");

    /* The ASPM policy: "default" at boot, changed by a write, refused when
     * the system was told to leave ASPM alone. */
    char policy[128];
    read_text("/sys/module/pcie_aspm/parameters/policy", policy, sizeof policy);
    tap_ok(strcmp(policy, "[default] performance powersave powersupersave \n") == 0, "pcie_aspm.policy at boot: %s",
           policy);
    char link[128], text[16];
    tap_ok(link_agrees(link, sizeof link), "at boot the nvme's link files and Link Control agree (%s)", link);
    errno = 0;
    long w = write_file("/sys/module/pcie_aspm/parameters/policy", "powersave");
    if (booted_with("pcie_aspm=off")) {
        tap_ok(w == -1 && errno == EPERM, "with pcie_aspm=off the policy cannot change");
    } else {
        read_text("/sys/module/pcie_aspm/parameters/policy", policy, sizeof policy);
        tap_ok(w == 9 && strcmp(policy, "default performance [powersave] powersupersave \n") == 0,
               "the policy becomes powersave: %s", policy);
    }
    /* L0s, the one state the link offers, is on in the kernel's view; the
     * registers must agree where the emulated functions keep what is
     * written to their ASPM Control bits. */
    int agrees = link_agrees(link, sizeof link);
    read_text(DEVICES "/0000:04:00.0/link/l0s_aspm", text, sizeof text);
    if (booted_with("pcie_aspm=off"))
        tap_ok(text[0] == 0, "with pcie_aspm=off the nvme has no link files");
    else
        tap_ok(strcmp(text, "1\n") == 0, "powersave turns L0s on for the nvme's link (%s)", link);
    unsigned short port_found = 0, port_back = 0, nvme_found = 0, nvme_back = 0;
    int port_rw = aspm_control_writable(3, 0, &port_found, &port_back);
    int nvme_rw = aspm_control_writable(4, 0, &nvme_found, &nvme_back);
    /* The same path writes the nvme's Interrupt Line: a control that the
     * writes reach the function. */
    unsigned char line = 0, line_val, line_back = 0;
    cfg_read(4, 0, 0x3c, 1, &line);
    line_val = (unsigned char)(line ^ 0x5a);
    cfg_write(4, 0, 0x3c, 1, &line_val);
    cfg_read(4, 0, 0x3c, 1, &line_back);
    cfg_write(4, 0, 0x3c, 1, &line);
    tap_diag("LnkCtl with L0s and Extended Synch written: port 03:00.0 %#x -> %#x, nvme 04:00.0 %#x -> %#x; "
             "nvme Interrupt Line %#x written, %#x read back",
             port_found, port_back, nvme_found, nvme_back, line_val, line_back);
    if (booted_with("pcie_aspm=off") || !(port_rw || nvme_rw))
        tap_skip("the emulated Link Control keeps no ASPM Control bits", "after powersave Link Control agrees");
    else
        tap_ok(agrees, "after powersave Link Control agrees (%s)", link);
    if (!booted_with("pcie_aspm=off"))
        write_file("/sys/module/pcie_aspm/parameters/policy", "performance");
    tap_ok(link_agrees(link, sizeof link), "after performance they agree (%s)", link);
    return tap_done();
}
