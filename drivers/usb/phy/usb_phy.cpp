// The USB PHY registry: PHYs registered by type or by device, looked up by
// type, node or phandle with managed forms, and each PHY's charger type,
// state and current range, announced on its notifier chain and by a
// "change" uevent.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/extcon.h>
#include <orvek/kobject.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/usb/phy.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

LIST_HEAD(phy_list);
spinlock_t phy_lock;

struct phy_devm {
    usb_phy* phy;
    notifier_block* nb;
};

const char* const usb_chger_state[] = {"USB_CHARGER_DEFAULT", "USB_CHARGER_PRESENT", "USB_CHARGER_ABSENT"};
const char* const usb_chger_type[] = {"USB_CHARGER_UNKNOWN_TYPE", "USB_CHARGER_SDP_TYPE", "USB_CHARGER_DCP_TYPE",
                                      "USB_CHARGER_CDP_TYPE", "USB_CHARGER_ACA_TYPE"};
const char* const usbphy_modes[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};

usb_phy* entry_of(list_head* pos) { return list_entry(pos, usb_phy, head); }

usb_phy* __usb_find_phy(usb_phy_type type)
{
    for (list_head* pos = phy_list.next; pos != &phy_list; pos = pos->next)
        if (entry_of(pos)->type == type)
            return entry_of(pos);
    return ERR_PTR<usb_phy>(-ENODEV);
}

usb_phy* __of_usb_find_phy(device_node* node)
{
    if (!of_device_is_available(node))
        return ERR_PTR<usb_phy>(-ENODEV);
    for (list_head* pos = phy_list.next; pos != &phy_list; pos = pos->next)
        if (entry_of(pos)->dev && entry_of(pos)->dev->of_node == node)
            return entry_of(pos);
    return ERR_PTR<usb_phy>(-EPROBE_DEFER);
}

usb_phy* __device_to_usb_phy(const device* dev)
{
    for (list_head* pos = phy_list.next; pos != &phy_list; pos = pos->next)
        if (entry_of(pos)->dev == dev)
            return entry_of(pos);
    return nullptr;
}

module* owner_of(usb_phy* phy) { return phy->dev && phy->dev->driver ? phy->dev->driver->owner : nullptr; }

const char* usb_phy_type_string(usb_phy_type type)
{
    switch (type) {
    case USB_PHY_TYPE_USB2:
        return "USB2 PHY";
    case USB_PHY_TYPE_USB3:
        return "USB3 PHY";
    default:
        return "UNKNOWN PHY TYPE";
    }
}

// The state and type texts of a PHY, under the list lock.
void usb_phy_get_charger_type_strings(const device* dev, const char** state, const char** type, int* err)
{
    spin_irqsave_guard guard(&phy_lock);
    usb_phy* phy = __device_to_usb_phy(dev);
    if (!phy) {
        *err = -ENODEV;
    } else {
        *state = usb_chger_state[phy->chg_state];
        *type = usb_chger_type[phy->chg_type];
        *err = 0;
    }
}

int usb_phy_uevent(const device* dev, kobj_uevent_env* env)
{
    const char* state;
    const char* type;
    int err;
    usb_phy_get_charger_type_strings(dev, &state, &type, &err);
    if (err)
        return err;
    char text[50];
    snprintf(text, sizeof text, "USB_CHARGER_STATE=%s", state);
    if (add_uevent_var(env, "%s", text))
        return -ENOMEM;
    snprintf(text, sizeof text, "USB_CHARGER_TYPE=%s", type);
    if (add_uevent_var(env, "%s", text))
        return -ENOMEM;
    return 0;
}

const device_type usb_phy_dev_type = {.name = "usb_phy", .uevent = usb_phy_uevent};

void usb_phy_notify_charger_work(work_struct* work)
{
    usb_phy* phy = container_of(work, usb_phy, chg_work);
    unsigned int min, max;
    switch (phy->chg_state) {
    case USB_CHARGER_PRESENT:
        usb_phy_get_charger_current(phy, &min, &max);
        atomic_notifier_call_chain(&phy->notifier, max, phy);
        break;
    case USB_CHARGER_ABSENT:
        phy->chg_cur = {DEFAULT_SDP_CUR_MIN, DEFAULT_SDP_CUR_MAX, DEFAULT_DCP_CUR_MIN, DEFAULT_DCP_CUR_MAX,
                        DEFAULT_CDP_CUR_MIN, DEFAULT_CDP_CUR_MAX, DEFAULT_ACA_CUR_MIN, DEFAULT_ACA_CUR_MAX};
        atomic_notifier_call_chain(&phy->notifier, 0, phy);
        break;
    default:
        dev_warn(phy->dev, "Unknown USB charger state: %d\n", int(phy->chg_state));
        return;
    }
    kobject_uevent(&phy->dev->kobj, KOBJ_CHANGE);
}

void __usb_phy_get_charger_type(usb_phy* usb_phy)
{
    static constexpr struct {
        unsigned int cable;
        usb_charger_type type;
    } order[] = {{EXTCON_CHG_USB_SDP, SDP_TYPE},
                 {EXTCON_CHG_USB_CDP, CDP_TYPE},
                 {EXTCON_CHG_USB_DCP, DCP_TYPE},
                 {EXTCON_CHG_USB_ACA, ACA_TYPE}};
    usb_phy->chg_type = UNKNOWN_TYPE;
    usb_phy->chg_state = USB_CHARGER_ABSENT;
    for (const auto& o : order) {
        if (extcon_get_state(usb_phy->edev, o.cable) > 0) {
            usb_phy->chg_type = o.type;
            usb_phy->chg_state = USB_CHARGER_PRESENT;
            break;
        }
    }
    schedule_work(&usb_phy->chg_work);
}

int usb_phy_get_charger_type(notifier_block* nb, unsigned long, void*)
{
    __usb_phy_get_charger_type(container_of(nb, usb_phy, type_nb));
    return NOTIFY_OK;
}

void usb_charger_init(usb_phy* usb_phy)
{
    usb_phy->chg_type = UNKNOWN_TYPE;
    usb_phy->chg_state = USB_CHARGER_DEFAULT;
    usb_phy->chg_cur = {DEFAULT_SDP_CUR_MIN, DEFAULT_SDP_CUR_MAX, DEFAULT_DCP_CUR_MIN, DEFAULT_DCP_CUR_MAX,
                        DEFAULT_CDP_CUR_MIN, DEFAULT_CDP_CUR_MAX, DEFAULT_ACA_CUR_MIN, DEFAULT_ACA_CUR_MAX};
    INIT_WORK(&usb_phy->chg_work, usb_phy_notify_charger_work);
}

int usb_add_extcon(usb_phy* x)
{
    if (!x->dev->of_node || !of_get_property(x->dev->of_node, "extcon", nullptr))
        return 0;
    x->edev = extcon_get_edev_by_phandle(x->dev, 0);
    if (IS_ERR(x->edev))
        return int(PTR_ERR(x->edev));
    x->id_edev = extcon_get_edev_by_phandle(x->dev, 1);
    if (IS_ERR(x->id_edev)) {
        x->id_edev = nullptr;
        dev_info(x->dev, "No separate ID extcon device\n");
    }
    int ret;
    if (x->vbus_nb.notifier_call) {
        ret = devm_extcon_register_notifier(x->dev, x->edev, EXTCON_USB, &x->vbus_nb);
        if (ret < 0) {
            dev_err(x->dev, "register VBUS notifier failed\n");
            return ret;
        }
    } else {
        x->type_nb.notifier_call = usb_phy_get_charger_type;
        static constexpr struct {
            unsigned int cable;
            const char* failure;
        } cables[] = {{EXTCON_CHG_USB_SDP, "register extcon USB SDP failed.\n"},
                      {EXTCON_CHG_USB_CDP, "register extcon USB CDP failed.\n"},
                      {EXTCON_CHG_USB_DCP, "register extcon USB DCP failed.\n"},
                      {EXTCON_CHG_USB_ACA, "register extcon USB ACA failed.\n"}};
        for (const auto& c : cables) {
            ret = devm_extcon_register_notifier(x->dev, x->edev, c.cable, &x->type_nb);
            if (ret) {
                dev_err(x->dev, "%s", c.failure);
                return ret;
            }
        }
    }
    if (x->id_nb.notifier_call) {
        extcon_dev* id_ext = x->id_edev ? x->id_edev : x->edev;
        ret = devm_extcon_register_notifier(x->dev, id_ext, EXTCON_USB_HOST, &x->id_nb);
        if (ret < 0) {
            dev_err(x->dev, "register ID notifier failed\n");
            return ret;
        }
    }
    if (x->type_nb.notifier_call)
        __usb_phy_get_charger_type(x);
    return 0;
}

void devm_usb_phy_release(device*, void* res) { usb_put_phy(*static_cast<usb_phy**>(res)); }

void devm_usb_phy_release2(device*, void* res)
{
    auto* r = static_cast<phy_devm*>(res);
    if (r->nb)
        atomic_notifier_chain_unregister(&r->phy->notifier, r->nb);
    usb_put_phy(r->phy);
}

int devm_usb_phy_match(device*, void* res, void* match_data)
{
    return *static_cast<usb_phy**>(res) == match_data;
}

unsigned int* max_current_of(usb_phy* phy)
{
    switch (phy->chg_type) {
    case SDP_TYPE:
        return &phy->chg_cur.sdp_max;
    case DCP_TYPE:
        return &phy->chg_cur.dcp_max;
    case CDP_TYPE:
        return &phy->chg_cur.cdp_max;
    case ACA_TYPE:
        return &phy->chg_cur.aca_max;
    default:
        return nullptr;
    }
}

}  // namespace

usb_phy* usb_get_phy(usb_phy_type type)
{
    unsigned long flags = spin_lock_irqsave(&phy_lock);
    usb_phy* phy = __usb_find_phy(type);
    if (IS_ERR(phy) || !try_module_get(owner_of(phy))) {
        spin_unlock_irqrestore(&phy_lock, flags);
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    get_device(phy->dev);
    spin_unlock_irqrestore(&phy_lock, flags);
    return phy;
}
EXPORT_SYMBOL(usb_get_phy);

usb_phy* devm_usb_get_phy(device* dev, usb_phy_type type)
{
    auto** ptr = static_cast<usb_phy**>(devres_alloc(devm_usb_phy_release, sizeof(usb_phy*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<usb_phy>(-ENOMEM);
    usb_phy* phy = usb_get_phy(type);
    if (IS_ERR(phy)) {
        devres_free(ptr);
        return phy;
    }
    *ptr = phy;
    devres_add(dev, ptr);
    return phy;
}
EXPORT_SYMBOL(devm_usb_get_phy);

usb_phy* devm_usb_get_phy_by_node(device* dev, device_node* node, notifier_block* nb)
{
    auto* devm = static_cast<phy_devm*>(devres_alloc(devm_usb_phy_release2, sizeof(phy_devm), GFP_KERNEL));
    if (!devm)
        return ERR_PTR<usb_phy>(-ENOMEM);
    unsigned long flags = spin_lock_irqsave(&phy_lock);
    usb_phy* phy = __of_usb_find_phy(node);
    if (IS_ERR(phy)) {
        spin_unlock_irqrestore(&phy_lock, flags);
        devres_free(devm);
        return phy;
    }
    if (!try_module_get(owner_of(phy))) {
        spin_unlock_irqrestore(&phy_lock, flags);
        devres_free(devm);
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    if (nb)
        atomic_notifier_chain_register(&phy->notifier, nb);
    devm->phy = phy;
    devm->nb = nb;
    devres_add(dev, devm);
    get_device(phy->dev);
    spin_unlock_irqrestore(&phy_lock, flags);
    return phy;
}
EXPORT_SYMBOL(devm_usb_get_phy_by_node);

usb_phy* devm_usb_get_phy_by_phandle(device* dev, const char* phandle, u8 index)
{
    if (!dev->of_node) {
        dev_dbg(dev, "device does not have a device node entry\n");
        return ERR_PTR<usb_phy>(-EINVAL);
    }
    device_node* node = of_parse_phandle(dev->of_node, phandle, index);
    if (!node) {
        dev_dbg(dev, "failed to get %s phandle in %pOF node\n", phandle, dev->of_node);
        return ERR_PTR<usb_phy>(-ENODEV);
    }
    return devm_usb_get_phy_by_node(dev, node, nullptr);
}
EXPORT_SYMBOL(devm_usb_get_phy_by_phandle);

void devm_usb_put_phy(device* dev, usb_phy* phy)
{
    int r = devres_release(dev, devm_usb_phy_release, devm_usb_phy_match, phy);
    if (r)
        WARN_ONCE(true, "%s %s: couldn't find PHY resource\n", dev->driver ? dev->driver->name : "",
                  dev_name(dev));
}
EXPORT_SYMBOL(devm_usb_put_phy);

void usb_put_phy(usb_phy* x)
{
    if (!x)
        return;
    module* owner = owner_of(x);
    put_device(x->dev);
    module_put(owner);
}
EXPORT_SYMBOL(usb_put_phy);

int usb_add_phy(usb_phy* x, usb_phy_type type)
{
    if (x->type != USB_PHY_TYPE_UNDEFINED) {
        dev_err(x->dev, "not accepting initialized PHY %s\n", x->label);
        return -EINVAL;
    }
    usb_charger_init(x);
    int ret = usb_add_extcon(x);
    if (ret)
        return ret;
    x->notifier = atomic_notifier_head{};
    spin_irqsave_guard guard(&phy_lock);
    for (list_head* pos = phy_list.next; pos != &phy_list; pos = pos->next) {
        if (entry_of(pos)->type == type) {
            ret = -EBUSY;
            dev_err(x->dev, "transceiver type %s already exists\n", usb_phy_type_string(type));
            break;
        }
    }
    if (!ret) {
        x->type = type;
        list_add_tail(&x->head, &phy_list);
    }
    return ret;
}
EXPORT_SYMBOL(usb_add_phy);

int usb_add_phy_dev(usb_phy* x)
{
    if (!x->dev) {
        pr_err("no device provided for PHY\n");
        return -EINVAL;
    }
    usb_charger_init(x);
    int ret = usb_add_extcon(x);
    if (ret)
        return ret;
    x->notifier = atomic_notifier_head{};
    {
        spin_irqsave_guard guard(&phy_lock);
        list_add_tail(&x->head, &phy_list);
    }
    x->dev->type = &usb_phy_dev_type;
    return 0;
}
EXPORT_SYMBOL(usb_add_phy_dev);

void usb_remove_phy(usb_phy* x)
{
    if (!x)
        return;
    spin_irqsave_guard guard(&phy_lock);
    list_del(&x->head);
}
EXPORT_SYMBOL(usb_remove_phy);

void usb_phy_set_charger_current(usb_phy* usb_phy, unsigned int mA)
{
    unsigned int* max = max_current_of(usb_phy);
    if (!max || *max == mA)
        return;
    unsigned int cap = usb_phy->chg_type == SDP_TYPE ? DEFAULT_SDP_CUR_MAX_SS : DEFAULT_DCP_CUR_MAX;
    *max = mA < cap ? mA : cap;
    schedule_work(&usb_phy->chg_work);
}
EXPORT_SYMBOL(usb_phy_set_charger_current);

void usb_phy_get_charger_current(usb_phy* usb_phy, unsigned int* min, unsigned int* max)
{
    switch (usb_phy->chg_type) {
    case SDP_TYPE:
        *min = usb_phy->chg_cur.sdp_min;
        *max = usb_phy->chg_cur.sdp_max;
        break;
    case DCP_TYPE:
        *min = usb_phy->chg_cur.dcp_min;
        *max = usb_phy->chg_cur.dcp_max;
        break;
    case CDP_TYPE:
        *min = usb_phy->chg_cur.cdp_min;
        *max = usb_phy->chg_cur.cdp_max;
        break;
    case ACA_TYPE:
        *min = usb_phy->chg_cur.aca_min;
        *max = usb_phy->chg_cur.aca_max;
        break;
    default:
        *min = 0;
        *max = 0;
        break;
    }
}
EXPORT_SYMBOL(usb_phy_get_charger_current);

void usb_phy_set_charger_state(usb_phy* usb_phy, usb_charger_state state)
{
    if (usb_phy->chg_state == state || !usb_phy->charger_detect)
        return;
    usb_phy->chg_state = state;
    usb_phy->chg_type = state == USB_CHARGER_PRESENT ? usb_phy->charger_detect(usb_phy) : UNKNOWN_TYPE;
    schedule_work(&usb_phy->chg_work);
}
EXPORT_SYMBOL(usb_phy_set_charger_state);

void usb_phy_set_event(usb_phy* x, unsigned long event) { x->last_event = event; }
EXPORT_SYMBOL(usb_phy_set_event);

usb_phy_interface of_usb_get_phy_mode(device_node* np)
{
    const char* phy_type;
    if (of_property_read_string(np, "phy_type", &phy_type) < 0)
        return USBPHY_INTERFACE_MODE_UNKNOWN;
    for (int i = 0; i < int(ARRAY_SIZE(usbphy_modes)); i++)
        if (!strcmp(phy_type, usbphy_modes[i]))
            return usb_phy_interface(i);
    return USBPHY_INTERFACE_MODE_UNKNOWN;
}
EXPORT_SYMBOL(of_usb_get_phy_mode);

}  // namespace orvek
