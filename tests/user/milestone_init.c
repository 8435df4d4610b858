/*
 * /init of the boot milestone. As PID 1 on the console it mounts /proc, /sys
 * and a tmpfs on /tmp, makes the device nodes the image lacks (dev_nodes.h:
 * the memory devices, terminals, kernel log, pseudo-terminals with devpts
 * and the MTD nodes), and reports in TAP what it
 * finds (the serial port's attribute files among them); then it becomes the
 * shell running /etc/milestone.sh in a session of its own on the serial
 * line. In the milestone's image the script is checked by the harness; in
 * the image that `make run` boots it starts an interactive shell. Both end
 * by restarting the board (QEMU, run without rebooting, exits).
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "dev_nodes.h"
#include "tap.h"

/* The first bytes of a file, NUL-terminated; the length or -1. */
static ssize_t read_file(const char *name, char *buf, size_t size)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t len = 0;
    ssize_t n;
    while (len + 1 < size && (n = read(fd, buf + len, size - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    buf[len] = '\0';
    return (ssize_t)len;
}

/* The devices bound to the platform driver at dir (its symbolic links other
 * than "module"); -1 when the driver's directory is missing. */
/* The entries of a directory other than "." and "..", or -1 without it. */
static int dir_entries(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *de;
    while ((de = readdir(d)) != NULL)
        n += de->d_name[0] != '.';
    closedir(d);
    return n;
}

static int bound_devices(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *de;
    char path[256];
    struct stat st;
    while ((de = readdir(d)) != NULL) {
        if (strcmp(de->d_name, "module") == 0)
            continue;
        if (snprintf(path, sizeof(path), "%s/%s", dir, de->d_name) >= (int)sizeof(path))
            continue;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            n++;
    }
    closedir(d);
    return n;
}

static int is_console(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 1 &&
           isatty(fd);
}

/*
 * The shell gets the serial line as its controlling terminal (the console
 * device never becomes one), so that the interrupt character reaches the
 * foreground job: a new session, ttyS0 (made when the image lacks it) on the
 * standard streams.
 */
static void become_session_on_serial_line(void)
{
    struct stat st;
    if (stat("/dev/ttyS0", &st) != 0)
        mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(4, 64));
    setsid();
    int fd = open("/dev/ttyS0", O_RDWR);
    if (fd < 0) {
        tap_diag("open /dev/ttyS0: errno %d (%s); the shell stays on the console", errno, strerror(errno));
        return;
    }
    for (int i = 0; i < 3; i++)
        dup2(fd, i);
    if (fd > 2)
        close(fd);
}

int main(void)
{
    static char buf[4096];
    /* How long start-up took to reach the first user program, for the
     * record: the monotonic clock counts from the timebase's start. */
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        tap_diag("init started at %ld.%06ld s", (long)now.tv_sec, (long)(now.tv_nsec / 1000));
    tap_plan(24);
    tap_timeout(60);

    if (!tap_ok(getpid() == 1, "getpid() is 1"))
        tap_diag("getpid() returned %d", (int)getpid());
    tap_ok(is_console(0) && is_console(1) && is_console(2), "standard streams are the console terminal");

    if (tap_syscall_ok(mount("proc", "/proc", "proc", 0, NULL), "mount proc on /proc")) {
        ssize_t n = read_file("/proc/self/status", buf, sizeof(buf));
        if (!tap_ok(n > 0 && strstr(buf, "\nPid:\t1\n") != NULL, "/proc/self/status shows PID 1"))
            tap_diag("read %ld bytes", (long)n);
    } else {
        tap_skip("no /proc", "/proc/self/status shows PID 1");
    }

    if (tap_syscall_ok(mount("sysfs", "/sys", "sysfs", 0, NULL), "mount sysfs on /sys")) {
        struct stat st;
        tap_ok(stat("/sys/devices", &st) == 0 && S_ISDIR(st.st_mode), "/sys/devices is a directory");
    } else {
        tap_skip("no /sys", "/sys/devices is a directory");
    }

    if (tap_syscall_ok(mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m"), "mount tmpfs on /tmp")) {
        static const char text[] = "kept in memory\n";
        int fd = open("/tmp/note", O_CREAT | O_TRUNC | O_WRONLY, 0644);
        int written = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
        if (fd >= 0)
            close(fd);
        ssize_t n = read_file("/tmp/note", buf, sizeof(buf));
        tap_ok(written && n == (ssize_t)strlen(text) && strcmp(buf, text) == 0, "a file on /tmp reads back");
    } else {
        tap_skip("no /tmp", "a file on /tmp reads back");
    }

    /* The device nodes the image lacks: this build has no device file
     * system to make them. */
    const char *node = dev_nodes_make("/dev");
    if (node)
        tap_diag("making /dev: %s: errno %d (%s)", node, errno, strerror(errno));
    int null = open("/dev/null", O_RDWR);
    tap_ok(null >= 0 && write(null, "gone", 4) == 4 && read(null, buf, sizeof(buf)) == 0,
           "/dev/null swallows writes and reads as empty");
    if (null >= 0)
        close(null);

    /* The free memory the first program sees, for the record. */
    ssize_t n = read_file("/proc/meminfo", buf, sizeof(buf));
    char *free_line = n > 0 ? strstr(buf, "MemFree:") : NULL;
    if (tap_ok(free_line != NULL, "/proc/meminfo has MemFree")) {
        char *end = strchr(free_line, '\n');
        if (end)
            *end = '\0';
        tap_diag("%s", free_line);
    }

    /* The serial port's attribute files: the board's first UART, the console. */
    static char line[64], iomem[64], console[64];
    int attrs = read_file("/sys/class/tty/ttyS0/line", line, sizeof(line)) > 0 &&
                read_file("/sys/class/tty/ttyS0/iomem_base", iomem, sizeof(iomem)) > 0 &&
                read_file("/sys/class/tty/ttyS0/console", console, sizeof(console)) > 0;
    if (!tap_ok(attrs && strcmp(line, "0\n") == 0 && strcmp(iomem, "0xE0004500\n") == 0 &&
                    strcmp(console, "Y\n") == 0,
                "/sys/class/tty/ttyS0 shows the port"))
        tap_diag("line %s iomem_base %s console %s", line, iomem, console);

    /* No hardware RNG source is built in: /dev/hwrng opens but reads nothing. */
    int rng = open("/dev/hwrng", O_RDONLY);
    errno = 0;
    ssize_t got = rng >= 0 ? read(rng, buf, 16) : 0;
    if (!tap_ok(rng >= 0 && got == -1 && errno == ENODEV, "reading /dev/hwrng fails with ENODEV"))
        tap_diag("open %d, read %zd, errno %d (%s)", rng, got, errno, strerror(errno));
    if (rng >= 0)
        close(rng);

    /* debugfs on its mount point lists the boot's files; clearing the
     * once-only warnings is a write of any text. */
    if (tap_syscall_ok(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL), "mount debugfs on /sys/kernel/debug")) {
        int clear = open("/sys/kernel/debug/clear_warn_once", O_WRONLY);
        tap_ok(clear >= 0 && write(clear, "1", 1) == 1, "writing /sys/kernel/debug/clear_warn_once");
        if (clear >= 0)
            close(clear);
    } else {
        tap_ok(0, "writing /sys/kernel/debug/clear_warn_once");
    }
    sync();
    tap_ok(1, "sync returns");

    /* The SPI bus and class exist, both controller drivers and the serial
     * NOR driver are registered, but the reference board has neither eSPI
     * nor GPIO lines: no controller appears. */
    struct stat bus_st, class_st, espi_st, gpio_st, nor_st;
    int spi_dirs = stat("/sys/bus/spi/devices", &bus_st) == 0 && S_ISDIR(bus_st.st_mode) &&
                   stat("/sys/class/spi_master", &class_st) == 0 && S_ISDIR(class_st.st_mode);
    int spi_drivers = stat("/sys/bus/platform/drivers/fsl_espi", &espi_st) == 0 &&
                      stat("/sys/bus/platform/drivers/spi_gpio", &gpio_st) == 0 &&
                      stat("/sys/bus/spi/drivers/spi-nor", &nor_st) == 0 && S_ISDIR(nor_st.st_mode);
    int controllers = -1;
    DIR *masters = opendir("/sys/class/spi_master");
    if (masters) {
        struct dirent *de;
        controllers = 0;
        while ((de = readdir(masters)) != NULL)
            controllers += de->d_name[0] != '.';
        closedir(masters);
    }
    if (!tap_ok(spi_dirs && spi_drivers && controllers == 0,
                "SPI: bus and class present, fsl_espi, spi_gpio and spi-nor registered, no controller"))
        tap_diag("dirs %d drivers %d controllers %d", spi_dirs, spi_drivers, controllers);

    /* The flash controller and its NAND driver are registered; QEMU models
     * no IFC, so neither has a device. */
    int ifc_devices = bound_devices("/sys/bus/platform/drivers/fsl-ifc");
    int ifc_nand_devices = bound_devices("/sys/bus/platform/drivers/fsl,ifc-nand");
    if (!tap_ok(ifc_devices == 0 && ifc_nand_devices == 0,
                "IFC: fsl-ifc and fsl,ifc-nand registered, without devices"))
        tap_diag("fsl-ifc %d fsl,ifc-nand %d", ifc_devices, ifc_nand_devices);

    /* The Ethernet controller and MDIO drivers are registered; the board
     * trees describe no controller, so the Ethernet driver has no device. */
    int gfar_devices = bound_devices("/sys/bus/platform/drivers/fsl-gianfar");
    int mdio_devices = bound_devices("/sys/bus/platform/drivers/fsl-pq_mdio");
    if (!tap_ok(gfar_devices == 0 && mdio_devices >= 0,
                "eTSEC: fsl-gianfar and fsl-pq_mdio registered, no controller bound"))
        tap_diag("fsl-gianfar %d fsl-pq_mdio %d", gfar_devices, mdio_devices);

    /* The GPIO bus and sysfs class and the SoC GPIO, 74x164 and gpio-export
     * drivers are registered, but the reference board has no GPIO block, SPI
     * bus or export node: no chip appears. */
    struct stat gpio_bus_st;
    int gpio_bus = stat("/sys/bus/gpio/devices", &gpio_bus_st) == 0 && S_ISDIR(gpio_bus_st.st_mode);
    struct stat gpio_class_st;
    int gpio_class = stat("/sys/class/gpio/export", &gpio_class_st) == 0 && S_ISREG(gpio_class_st.st_mode);
    int soc_gpio = bound_devices("/sys/bus/platform/drivers/gpio-mpc8xxx");
    int shift = bound_devices("/sys/bus/spi/drivers/74x164");
    int export = bound_devices("/sys/bus/platform/drivers/gpio-export");
    int chips = -1;
    DIR *gpio_devices = opendir("/sys/bus/gpio/devices");
    if (gpio_devices) {
        struct dirent *de;
        chips = 0;
        while ((de = readdir(gpio_devices)) != NULL)
            chips += de->d_name[0] != '.';
        closedir(gpio_devices);
    }
    if (!tap_ok(gpio_bus && gpio_class && soc_gpio == 0 && shift == 0 && export == 0 && chips == 0,
                "GPIO: bus and class present, gpio-mpc8xxx, 74x164 and gpio-export registered, no chip"))
        tap_diag("bus %d class %d gpio-mpc8xxx %d 74x164 %d gpio-export %d chips %d", gpio_bus, gpio_class,
                 soc_gpio, shift, export, chips);

    /* The external-connector class exists; no driver of this build
     * registers a connector, so it is empty. */
    int connectors = dir_entries("/sys/class/extcon");
    if (!tap_ok(connectors == 0, "extcon: the class is present and empty"))
        tap_diag("connectors %d", connectors);

    /* The thermal class exists; the board trees describe no sensor and no
     * driver registers a cooling device, so it is empty. */
    int thermal = dir_entries("/sys/class/thermal");
    if (!tap_ok(thermal == 0, "thermal: the class is present and empty"))
        tap_diag("thermal devices %d", thermal);

    /* The QUICC Engine's interrupt controller and UCC Ethernet drivers are
     * registered; no board tree has a QE, so nothing binds. */
    int qe_ic = bound_devices("/sys/bus/platform/drivers/qe-ic");
    int ucc_geth = bound_devices("/sys/bus/platform/drivers/ucc_geth");
    if (!tap_ok(qe_ic == 0 && ucc_geth == 0, "QE: qe-ic and ucc_geth registered, nothing bound"))
        tap_diag("qe-ic %d ucc_geth %d", qe_ic, ucc_geth);
    /* The power-supply class exists; no driver of this build registers a
     * supply, so it is empty. */
    int supplies = dir_entries("/sys/class/power_supply");
    if (!tap_ok(supplies == 0, "power supply: the class is present and empty"))
        tap_diag("power supplies %d", supplies);

    /* The local bus controller's driver is registered; QEMU models no
     * eLBC and the reference tree describes none. */
    int lbc_devices = bound_devices("/sys/bus/platform/drivers/fsl-lbc");
    if (!tap_ok(lbc_devices == 0, "eLBC: fsl-lbc registered, without devices"))
        tap_diag("fsl-lbc %d", lbc_devices);

    tap_timeout(0);
    int status = tap_done();
    if (status)
        return status;
    become_session_on_serial_line();
    execl("/bin/sh", "sh", "/etc/milestone.sh", (char *)NULL);
    printf("Bail out! exec /bin/sh: errno %d (%s)\n", errno, strerror(errno));
    fflush(stdout);
    return 1;
}
