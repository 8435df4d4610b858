// The IPv6 statistics files: /proc/net/snmp6, /proc/net/sockstat6 and /proc/net/dev_snmp6.
//
// TODO(interim): not built yet; until it is, no file is created and the show functions print nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/snmp6.h>

namespace orvek {

int ipv6_misc_proc_init()
{
    return -ENOMEM;
}

void ipv6_misc_proc_exit() {}

int snmp6_register_dev(inet6_dev* idev)
{
    return -ENOENT;
}

int snmp6_unregister_dev(inet6_dev* idev)
{
    return -ENOENT;
}

int snmp6_seq_show(seq_file* seq, void* v)
{
    return 0;
}

int sockstat6_seq_show(seq_file* seq, void* v)
{
    return 0;
}

int snmp6_dev_seq_show(seq_file* seq, void* v)
{
    return 0;
}

}  // namespace orvek
