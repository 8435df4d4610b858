// TODO(interim): the multicast state of a device comes with IGMP; until
// then a device has no groups and these calls have nothing to do.
#include <orvek/igmp.h>

namespace orvek {

void ip_mc_init_dev(in_device*) {}
void ip_mc_up(in_device*) {}
void ip_mc_down(in_device*) {}
void ip_mc_destroy_dev(in_device*) {}
void ip_mc_unmap(in_device*) {}
void ip_mc_remap(in_device*) {}
int ip_check_mc_rcu(in_device*, be32, be32, u8) { return 0; }

}  // namespace orvek
