/*
 * Run as /init: the PHY layer on the board, in TAP. The MDIO bus type lists
 * the two generic PHY drivers and every vendor PHY driver, none of which has
 * a device bound, and the MDIO bus class holds only the fixed-link bus
 * "fixed-0" (the reference board has no MDIO controller), whose 132
 * statistics files read 0, with its platform device "Fixed MDIO bus".
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

#define DRIVERS "/sys/bus/mdio_bus/drivers"

static int has_entry(const char *dir, const char *name)
{
    DIR *d = opendir(dir);
    if (!d)
        return 0;
    int found = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        if (!strcmp(e->d_name, name))
            found = 1;
    closedir(d);
    return found;
}

/* A bound device shows in its driver's directory as "<bus>:<address>". */
static int bound_devices(const char *driver)
{
    char path[256];
    snprintf(path, sizeof path, DRIVERS "/%s", driver);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        if (strchr(e->d_name, ':'))
            n++;
    closedir(d);
    return n;
}

/* The vendor PHY drivers of the board's kernel. */
static const char *const vendor_drivers[] = {
    "LXT970",
    "LXT971",
    "LXT973-A2",
    "LXT973",
    "Qualcomm Atheros 8337 internal PHY",
    "Qualcomm Atheros 8327-A internal PHY",
    "Qualcomm Atheros 8327-B internal PHY",
    "RTL8201CP Ethernet",
    "RTL8201F Fast Ethernet",
    "RTL8208 Fast Ethernet",
    "RTL8211 Gigabit Ethernet",
    "RTL8211B Gigabit Ethernet",
    "RTL8211C Gigabit Ethernet",
    "RTL8211DN Gigabit Ethernet",
    "RTL8211E Gigabit Ethernet",
    "RTL8211F Gigabit Ethernet",
    "RTL8211F-VD Gigabit Ethernet",
    "Generic FE-GE Realtek PHY",
    "RTL8226 2.5Gbps PHY",
    "RTL8226B_RTL8221B 2.5Gbps PHY",
    "RTL8226-CG 2.5Gbps PHY",
    "RTL8226B-CG_RTL8221B-CG 2.5Gbps PHY",
    "RTL8221B-VB-CG 2.5Gbps PHY (C22)",
    "RTL8221B-VB-CG 2.5Gbps PHY (C45)",
    "RTL8221B-VM-CG 2.5Gbps PHY (C22)",
    "RTL8221B-VN-CG 2.5Gbps PHY (C45)",
    "RTL8251B 5Gbps PHY",
    "Realtek Internal NBASE-T PHY",
    "RTL8224 2.5Gbps PHY",
    "RTL8366RB Gigabit Ethernet",
    "RTL9000AA_RTL9000AN Ethernet",
    "RTL8365MB-VC Gigabit Ethernet",
    "RTL8366S Gigabit Ethernet",
};
#define NVENDOR (sizeof vendor_drivers / sizeof vendor_drivers[0])

/* The statistics files of a bus: how many there are, and how many read
 * other than "0". */
static void read_statistics(const char *dir, unsigned *files, unsigned *nonzero)
{
    *files = *nonzero = 0;
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        char path[512], buf[32];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        int fd = open(path, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
        if (fd >= 0)
            close(fd);
        (*files)++;
        if (n <= 0)
            (*nonzero)++;
        else {
            buf[n] = 0;
            if (strcmp(buf, "0\n"))
                (*nonzero)++;
        }
    }
    closedir(d);
}

int main(void)
{
    tap_plan(9);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    tap_ok(has_entry(DRIVERS, "Generic PHY"), DRIVERS " has \"Generic PHY\"");
    tap_ok(has_entry(DRIVERS, "Generic Clause 45 PHY"), DRIVERS " has \"Generic Clause 45 PHY\"");

    /* The descriptions name no driver, so that a driver's own message at
     * boot stays recognisable in the console log. */
    unsigned missing = 0, bound = 0;
    for (unsigned i = 0; i < NVENDOR; i++) {
        int n = bound_devices(vendor_drivers[i]);
        if (n < 0) {
            printf("# vendor driver %u missing\n", i);
            missing++;
        } else if (n > 0) {
            printf("# vendor driver %u has %d devices\n", i, n);
            bound++;
        }
    }
    tap_ok(missing == 0, "every vendor PHY driver (%u) is on the MDIO bus type", (unsigned)NVENDOR);
    tap_ok(bound == 0, "no vendor PHY driver has a device bound");
    /* The switch driver is registered; no board tree has a switch. */
    tap_ok(bound_devices("qca8k") == 0, "the switch driver is on the MDIO bus type with no device");
    struct stat st;
    tap_ok(stat("/sys/class/mdio_bus", &st) == 0 && S_ISDIR(st.st_mode), "/sys/class/mdio_bus is a directory");
    tap_ok(has_entry("/sys/class/mdio_bus", "fixed-0"), "/sys/class/mdio_bus has the fixed-link bus \"fixed-0\"");
    unsigned files, nonzero;
    read_statistics("/sys/class/mdio_bus/fixed-0/statistics", &files, &nonzero);
    tap_ok(files == 132 && nonzero == 0, "fixed-0 has 132 statistics files, all 0 (%u files, %u not 0)", files,
           nonzero);
    tap_ok(has_entry("/sys/bus/platform/devices", "Fixed MDIO bus.0"),
           "the platform device \"Fixed MDIO bus.0\" exists");
    return tap_done();
}
