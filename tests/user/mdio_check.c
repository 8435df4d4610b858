/*
 * Run as /init: the PHY layer on the board, in TAP. The MDIO bus type lists
 * the two generic PHY drivers, and the MDIO bus class exists (empty on the
 * reference board, which has no MDIO controller).
 */
#include <dirent.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "tap.h"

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

int main(void)
{
    tap_plan(3);
    tap_timeout(60);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    tap_ok(has_entry("/sys/bus/mdio_bus/drivers", "Generic PHY"), "/sys/bus/mdio_bus/drivers has \"Generic PHY\"");
    tap_ok(has_entry("/sys/bus/mdio_bus/drivers", "Generic Clause 45 PHY"),
           "/sys/bus/mdio_bus/drivers has \"Generic Clause 45 PHY\"");
    struct stat st;
    tap_ok(stat("/sys/class/mdio_bus", &st) == 0 && S_ISDIR(st.st_mode), "/sys/class/mdio_bus is a directory");
    return tap_done();
}
