// Multicolor LEDs: the colour list and intensities of a class device, its
// "multi_intensity" and "multi_index" files, and the element brightness
// computed from the overall brightness.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/led-class-multicolor.h>
#include <orvek/math64.h>
#include <orvek/mutex.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Keeps a colour index, an intensity and a brightness per element on top of an ordinary LED class
// device. Registration checks the number of colours and attaches the extra sysfs files, then hands
// over to the LED class. Writing intensities stores them and sets the current brightness again;
// led_mc_calc_color_components turns an overall brightness into element values. The devm variants
// tie unregistration to the parent device's lifetime.
led_classdev_mc* mc_of(device* dev) { return lcdev_to_mccdev(static_cast<led_classdev*>(dev_get_drvdata(dev))); }

// Works in two passes under led_access: all values are parsed into a local array first, and stored
// only when the whole text is valid. With three colours, "10 20\n" fails on the third value and
// leaves the old intensities in place.
ssize_t multi_intensity_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    led_classdev_mc* mcled_cdev = mc_of(dev);
    led_classdev* led_cdev = &mcled_cdev->led_cdev;
    // Large enough because registration refuses more than LED_COLOR_ID_MAX colours.
    int intensity_value[LED_COLOR_ID_MAX];
    int nrchars, offset = 0;
    ssize_t ret = 0;

    mutex_lock(&led_cdev->led_access);
    for (unsigned i = 0; i < mcled_cdev->num_colors; i++) {
        // %n stores the characters consumed and does not count in sscanf's result, hence the test
        // against 1. For "255 0 16\n" the offset goes 3, 5, 8; with size 9 the single newline left
        // over is accepted.
        if (sscanf(buf + offset, "%i%n", &intensity_value[i], &nrchars) != 1) {
            ret = -EINVAL;
            goto err_out;
        }
        // Intensities scale the brightness: none is negative, and none is
        // more than the maximum the elements take.
        if (intensity_value[i] < 0) {
            ret = -EINVAL;
            goto err_out;
        }
        offset += nrchars;
    }
    // At most one trailing character, such as a newline.
    if (size_t(offset) + 1 < size) {
        ret = -EINVAL;
        goto err_out;
    }
    for (unsigned i = 0; i < mcled_cdev->num_colors; i++) {
        // Values above the maximum are clamped, not refused: with a maximum of 255, 300 is stored
        // as 255.
        unsigned v = unsigned(intensity_value[i]);
        mcled_cdev->subled_info[i].intensity = v < led_cdev->max_brightness ? v : led_cdev->max_brightness;
    }
    // Setting the unchanged brightness again brings the new intensities into effect. This is
    // skipped while the LED blinks in software.
    if (!test_bit(LED_BLINK_SW, &led_cdev->work_flags))
        led_set_brightness(led_cdev, led_cdev->brightness);
    ret = ssize_t(size);
err_out:
    mutex_unlock(&led_cdev->led_access);
    return ret;
}

ssize_t multi_intensity_show(device* dev, device_attribute*, char* buf)
{
    led_classdev_mc* mcled_cdev = mc_of(dev);
    int len = 0;
    for (unsigned i = 0; i < mcled_cdev->num_colors; i++) {
        len += sprintf(buf + len, "%d", int(mcled_cdev->subled_info[i].intensity));
        if (i < mcled_cdev->num_colors - 1)
            len += sprintf(buf + len, " ");
    }
    buf[len++] = '\n';
    return len;
}

ssize_t multi_index_show(device* dev, device_attribute*, char* buf)
{
    led_classdev_mc* mcled_cdev = mc_of(dev);
    int len = 0;
    for (unsigned i = 0; i < mcled_cdev->num_colors; i++) {
        unsigned index = mcled_cdev->subled_info[i].color_index;
        // The bound check keeps an out-of-range colour index from reading past led_colors.
        len += sprintf(buf + len, "%s", index < LED_COLOR_ID_MAX ? led_colors[index] : "");
        if (i < mcled_cdev->num_colors - 1)
            len += sprintf(buf + len, " ");
    }
    buf[len++] = '\n';
    return len;
}

device_attribute dev_attr_multi_intensity = {{"multi_intensity", 0644}, multi_intensity_show, multi_intensity_store};
device_attribute dev_attr_multi_index = {{"multi_index", 0444}, multi_index_show, nullptr};
attribute* led_multicolor_attrs[] = {&dev_attr_multi_intensity.attr, &dev_attr_multi_index.attr, nullptr};
const attribute_group led_multicolor_group = {.attrs = led_multicolor_attrs};
const attribute_group* led_multicolor_groups[] = {&led_multicolor_group, nullptr};

void devm_led_classdev_multicolor_release(device*, void* res)
{
    led_classdev_multicolor_unregister(*static_cast<led_classdev_mc**>(res));
}

// res points to the stored pointer, while data is the LED itself, so one level is dereferenced
// before comparing.
int devm_led_classdev_multicolor_match(device*, void* res, void* data)
{
    auto** p = static_cast<led_classdev_mc**>(res);
    if (WARN_ON(!p || !*p))
        return 0;
    return *p == data;
}

}  // namespace

// Scales each intensity by brightness / max, rounded to nearest by adding max / 2. With brightness
// 100, intensity 50 and max 255, 5000 + 127 = 5127, and 5127 / 255 gives 20, where plain division
// would give 19.
int led_mc_calc_color_components(led_classdev_mc* mcled_cdev, unsigned int brightness)
{
    led_classdev* led_cdev = &mcled_cdev->led_cdev;
    // A maximum of zero is replaced by 1 to avoid dividing by zero.
    u64 max = led_cdev->max_brightness ? led_cdev->max_brightness : 1;
    // In 64 bits: brightness times intensity overflows 32 bits for large
    // maxima.
    for (unsigned i = 0; i < mcled_cdev->num_colors; i++)
        mcled_cdev->subled_info[i].brightness =
            unsigned(div64_u64(u64(brightness) * mcled_cdev->subled_info[i].intensity + max / 2, max));
    return 0;
}

int led_classdev_multicolor_register_ext(device* parent, led_classdev_mc* mcled_cdev, led_init_data* init_data)
{
    if (!mcled_cdev)
        return -EINVAL;
    if (mcled_cdev->num_colors == 0 || mcled_cdev->num_colors > LED_COLOR_ID_MAX)
        return -EINVAL;
    led_classdev* led_cdev = &mcled_cdev->led_cdev;
    // Must be set before registering, because the class copies groups into the device before
    // adding it. Groups set by the caller are replaced.
    led_cdev->groups = led_multicolor_groups;
    return led_classdev_register_ext(parent, led_cdev, init_data);
}

void led_classdev_multicolor_unregister(led_classdev_mc* mcled_cdev)
{
    if (!mcled_cdev)
        return;
    led_classdev_unregister(&mcled_cdev->led_cdev);
}

int devm_led_classdev_multicolor_register_ext(device* parent, led_classdev_mc* mcled_cdev, led_init_data* init_data)
{
    // Allocated before registration, so running out of memory leaves nothing to undo.
    auto** dr = static_cast<led_classdev_mc**>(
        devres_alloc(devm_led_classdev_multicolor_release, sizeof(led_classdev_mc*), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = led_classdev_multicolor_register_ext(parent, mcled_cdev, init_data);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    *dr = mcled_cdev;
    devres_add(parent, dr);
    return 0;
}

void devm_led_classdev_multicolor_unregister(device* dev, led_classdev_mc* mcled_cdev)
{
    // Runs the release callback, which unregisters the LED; WARN_ON reports a nonzero result, such
    // as when no matching resource exists.
    WARN_ON(devres_release(dev, devm_led_classdev_multicolor_release, devm_led_classdev_multicolor_match, mcled_cdev));
}

EXPORT_SYMBOL(led_mc_calc_color_components);
EXPORT_SYMBOL(led_classdev_multicolor_register_ext);
EXPORT_SYMBOL(led_classdev_multicolor_unregister);
EXPORT_SYMBOL(devm_led_classdev_multicolor_register_ext);
EXPORT_SYMBOL(devm_led_classdev_multicolor_unregister);

}  // namespace orvek
