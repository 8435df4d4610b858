// The simulated board's random-seed source: none, as on every board, unless
// a test models one.
#include <orvek/host/platform.h>
#include <orvek/random.h>

namespace orvek {

bool (*host_random_seed)(unsigned long* v);

long arch_get_random_seed_longs(unsigned long* v, unsigned long max_longs)
{
    if (!max_longs || !host_random_seed)
        return 0;
    return host_random_seed(v) ? 1 : 0;
}

}  // namespace orvek
