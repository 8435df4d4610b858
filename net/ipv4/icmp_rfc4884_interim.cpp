// TODO(interim): the RFC 4884 extension structure of ICMP errors is read by
// the datagram protocols' ICMP code; until it exists an error reports no
// extension (ee_data stays 0).
#include <orvek/errqueue.h>
#include <orvek/ip_options.h>

namespace orvek {

void ip_icmp_error_rfc4884(const sk_buff*, sock_extended_err* ee, int, int) { ee->ee_data = 0; }

}  // namespace orvek
