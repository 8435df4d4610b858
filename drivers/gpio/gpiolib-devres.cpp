// The managed forms: a line, a list, a number or a whole chip tied to a
// device, released by the driver model when the device's driver unbinds.
// Each entry holds one pointer-sized value, and two entries match when
// their values are equal.
#include "gpiolib.h"

#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio.h>

namespace orvek {

namespace {

// Ties GPIO resources to a device through the driver model's managed-resource list. The acquiring
// functions take a line, line array or number from the plain gpiolib calls, store it in a small
// devres slot and add that slot to the device, which later hands it to the matching release
// callback. A slot is filled before it is added, because its callback reads the stored value. The
// put and unhinge functions find a slot by release callback and stored pointer, so both must agree
// with what was added. Whole chips use a devm action instead of a slot.
void devm_gpiod_release(device*, void* res) { gpiod_put(*static_cast<gpio_desc**>(res)); }

void devm_gpiod_release_array(device*, void* res) { gpiod_put_array(*static_cast<gpio_desc_list**>(res)); }

void devm_gpio_release(device*, void* res) { gpio_free(*static_cast<int*>(res)); }

void devm_gpio_chip_release(void* data) { gpiochip_remove(static_cast<gpio_chip*>(data)); }

// The stored slot and the caller's argument are both addresses of a pointer, so each is
// dereferenced once before comparing. Only the pointer value counts, which lets lines and line
// arrays share this function; the release callback passed alongside keeps the two kinds apart.
int devm_gpiod_match(device*, void* res, void* data) { return *static_cast<void**>(res) == *static_cast<void**>(data); }

// Only -ENOENT becomes null, meaning the line is simply not described. Other errors, such as
// -EPROBE_DEFER, stay error pointers so that the caller's probe still sees them.
gpio_desc* optional(gpio_desc* desc) { return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT ? nullptr : desc; }

}  // namespace

gpio_desc* devm_gpiod_get_index(device* dev, const char* con_id, unsigned int idx, gpiod_request_flags flags)
{
    gpio_desc* desc = gpiod_get_index(dev, con_id, idx, flags);
    if (IS_ERR(desc))
        return desc;
    // A shared line is managed once per device.
    if (flags & REQ_NONEXCLUSIVE) {
        // A slot that already holds this descriptor will put it at unbind, so adding a second one
        // would put the same line twice.
        if (devres_find(dev, devm_gpiod_release, devm_gpiod_match, &desc))
            return desc;
    }
    auto** dr = static_cast<gpio_desc**>(devres_alloc(devm_gpiod_release, sizeof(gpio_desc*), GFP_KERNEL));
    if (!dr) {
        // Here the line is acquired before the slot, so a failed allocation has to give the line
        // back by hand.
        gpiod_put(desc);
        return ERR_PTR<gpio_desc>(-ENOMEM);
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

gpio_desc* devm_gpiod_get(device* dev, const char* con_id, gpiod_request_flags flags)
{
    return devm_gpiod_get_index(dev, con_id, 0, flags);
}

gpio_desc* devm_gpiod_get_optional(device* dev, const char* con_id, gpiod_request_flags flags)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0, flags);
}

gpio_desc* devm_gpiod_get_index_optional(device* dev, const char* con_id, unsigned int idx,
                                         gpiod_request_flags flags)
{
    return optional(devm_gpiod_get_index(dev, con_id, idx, flags));
}

gpio_desc* devm_fwnode_gpiod_get_index(device* dev, fwnode_handle* fwnode, const char* con_id, int index,
                                       gpiod_request_flags flags, const char* label)
{
    // Allocating the slot first means a failed lookup has only the unused slot to undo.
    // devres_free does not run the release callback, so the empty slot is never read as a
    // descriptor.
    auto** dr = static_cast<gpio_desc**>(devres_alloc(devm_gpiod_release, sizeof(gpio_desc*), GFP_KERNEL));
    if (!dr)
        return ERR_PTR<gpio_desc>(-ENOMEM);
    gpio_desc* desc = fwnode_gpiod_get_index(fwnode, con_id, index, flags, label);
    if (IS_ERR(desc)) {
        devres_free(dr);
        return desc;
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}

gpio_desc_list* devm_gpiod_get_array(device* dev, const char* con_id, gpiod_request_flags flags)
{
    auto** dr =
        static_cast<gpio_desc_list**>(devres_alloc(devm_gpiod_release_array, sizeof(gpio_desc_list*), GFP_KERNEL));
    if (!dr)
        return ERR_PTR<gpio_desc_list>(-ENOMEM);
    gpio_desc_list* descs = gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs)) {
        devres_free(dr);
        return descs;
    }
    *dr = descs;
    devres_add(dev, dr);
    return descs;
}

gpio_desc_list* devm_gpiod_get_array_optional(device* dev, const char* con_id, gpiod_request_flags flags)
{
    gpio_desc_list* descs = devm_gpiod_get_array(dev, con_id, flags);
    if (IS_ERR(descs) && PTR_ERR(descs) == -ENOENT)
        return nullptr;
    return descs;
}

void devm_gpiod_put(device* dev, gpio_desc* desc)
{
    // Removes the slot and runs its callback, which puts the line. The address of the parameter is
    // passed because devm_gpiod_match dereferences it; a warning appears when this device manages
    // no such line.
    WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, &desc));
}

void devm_gpiod_put_array(device* dev, gpio_desc_list* descs)
{
    WARN_ON(devres_release(dev, devm_gpiod_release_array, devm_gpiod_match, &descs));
}

void devm_gpiod_unhinge(device* dev, gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc))
        return;
    // devres_destroy drops the slot without calling the release callback, so the line stays
    // requested and the caller becomes responsible for putting it.
    int ret = devres_destroy(dev, devm_gpiod_release, devm_gpiod_match, &desc);
    // A shared line may be unhinged by each of its users.
    if (ret == -ENOENT)
        return;
    WARN_ON(ret);
}

int devm_gpio_request(device* dev, int gpio, const char* label)
{
    auto* dr = static_cast<int*>(devres_alloc(devm_gpio_release, sizeof(int), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    // Any failure, including -EPROBE_DEFER for a number whose chip is not there yet, is returned
    // unchanged once the slot is freed.
    int rc = gpio_request(gpio, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

int devm_gpio_request_one(device* dev, int gpio, u32 flags, const char* label)
{
    auto* dr = static_cast<int*>(devres_alloc(devm_gpio_release, sizeof(int), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request_one(gpio, flags, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}

int devm_gpiochip_add_data_with_key(device* dev, gpio_chip* gc, void* data, void* lock_key, void* request_key)
{
    int ret = gpiochip_add_data_with_key(gc, data, lock_key, request_key);
    if (ret < 0)
        return ret;
    ret = devm_add_action(dev, devm_gpio_chip_release, gc);
    // devm_add_action does not run the action when it fails, so the chip just added must be
    // removed here or it would stay registered with nothing to remove it.
    if (ret)
        gpiochip_remove(gc);
    return ret;
}

}  // namespace orvek
