// The device-tree binding: a consumer's "<function>-gpios" (or "-gpio", or
// a legacy name) specifiers turned into lines and lookup flags, with the
// compatibility quirks of old trees; counting a consumer's lines; the
// default translator and the hogs of a registered chip's node; and chips
// over a node's first register window.
#include "gpiolib.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio.h>
#include <orvek/io.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_gpio.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

void gpio_prop_name(char* buf, const char* con_id, const char* suffix)
{
    if (con_id)
        snprintf(buf, GPIO_PROP_NAME_MAX, "%s-%s", con_id, suffix);
    else
        snprintf(buf, GPIO_PROP_NAME_MAX, "%s", suffix);
}

// The chip whose node the specifier names and whose translator accepts it.
int of_gpiochip_match_node_and_xlate(gpio_chip* gc, void* data)
{
    auto* gpiospec = static_cast<of_phandle_args*>(data);
    return device_match_of_node(&gc->gpiodev->dev, gpiospec->node) && gc->of_xlate &&
           gc->of_xlate(gc, gpiospec, nullptr) >= 0;
}

gpio_desc* of_xlate_and_get_gpiod_flags(gpio_chip* gc, const of_phandle_args* gpiospec, u32* flags)
{
    if (gc->of_gpio_n_cells != u32(gpiospec->args_count))
        return ERR_PTR<gpio_desc>(-EINVAL);
    int ret = gc->of_xlate(gc, gpiospec, flags);
    if (ret < 0)
        return ERR_PTR<gpio_desc>(ret);
    return gpiochip_get_desc(gc, unsigned(ret));
}

void of_gpio_quirk_polarity(const device_node* np, bool active_high, u32* flags)
{
    if (active_high) {
        if (*flags & OF_GPIO_ACTIVE_LOW) {
            pr_warn("%s GPIO handle specifies active low - ignored\n", of_node_full_name(np));
            *flags &= ~u32(OF_GPIO_ACTIVE_LOW);
        }
    } else {
        if (!(*flags & OF_GPIO_ACTIVE_LOW))
            pr_info("%s enforce active low on GPIO handle\n", of_node_full_name(np));
        *flags |= OF_GPIO_ACTIVE_LOW;
    }
}

struct polarity_quirk {
    const char* compatible;
    const char* propname;
};

// Nodes whose lines are active low whatever their flag cells say.
constexpr polarity_quirk gpios_active_low[] = {
    {"himax,hx8357", "gpios-reset"},
    {"himax,hx8369", "gpios-reset"},
};

// The old compatibility rules of a few bindings, applied to a flag cell.
void of_gpio_flags_quirks(const device_node* np, const char* propname, u32* flags, int index)
{
    for (const polarity_quirk& q : gpios_active_low) {
        if (of_device_is_compatible(np, q.compatible) && !strcmp(propname, q.propname)) {
            of_gpio_quirk_polarity(np, false, flags);
            break;
        }
    }
    // Fixed regulators once marked their open-drain enable line with a
    // property of their own.
    if (of_device_is_compatible(np, "reg-fixed-voltage") && of_property_read_bool(np, "gpio-open-drain")) {
        *flags |= OF_GPIO_SINGLE_ENDED | OF_GPIO_OPEN_DRAIN;
        pr_info("%s uses legacy open drain flag - update the DTS if you can\n", of_node_full_name(np));
    }
    // A chip select's polarity comes from its device's "spi-cs-high", not
    // from the flag cell.
    if (!strcmp(propname, "cs-gpios") && of_property_present(np, "cs-gpios")) {
        device_node* child;
        for_each_child_of_node(np, child) {
            u32 cs;
            if (of_property_read_u32(child, "reg", &cs))
                continue;
            if (cs == u32(index)) {
                of_gpio_quirk_polarity(child, of_property_read_bool(child, "spi-cs-high"), flags);
                of_node_put(child);
                break;
            }
        }
    }
}

struct legacy_name {
    const char* con_id;
    const char* legacy_id;
    const char* compatible;
};

// Properties of old bindings, tried for a function when its regular names
// are absent.
constexpr legacy_name gpio_legacy_names[] = {
    {"reset", "gpios-reset", "himax,hx8357"},
    {"reset", "gpios-reset", "himax,hx8369"},
    {"miso", "gpio-miso", "spi-gpio"},
    {"mosi", "gpio-mosi", "spi-gpio"},
    {"sck", "gpio-sck", "spi-gpio"},
};

gpio_desc* of_find_gpio_rename(device_node* np, const char* con_id, unsigned int idx, u32* of_flags)
{
    for (const legacy_name& p : gpio_legacy_names) {
        if (strcmp(con_id, p.con_id) || !of_device_is_compatible(np, p.compatible))
            continue;
        gpio_desc* desc = of_get_named_gpiod_flags(np, p.legacy_id, int(idx), of_flags);
        if (!gpiod_not_found(desc)) {
            pr_info("%s uses legacy gpio name '%s' instead of '%s-gpios'\n", of_node_full_name(np), p.legacy_id,
                    con_id);
            return desc;
        }
    }
    return ERR_PTR<gpio_desc>(-ENOENT);
}

u32 of_convert_gpio_flags(u32 flags)
{
    u32 lflags = 0;
    if (flags & OF_GPIO_ACTIVE_LOW)
        lflags |= LOOKUP_ACTIVE_LOW;
    if (flags & OF_GPIO_SINGLE_ENDED)
        lflags |= (flags & OF_GPIO_OPEN_DRAIN) ? LOOKUP_OPEN_DRAIN : LOOKUP_OPEN_SOURCE;
    if (flags & OF_GPIO_TRANSITORY)
        lflags |= LOOKUP_TRANSITORY;
    if (flags & OF_GPIO_PULL_UP)
        lflags |= LOOKUP_PULL_UP;
    if (flags & OF_GPIO_PULL_DOWN)
        lflags |= LOOKUP_PULL_DOWN;
    if (flags & OF_GPIO_PULL_DISABLE)
        lflags |= LOOKUP_PULL_DISABLE;
    return lflags;
}

// The idx-th line of a hog node, with its label, lookup and request flags.
gpio_desc* of_parse_own_gpio(device_node* np, gpio_chip* gc, unsigned idx, const char** name, u32* lflags,
                             gpiod_request_flags* dflags)
{
    device_node* chip_np = to_of_node(__dev_fwnode(&gc->gpiodev->dev));
    *lflags = 0;
    *dflags = GPIOD_ASIS;
    u32 cells;
    int ret = of_property_read_u32(chip_np, "#gpio-cells", &cells);
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    if (cells > u32(MAX_PHANDLE_ARGS))
        return ERR_PTR<gpio_desc>(-EINVAL);
    of_phandle_args gpiospec = {};
    gpiospec.node = chip_np;
    gpiospec.args_count = int(cells);
    for (u32 i = 0; i < cells; i++) {
        ret = of_property_read_u32_index(np, "gpios", idx * cells + i, &gpiospec.args[i]);
        if (ret)
            return ERR_PTR<gpio_desc>(ret);
    }
    u32 xlate_flags = 0;
    gpio_desc* desc = of_xlate_and_get_gpiod_flags(gc, &gpiospec, &xlate_flags);
    if (IS_ERR(desc))
        return desc;
    *lflags = of_convert_gpio_flags(xlate_flags);
    if (of_property_read_bool(np, "input")) {
        *dflags = GPIOD_IN;
    } else if (of_property_read_bool(np, "output-low")) {
        *dflags = GPIOD_OUT_LOW;
    } else if (of_property_read_bool(np, "output-high")) {
        *dflags = GPIOD_OUT_HIGH;
    } else {
        pr_warn("GPIO line %d (%pOFn): no hogging state specified, bailing out\n", desc_to_gpio(desc), np);
        return ERR_PTR<gpio_desc>(-EINVAL);
    }
    if (of_property_read_string(np, "line-name", name))
        *name = np->name;
    return desc;
}

int of_gpiochip_add_hog(gpio_chip* gc, device_node* hog)
{
    for (unsigned i = 0;; i++) {
        const char* name = nullptr;
        u32 lflags;
        gpiod_request_flags dflags;
        gpio_desc* desc = of_parse_own_gpio(hog, gc, i, &name, &lflags, &dflags);
        if (IS_ERR(desc))
            return 0;
        int ret = gpiod_hog(desc, name, lflags, dflags);
        if (ret)
            return ret;
    }
}

int of_gpiochip_scan_gpios(gpio_chip* gc)
{
    device_node* np = to_of_node(__dev_fwnode(&gc->gpiodev->dev));
    device_node* child;
    for_each_available_child_of_node(np, child) {
        if (!of_property_read_bool(child, "gpio-hog"))
            continue;
        int ret = of_gpiochip_add_hog(gc, child);
        if (ret) {
            of_node_put(child);
            return ret;
        }
        // The hog is the chip's: no device is made for its node.
        of_node_set_flag(child, OF_NODE_POPULATED);
    }
    return 0;
}

}  // namespace

// ---- Consumers ----

gpio_desc* of_get_named_gpiod_flags(const device_node* np, const char* propname, int index, u32* flags)
{
    of_phandle_args gpiospec;
    int ret = of_parse_phandle_with_args_map(np, propname, "gpio", index, &gpiospec);
    if (ret)
        return ERR_PTR<gpio_desc>(ret);
    gpio_desc* desc;
    gpio_device* gdev = gpio_device_find(&gpiospec, of_gpiochip_match_node_and_xlate);
    if (!gdev) {
        desc = ERR_PTR<gpio_desc>(-EPROBE_DEFER);
    } else {
        desc = of_xlate_and_get_gpiod_flags(gdev->chip, &gpiospec, flags);
        if (flags && !IS_ERR(desc))
            of_gpio_flags_quirks(np, propname, flags, index);
        gpio_device_put(gdev);
    }
    of_node_put(gpiospec.node);
    return desc;
}

gpio_desc* of_find_gpio(device_node* np, const char* con_id, unsigned int idx, u32* lookupflags)
{
    static const char* const suffixes[] = {"gpios", "gpio"};
    char prop_name[GPIO_PROP_NAME_MAX];
    u32 of_flags = 0;
    gpio_desc* desc = ERR_PTR<gpio_desc>(-ENOENT);
    for (const char* suffix : suffixes) {
        gpio_prop_name(prop_name, con_id, suffix);
        desc = of_get_named_gpiod_flags(np, prop_name, int(idx), &of_flags);
        if (!gpiod_not_found(desc))
            break;
    }
    if (gpiod_not_found(desc) && con_id)
        desc = of_find_gpio_rename(np, con_id, idx, &of_flags);
    if (IS_ERR(desc))
        return desc;
    *lookupflags = of_convert_gpio_flags(of_flags);
    return desc;
}

int of_gpio_named_count(const device_node* np, const char* propname)
{
    return of_count_phandle_with_args(np, propname, "#gpio-cells");
}

int of_gpio_get_count(device* dev, const char* con_id)
{
    static const char* const spi_controllers[] = {"fsl,spi", "aeroflexgaisler,spictrl", "ibm,ppc4xx-spi",
                                                  nullptr};
    static const char* const suffixes[] = {"gpios", "gpio"};
    device_node* np = to_of_node(__dev_fwnode(dev));
    // These controllers once named their chip selects "gpios".
    if (con_id && !strcmp(con_id, "cs") && of_device_compatible_match(np, spi_controllers)) {
        int ret = of_gpio_named_count(np, "gpios");
        if (ret > 0)
            return ret;
    }
    int ret = 0;
    for (const char* suffix : suffixes) {
        char propname[GPIO_PROP_NAME_MAX];
        gpio_prop_name(propname, con_id, suffix);
        ret = of_gpio_named_count(np, propname);
        if (ret > 0)
            break;
    }
    return ret ? ret : -ENOENT;
}

int of_get_named_gpio(const device_node* np, const char* propname, int index)
{
    gpio_desc* desc = of_get_named_gpiod_flags(np, propname, index, nullptr);
    if (IS_ERR(desc))
        return int(PTR_ERR(desc));
    return desc_to_gpio(desc);
}

// ---- Providers ----

int of_gpio_simple_xlate(gpio_chip* gc, const of_phandle_args* gpiospec, u32* flags)
{
    if (WARN_ON(gc->of_gpio_n_cells < 2))
        return -EINVAL;
    if (WARN_ON(u32(gpiospec->args_count) < gc->of_gpio_n_cells))
        return -EINVAL;
    if (gpiospec->args[0] >= gc->ngpio)
        return -EINVAL;
    if (flags)
        *flags = gpiospec->args[1];
    return int(gpiospec->args[0]);
}

int of_gpiochip_add(gpio_chip* gc)
{
    device_node* np = to_of_node(__dev_fwnode(&gc->gpiodev->dev));
    if (!np)
        return 0;
    if (!gc->of_xlate) {
        gc->of_gpio_n_cells = 2;
        gc->of_xlate = of_gpio_simple_xlate;
    }
    if (gc->of_gpio_n_cells > u32(MAX_PHANDLE_ARGS))
        return -EINVAL;
    return of_gpiochip_scan_gpios(gc);
}

void of_gpiochip_remove(gpio_chip* gc)
{
    device_node* np = to_of_node(__dev_fwnode(&gc->gpiodev->dev));
    if (!np)
        return;
    device_node* child;
    for_each_available_child_of_node(np, child) {
        if (of_property_read_bool(child, "gpio-hog"))
            of_node_clear_flag(child, OF_NODE_POPULATED);
    }
}

int of_mm_gpiochip_add_data(device_node* np, of_mm_gpiochip* mm_gc, void* data)
{
    gpio_chip* gc = &mm_gc->gc;
    int ret = -ENOMEM;
    gc->label = kasprintf(GFP_KERNEL, "%pOF", np);
    if (!gc->label)
        goto err0;
    mm_gc->regs = of_iomap(np, 0);
    if (!mm_gc->regs)
        goto err1;
    gc->base = -1;
    if (mm_gc->save_regs)
        mm_gc->save_regs(mm_gc);
    fwnode_handle_put(gc->fwnode);
    gc->fwnode = fwnode_handle_get(of_fwnode_handle(np));
    ret = gpiochip_add_data(gc, data);
    if (ret)
        goto err2;
    return 0;
err2:
    iounmap(mm_gc->regs);
err1:
    kfree(gc->label);
err0:
    pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
    return ret;
}

void of_mm_gpiochip_remove(of_mm_gpiochip* mm_gc)
{
    gpio_chip* gc = &mm_gc->gc;
    gpiochip_remove(gc);
    iounmap(mm_gc->regs);
    kfree(gc->label);
}

}  // namespace orvek
