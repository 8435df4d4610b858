// The legacy CMOS clock: when the device tree describes an MC146818 at the
// ISA ports 0x70/0x71, the "rtc_cmos" platform device is registered for it,
// with the 8259's interrupt 8 when the board has such a controller.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/arch/fsl_soc.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>

namespace orvek {


constexpr resource_size_t CMOS_RTC_PORT0 = 0x70;
constexpr resource_size_t CMOS_RTC_IRQ = 8;

__init int add_rtc()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,b00");
    if (!np)
        return -ENODEV;
    resource res[2] = {};
    int ret = of_address_to_resource(np, 0, &res[0]);
    of_node_put(np);
    if (ret)
        return ret;
    // The driver drives the standard ports only.
    if (res[0].start != CMOS_RTC_PORT0)
        return -EINVAL;

    unsigned num_res = 1;
    np = of_find_compatible_node(nullptr, nullptr, "chrp,iic");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,000");
    if (np) {
        of_node_put(np);
        res[1].start = CMOS_RTC_IRQ;
        res[1].end = CMOS_RTC_IRQ;
        res[1].flags = IORESOURCE_IRQ;
        num_res++;
    }
    platform_device* pd = platform_device_register_simple("rtc_cmos", -1, res, num_res);
    return PTR_ERR_OR_ZERO(pd);
}
fs_initcall(add_rtc);

}  // namespace orvek
