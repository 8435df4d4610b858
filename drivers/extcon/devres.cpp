// The managed forms of the extcon calls: allocation, registration and
// notifiers undone when the owning device unbinds. Each release record is
// allocated first and attached only when the call succeeded; an explicit
// managed undo that finds no record warns.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/extcon.h>
#include <orvek/gfp.h>

namespace orvek {

namespace {

// Ties extcon resources to the lifetime of a device by storing what must be undone in a devres
// record. A record's release callback is both the undo action and the key under which devres finds
// it again, so each kind of resource has its own callback. The explicit undo calls hand
// devres_release that callback, a match function and the wanted value, and it runs the callback on
// the record it finds. Because devres unwinds newest first, a notifier or registration made after
// the allocation is undone while the extcon_dev still exists.
struct extcon_dev_notifier_devres {
    extcon_dev* edev;
    unsigned int id;
    notifier_block* nb;
};

int devm_extcon_dev_match(device*, void* res, void* data)
{
    // The record's payload is itself an extcon_dev pointer, so res is a pointer to that pointer,
    // while data is the bare device address it is compared with.
    auto** r = static_cast<extcon_dev**>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

int devm_extcon_notifier_match(device*, void* res, void* data)
{
    auto* r = static_cast<extcon_dev_notifier_devres*>(res);
    auto* want = static_cast<extcon_dev_notifier_devres*>(data);
    // All three fields must agree, since one block may be registered for several ids of the same
    // device and each registration has its own record.
    return r->edev == want->edev && r->id == want->id && r->nb == want->nb;
}

void devm_extcon_dev_release(device*, void* res) { extcon_dev_free(*static_cast<extcon_dev**>(res)); }

void devm_extcon_dev_unreg(device*, void* res) { extcon_dev_unregister(*static_cast<extcon_dev**>(res)); }

void devm_extcon_dev_notifier_unreg(device*, void* res)
{
    auto* r = static_cast<extcon_dev_notifier_devres*>(res);
    extcon_unregister_notifier(r->edev, r->id, r->nb);
}

void devm_extcon_dev_notifier_all_unreg(device*, void* res)
{
    auto* r = static_cast<extcon_dev_notifier_devres*>(res);
    extcon_unregister_notifier_all(r->edev, r->nb);
}

}  // namespace

extcon_dev* devm_extcon_dev_allocate(device* dev, const unsigned int* supported_cable)
{
    auto** ptr = static_cast<extcon_dev**>(devres_alloc(devm_extcon_dev_release, sizeof(extcon_dev*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    extcon_dev* edev = extcon_dev_allocate(supported_cable);
    if (IS_ERR(edev)) {
        // The record was never attached to dev, so devres_free drops it without running the
        // release callback on an unset pointer.
        devres_free(ptr);
        return edev;
    }
    // extcon_dev_register takes the extcon name from this parent and refuses a device without one.
    edev->dev.parent = dev;
    *ptr = edev;
    devres_add(dev, ptr);
    return edev;
}
EXPORT_SYMBOL(devm_extcon_dev_allocate);

void devm_extcon_dev_free(device* dev, extcon_dev* edev)
{
    WARN_ON(devres_release(dev, devm_extcon_dev_release, devm_extcon_dev_match, edev));
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_free);

int devm_extcon_dev_register(device* dev, extcon_dev* edev)
{
    auto** ptr = static_cast<extcon_dev**>(devres_alloc(devm_extcon_dev_unreg, sizeof(extcon_dev*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_dev_register(edev);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = edev;
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL(devm_extcon_dev_register);

void devm_extcon_dev_unregister(device* dev, extcon_dev* edev)
{
    // This record holds the same pointer as the allocation record; only the callback tells them
    // apart. The allocation stays attached to dev and is still freed later.
    WARN_ON(devres_release(dev, devm_extcon_dev_unreg, devm_extcon_dev_match, edev));
}
EXPORT_SYMBOL_GPL(devm_extcon_dev_unregister);

int devm_extcon_register_notifier(device* dev, extcon_dev* edev, unsigned int id, notifier_block* nb)
{
    auto* ptr = static_cast<extcon_dev_notifier_devres*>(
        devres_alloc(devm_extcon_dev_notifier_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_register_notifier(edev, id, nb);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = {edev, id, nb};
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_extcon_register_notifier);

void devm_extcon_unregister_notifier(device* dev, extcon_dev* edev, unsigned int id, notifier_block* nb)
{
    extcon_dev_notifier_devres want = {edev, id, nb};
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_unreg, devm_extcon_notifier_match, &want));
}
EXPORT_SYMBOL_GPL(devm_extcon_unregister_notifier);

int devm_extcon_register_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb)
{
    auto* ptr = static_cast<extcon_dev_notifier_devres*>(
        devres_alloc(devm_extcon_dev_notifier_all_unreg, sizeof(extcon_dev_notifier_devres), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = extcon_register_notifier_all(edev, nb);
    if (ret) {
        devres_free(ptr);
        return ret;
    }
    *ptr = {edev, 0, nb};
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_extcon_register_notifier_all);

void devm_extcon_unregister_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb)
{
    // The id plays no part in an all-cable registration, but the match compares it, so this zero
    // must equal the one stored at registration.
    extcon_dev_notifier_devres want = {edev, 0, nb};
    WARN_ON(devres_release(dev, devm_extcon_dev_notifier_all_unreg, devm_extcon_notifier_match, &want));
}
EXPORT_SYMBOL_GPL(devm_extcon_unregister_notifier_all);

}  // namespace orvek
