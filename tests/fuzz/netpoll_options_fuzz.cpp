// The netpoll option text, as a module parameter would hand it over: the
// parse either takes the text (0) or refuses it (-1), the device name stays
// a terminated string within its field, and the parser reads and writes only
// inside the text, which it cuts in place.
#include <orvek/netpoll.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size > 512)
        return -1;
    fuzz::quiet_log();
    auto text = fuzz::exact_str(data, size);
    netpoll np{};
    np.name = "fuzz";
    int ret = netpoll_parse_options(&np, text.get());
    if (ret != 0 && ret != -1)
        __builtin_trap();
    if (strnlen(np.dev_name, sizeof(np.dev_name)) >= sizeof(np.dev_name))
        __builtin_trap();
    return 0;
}

}  // namespace
}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
