/*
 * Network group "procnet", run as /init, after lo is up with 127.0.0.1/8
 * and with one socket of each kind open: the files of /proc/net parse.
 * Each starts with its header line, and each row after it has the file's
 * number of fields: dev (lo with its sixteen counters), route, unix (the
 * bound socket with its path), packet, netlink, arp, and igmp with lo's
 * membership of the all-hosts group. Reported in TAP.
 */
#include <netpacket/packet.h>
#include <sys/un.h>

#include "netcheck.h"

static int fields(const char *line, size_t len)
{
    int count = 0, in = 0;
    for (size_t i = 0; i < len; ++i) {
        int space = line[i] == ' ' || line[i] == '\t';
        if (!space && !in)
            count++;
        in = !space;
    }
    return count;
}

/* Checks path: its first line starts with header, the rows after the
   first skip lines have between min and max fields, and one of them holds
   needle (when given). */
static void check_file(const char *path, const char *header, int skip, int min, int max, const char *needle)
{
    const char *text = net_slurp(path);
    int ok = !strncmp(text, header, strlen(header)), rows = 0, found = needle == NULL;
    const char *line = text;
    for (int n = 0; ok && *line; ++n) {
        const char *end = strchr(line, '\n');
        if (!end) {
            ok = 0;
            break;
        }
        if (n >= skip) {
            int f = fields(line, (size_t)(end - line));
            if (f < min || f > max) {
                tap_diag("%s: %d fields in \"%.*s\"", path, f, (int)(end - line), line);
                ok = 0;
            }
            rows++;
            if (needle && memmem(line, (size_t)(end - line), needle, strlen(needle)))
                found = 1;
        }
        line = end + 1;
    }
    if (!ok || !found)
        tap_diag("%s reads \"%.200s\"", path, text);
    tap_ok(ok && found, "%s parses (%d rows)", path, rows);
}

int main(void)
{
    tap_plan(8);
    tap_timeout(60);
    net_mount_views();
    tap_diag("group procnet");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    int ux = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un un = {AF_UNIX, "/procnet-sock"};
    bind(ux, (struct sockaddr *)&un, sizeof un);
    int pk = socket(AF_PACKET, SOCK_DGRAM, htons(0x88b5));
    int nl = net_nl_socket(NETLINK_ROUTE);

    check_file("/proc/net/dev", "Inter-|   Receive", 2, 17, 17, "lo:");
    check_file("/proc/net/route", "Iface\tDestination\tGateway", 1, 11, 11, NULL);
    check_file("/proc/net/unix", "Num       RefCount Protocol Flags    Type St Inode Path", 1, 7, 8, "/procnet-sock");
    check_file("/proc/net/packet", "sk ", 1, 9, 9, NULL);
    check_file("/proc/net/netlink", "sk ", 1, 10, 10, NULL);
    check_file("/proc/net/arp", "IP address       HW type     Flags       HW address            Mask     Device", 1, 6, 6,
               NULL);
    check_file("/proc/net/igmp", "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter", 1, 4, 6, "lo");
    close(ux);
    close(pk);
    close(nl);
    return tap_done();
}
