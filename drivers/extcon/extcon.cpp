// The class "extcon": registration of external-connector devices with one
// "cable.N" group per supported cable and the "mutually_exclusive" group,
// cable states with the exclusive-set check, properties and their
// capabilities, the per-cable and all-cable notifier chains, the change
// uevent of a synchronised change, and the look-ups by node and by name.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/extcon.h>
#include <orvek/gfp.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "extcon.h"

namespace orvek {

namespace {

// Keeps the state of external connectors as one bit per supported cable and tells listeners and
// user space about it. Registration counts the provider's cable list, builds the sysfs groups and
// notifier chains from it and puts the device on a global list; the look-ups walk that list under
// its mutex. Most calls turn a cable id into its position in the list, and that position selects
// the state bit, the cable record and the chain alike. Setting a state or property only stores it
// under the device's spinlock; extcon_sync, alone or through the _sync variants, then runs the
// chains and sends the uevent.
struct cable_info {
    unsigned int type;
    const char* name;
};

// Names and type bits by cable id; ids without a name are not cables.
struct cable_table_t {
    cable_info row[EXTCON_NUM];
};

constexpr cable_table_t make_cable_table()
{
    // Value initialisation leaves each id not assigned below with type 0 and a null name, so no
    // property is supported for it.
    cable_table_t t{};
    t.row[EXTCON_NONE] = {EXTCON_TYPE_MISC, "NONE"};
    t.row[EXTCON_USB] = {EXTCON_TYPE_USB, "USB"};
    t.row[EXTCON_USB_HOST] = {EXTCON_TYPE_USB, "USB-HOST"};
    // Two type bits let a cable take properties of both groups: this one accepts USB and charger
    // properties but refuses jack and display ones.
    t.row[EXTCON_CHG_USB_SDP] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "SDP"};
    t.row[EXTCON_CHG_USB_DCP] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "DCP"};
    t.row[EXTCON_CHG_USB_CDP] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "CDP"};
    t.row[EXTCON_CHG_USB_ACA] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "ACA"};
    t.row[EXTCON_CHG_USB_FAST] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "FAST-CHARGER"};
    t.row[EXTCON_CHG_USB_SLOW] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "SLOW-CHARGER"};
    t.row[EXTCON_CHG_WPT] = {EXTCON_TYPE_CHG, "WPT"};
    t.row[EXTCON_CHG_USB_PD] = {EXTCON_TYPE_CHG | EXTCON_TYPE_USB, "PD"};
    t.row[EXTCON_JACK_MICROPHONE] = {EXTCON_TYPE_JACK, "MICROPHONE"};
    t.row[EXTCON_JACK_HEADPHONE] = {EXTCON_TYPE_JACK, "HEADPHONE"};
    t.row[EXTCON_JACK_LINE_IN] = {EXTCON_TYPE_JACK, "LINE-IN"};
    t.row[EXTCON_JACK_LINE_OUT] = {EXTCON_TYPE_JACK, "LINE-OUT"};
    t.row[EXTCON_JACK_VIDEO_IN] = {EXTCON_TYPE_JACK, "VIDEO-IN"};
    t.row[EXTCON_JACK_VIDEO_OUT] = {EXTCON_TYPE_JACK, "VIDEO-OUT"};
    t.row[EXTCON_JACK_SPDIF_IN] = {EXTCON_TYPE_JACK, "SPDIF-IN"};
    t.row[EXTCON_JACK_SPDIF_OUT] = {EXTCON_TYPE_JACK, "SPDIF-OUT"};
    t.row[EXTCON_DISP_HDMI] = {EXTCON_TYPE_DISP, "HDMI"};
    t.row[EXTCON_DISP_MHL] = {EXTCON_TYPE_DISP, "MHL"};
    t.row[EXTCON_DISP_DVI] = {EXTCON_TYPE_DISP, "DVI"};
    t.row[EXTCON_DISP_VGA] = {EXTCON_TYPE_DISP, "VGA"};
    t.row[EXTCON_DISP_DP] = {EXTCON_TYPE_DISP | EXTCON_TYPE_USB, "DP"};
    t.row[EXTCON_DISP_HMD] = {EXTCON_TYPE_DISP | EXTCON_TYPE_USB, "HMD"};
    t.row[EXTCON_DISP_CVBS] = {EXTCON_TYPE_DISP, "CVBS"};
    t.row[EXTCON_DISP_EDP] = {EXTCON_TYPE_DISP, "EDP"};
    t.row[EXTCON_DOCK] = {EXTCON_TYPE_MISC, "DOCK"};
    t.row[EXTCON_JIG] = {EXTCON_TYPE_MISC, "JIG"};
    t.row[EXTCON_MECHANICAL] = {EXTCON_TYPE_MISC, "MECHANICAL"};
    return t;
}

constexpr cable_table_t cable_rows = make_cable_table();
constexpr const cable_info* cable_table = cable_rows.row;

// Guards the list of registered devices only; cable states, properties and chains are under each
// device's own spinlock.
DEFINE_MUTEX(extcon_dev_list_lock);
LIST_HEAD(extcon_dev_list);
DEFINE_IDA(extcon_dev_ids);
bool extcon_class_ready;

// The position of the id in the device's supported list, or -EINVAL.
int find_cable_index_by_id(const extcon_dev* edev, unsigned int id)
{
    // Before registration max_supported is 0, so the search fails for each id and callers never
    // reach the arrays that registration allocates. The EXTCON_NONE terminator is not counted
    // either, so it is not found.
    for (int i = 0; i < edev->max_supported; i++)
        if (edev->supported_cable[i] == id)
            return i;
    return -EINVAL;
}

// The cable type a property belongs to, or -EINVAL.
int get_extcon_type(unsigned int prop)
{
    if (prop <= EXTCON_PROP_USB_MAX)
        return int(EXTCON_TYPE_USB);
    if (prop >= EXTCON_PROP_CHG_MIN && prop <= EXTCON_PROP_CHG_MAX)
        return int(EXTCON_TYPE_CHG);
    if (prop >= EXTCON_PROP_JACK_MIN && prop <= EXTCON_PROP_JACK_MAX)
        return int(EXTCON_TYPE_JACK);
    if (prop >= EXTCON_PROP_DISP_MIN && prop <= EXTCON_PROP_DISP_MAX)
        return int(EXTCON_TYPE_DISP);
    return -EINVAL;
}

bool is_extcon_attached(const extcon_dev* edev, int index) { return (edev->state >> index) & 1; }

// Whether the property belongs to a type the cable id has.
bool is_extcon_property_supported(unsigned int id, unsigned int prop)
{
    if (id >= EXTCON_NUM)
        return false;
    int type = get_extcon_type(prop);
    // The sign check must come first: -EINVAL turned into an unsigned mask has many bits set and
    // would match nearly any cable type.
    return type > 0 && (cable_table[id].type & unsigned(type));
}

// The stored value of a property in its cable's array of that type.
extcon_property_value* property_slot(extcon_cable* cable, unsigned int prop)
{
    // The offset from the type's first property is the array index, so EXTCON_PROP_USB_MIN + 1
    // lands in usb_propval[1]. Callers reach this after property_cable_index has accepted the
    // property, which rules out the null result.
    switch (get_extcon_type(prop)) {
    case int(EXTCON_TYPE_USB):
        return &cable->usb_propval[prop - EXTCON_PROP_USB_MIN];
    case int(EXTCON_TYPE_CHG):
        return &cable->chg_propval[prop - EXTCON_PROP_CHG_MIN];
    case int(EXTCON_TYPE_JACK):
        return &cable->jack_propval[prop - EXTCON_PROP_JACK_MIN];
    case int(EXTCON_TYPE_DISP):
        return &cable->disp_propval[prop - EXTCON_PROP_DISP_MIN];
    default:
        return nullptr;
    }
}

// The cable's capability set of the property's type.
unsigned long* capability_bits(extcon_cable* cable, unsigned int prop)
{
    switch (get_extcon_type(prop)) {
    case int(EXTCON_TYPE_USB):
        return &cable->usb_bits;
    case int(EXTCON_TYPE_CHG):
        return &cable->chg_bits;
    case int(EXTCON_TYPE_JACK):
        return &cable->jack_bits;
    case int(EXTCON_TYPE_DISP):
        return &cable->disp_bits;
    default:
        return nullptr;
    }
}

// Gives the same offset that property_slot uses, here as a bit number in the capability word. The
// display type is the default case, so the property must already be known to be valid.
unsigned int property_bit(unsigned int prop)
{
    switch (get_extcon_type(prop)) {
    case int(EXTCON_TYPE_USB):
        return prop - EXTCON_PROP_USB_MIN;
    case int(EXTCON_TYPE_CHG):
        return prop - EXTCON_PROP_CHG_MIN;
    case int(EXTCON_TYPE_JACK):
        return prop - EXTCON_PROP_JACK_MIN;
    default:
        return prop - EXTCON_PROP_DISP_MIN;
    }
}

bool is_extcon_property_capability(extcon_cable* cable, unsigned int prop)
{
    return (*capability_bits(cable, prop) >> property_bit(prop)) & 1;
}

// Detaching a cable clears its property values of every type its id has.
void extcon_init_property(extcon_dev* edev, unsigned int id, int index)
{
    // Works on all values of a type at once and leaves the capability bits alone, so a reattached
    // cable supports the same properties with zeroed values. The caller holds the device lock.
    extcon_cable* cable = &edev->cables[index];
    unsigned int type = cable_table[id].type;
    if (type & EXTCON_TYPE_USB)
        memset(cable->usb_propval, 0, sizeof(cable->usb_propval));
    if (type & EXTCON_TYPE_CHG)
        memset(cable->chg_propval, 0, sizeof(cable->chg_propval));
    if (type & EXTCON_TYPE_JACK)
        memset(cable->jack_propval, 0, sizeof(cable->jack_propval));
    if (type & EXTCON_TYPE_DISP)
        memset(cable->disp_propval, 0, sizeof(cable->disp_propval));
}

// Whether the state breaks a mutually exclusive set.
bool check_mutually_exclusive(const extcon_dev* edev, u32 new_state)
{
    // The sets are bit masks over cable positions, not ids, and a zero mask ends the list. With
    // the mask 0x3, state 0x3 has two bits in the set and is refused, while 0x5 has only one and
    // passes.
    if (!edev->mutually_exclusive)
        return false;
    for (int i = 0; edev->mutually_exclusive[i]; i++)
        if (hweight32(new_state & edev->mutually_exclusive[i]) > 1)
            return true;
    return false;
}

extcon_dev* dev_to_extcon(device* dev) { return container_of(dev, extcon_dev, dev); }

ssize_t state_show(device* dev, device_attribute*, char* buf)
{
    extcon_dev* edev = dev_to_extcon(dev);
    // Without a cable list there are no names to print, so the raw state number is shown.
    // Otherwise there is one line per cable, such as "USB=1" followed by "USB-HOST=0".
    if (edev->max_supported == 0)
        return sysfs_emit(buf, "%u\n", edev->state);
    int count = 0;
    for (int i = 0; i < edev->max_supported; i++)
        count += sysfs_emit_at(buf, count, "%s=%d\n", cable_table[edev->supported_cable[i]].name,
                               int(is_extcon_attached(edev, i)));
    return count;
}

ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", dev_to_extcon(dev)->name);
}

ssize_t cable_name_show(device*, device_attribute* attr, char* buf)
{
    // The attribute is embedded in its cable record, which is how the shared show function learns
    // which cable is read. The member named here must be the one the function is installed on, or
    // the computed address is wrong.
    extcon_cable* cable = container_of(attr, extcon_cable, attr_name);
    unsigned int id = cable->edev->supported_cable[cable->cable_index];
    return sysfs_emit(buf, "%s\n", cable_table[id].name);
}

ssize_t cable_state_show(device*, device_attribute* attr, char* buf)
{
    extcon_cable* cable = container_of(attr, extcon_cable, attr_state);
    unsigned int id = cable->edev->supported_cable[cable->cable_index];
    return sysfs_emit(buf, "%d\n", extcon_get_state(cable->edev, id));
}

device_attribute dev_attr_state = {{"state", 0444}, state_show, nullptr};
device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
attribute* extcon_attrs[] = {&dev_attr_state.attr, &dev_attr_name.attr, nullptr};
const attribute_group extcon_group = {.attrs = extcon_attrs};
const attribute_group* extcon_groups[] = {&extcon_group, nullptr};

const device_class extcon_class = {
    .name = "extcon",
    .dev_groups = extcon_groups,
};

int create_extcon_class()
{
    // Both the initcall and extcon_dev_register come through here, so whichever runs first
    // registers the class and later calls return at once.
    if (extcon_class_ready)
        return 0;
    int ret = class_register(&extcon_class);
    if (ret)
        return ret;
    extcon_class_ready = true;
    return 0;
}

// The device's own release has nothing to free: the provider frees the
// record with extcon_dev_free.
void dummy_sysfs_dev_release(device*) {}

// One "cable.N" group with "name" and "state" per supported cable.
int extcon_alloc_cables(extcon_dev* edev)
{
    if (!edev->max_supported)
        return 0;
    edev->cables = static_cast<extcon_cable*>(kcalloc(size_t(edev->max_supported), sizeof(extcon_cable), GFP_KERNEL));
    if (!edev->cables)
        return -ENOMEM;
    for (int index = 0; index < edev->max_supported; index++) {
        extcon_cable* cable = &edev->cables[index];
        char* name = kasprintf(GFP_KERNEL, "cable.%d", index);
        if (!name) {
            // Only the names made so far are freed: a failure at index 2 frees those of 1 and 0.
            // Clearing the pointer afterwards makes the later extcon_free_all skip the cables.
            while (--index >= 0)
                kfree(edev->cables[index].attr_g.name);
            kfree(edev->cables);
            edev->cables = nullptr;
            return -ENOMEM;
        }
        // The back pointer and index let the show functions get from an attribute to the device
        // and the cable id.
        cable->edev = edev;
        cable->cable_index = index;
        cable->attrs[0] = &cable->attr_name.attr;
        cable->attrs[1] = &cable->attr_state.attr;
        cable->attrs[2] = nullptr;
        cable->attr_g.name = name;
        cable->attr_g.attrs = cable->attrs;
        cable->attr_name = {{"name", 0444}, cable_name_show, nullptr};
        cable->attr_state = {{"state", 0444}, cable_state_show, nullptr};
    }
    return 0;
}

void extcon_free_cables(extcon_dev* edev)
{
    if (!edev->cables)
        return;
    for (int index = 0; index < edev->max_supported; index++)
        kfree(edev->cables[index].attr_g.name);
    kfree(edev->cables);
    edev->cables = nullptr;
}

void extcon_free_muex(extcon_dev* edev)
{
    if (!edev->d_attrs_muex)
        return;
    // Stops at the first empty pointer, so it also fits a half-built array: if the third name
    // could not be allocated, entries 0 and 1 are freed and entry 2 ends the loop.
    for (int i = 0; edev->attrs_muex && edev->attrs_muex[i]; i++)
        kfree(edev->d_attrs_muex[i].attr.name);
    kfree(edev->d_attrs_muex);
    kfree(edev->attrs_muex);
    edev->d_attrs_muex = nullptr;
    edev->attrs_muex = nullptr;
}

// One attribute per exclusive set, named "0x%x" of its mask, with no access:
// the names alone show the sets.
int extcon_alloc_muex(extcon_dev* edev)
{
    if (!edev->mutually_exclusive || !edev->mutually_exclusive[0])
        return 0;
    int n = 0;
    while (edev->mutually_exclusive[n])
        n++;
    edev->d_attrs_muex = static_cast<device_attribute*>(kcalloc(size_t(n), sizeof(device_attribute), GFP_KERNEL));
    // The extra zeroed entry is the null terminator that sysfs and extcon_free_muex need to find
    // the end.
    edev->attrs_muex = static_cast<attribute**>(kcalloc(size_t(n) + 1, sizeof(attribute*), GFP_KERNEL));
    if (!edev->d_attrs_muex || !edev->attrs_muex) {
        kfree(edev->d_attrs_muex);
        kfree(edev->attrs_muex);
        edev->d_attrs_muex = nullptr;
        edev->attrs_muex = nullptr;
        return -ENOMEM;
    }
    for (int i = 0; i < n; i++) {
        char* name = kasprintf(GFP_KERNEL, "0x%x", edev->mutually_exclusive[i]);
        if (!name) {
            extcon_free_muex(edev);
            return -ENOMEM;
        }
        edev->d_attrs_muex[i].attr.name = name;
        edev->d_attrs_muex[i].attr.mode = 0;
        // The pointer is stored only once the name exists, which is what lets extcon_free_muex
        // clean up after a failure in this loop.
        edev->attrs_muex[i] = &edev->d_attrs_muex[i].attr;
    }
    edev->attr_g_muex.name = "mutually_exclusive";
    edev->attr_g_muex.attrs = edev->attrs_muex;
    return 0;
}

// The device type's groups: the cable groups, then the exclusive sets.
int extcon_alloc_groups(extcon_dev* edev)
{
    if (!edev->max_supported)
        return 0;
    // Two entries beyond the cables leave room for the exclusive-set group and the null
    // terminator. Two cables with exclusive sets use indexes 0 to 2, and index 3 stays null.
    auto** groups = static_cast<const attribute_group**>(
        kcalloc(size_t(edev->max_supported) + 2, sizeof(attribute_group*), GFP_KERNEL));
    if (!groups)
        return -ENOMEM;
    int n = 0;
    for (int index = 0; index < edev->max_supported; index++)
        groups[n++] = &edev->cables[index].attr_g;
    if (edev->mutually_exclusive && edev->attrs_muex)
        groups[n++] = &edev->attr_g_muex;
    edev->extcon_dev_type.groups = groups;
    // The driver core creates the type's groups while it adds the device, so this has to be in
    // place before device_register.
    edev->dev.type = &edev->extcon_dev_type;
    return 0;
}

// Undoes whatever registration built, complete or not: parts that were not allocated are null and
// are skipped. Once the device has been added, this may run only after it is removed, because its
// sysfs files point into this memory.
void extcon_free_all(extcon_dev* edev)
{
    kfree(edev->nh);
    edev->nh = nullptr;
    kfree(edev->extcon_dev_type.groups);
    edev->extcon_dev_type.groups = nullptr;
    edev->dev.type = nullptr;
    extcon_free_muex(edev);
    extcon_free_cables(edev);
}

// Cuts one attribute's text to an uevent variable: the final newline goes,
// and the whole variable is at most 119 characters. An empty text makes none.
bool uevent_variable(char* out, size_t out_size, const char* key, const char* text, ssize_t len)
{
    if (len <= 0)
        return false;
    if (text[len - 1] == '\n')
        len--;
    // A text of just a newline becomes empty by the cut above, so the length is tested a second
    // time.
    if (len <= 0)
        return false;
    // The precision is needed because the newline is still in the text. Only the last one is
    // dropped: "USB=1\nUSB-HOST=0\n" goes from 17 to 16 characters and keeps its inner newline.
    // With a 120-byte buffer, the key STATE and its equals sign leave 113 characters for the text.
    snprintf(out, out_size, "%s=%.*s", key, int(len), text);
    return true;
}

// The index of a cable that has the property's type, or -EINVAL.
int property_cable_index(const extcon_dev* edev, unsigned int id, unsigned int prop)
{
    if (!edev || !is_extcon_property_supported(id, prop))
        return -EINVAL;
    return find_cable_index_by_id(edev, id);
}

// Changes a notifier chain with interrupts disabled, as the state changes.
int change_chain(raw_notifier_head* nh, notifier_block* nb, bool add, spinlock_t* lock)
{
    // This is the lock that also guards the state bits, so a chain does not change while a state
    // is being stored.
    spin_irqsave_guard guard(lock);
    int ret = add ? raw_notifier_chain_register(nh, nb) : raw_notifier_chain_unregister(nh, nb);
    return ret;
}

// A cable's chain: -EINVAL without device, block or a supported id.
int change_cable_chain(extcon_dev* edev, unsigned int id, notifier_block* nb, bool add)
{
    if (!edev || !nb)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    return change_chain(&edev->nh[index], nb, add, &edev->lock);
}

}  // namespace

// Builds everything the device needs before making it visible, and undoes it in full on a failure.
// The provider must have set the parent, and the exclusive sets if it has such, beforehand, since
// both are read here and turned into the name and the sysfs groups.
int extcon_dev_register(extcon_dev* edev)
{
    int ret = create_extcon_class();
    if (ret < 0)
        return ret;
    if (!edev || !edev->supported_cable)
        return -EINVAL;

    int count = 0;
    // The list must end in EXTCON_NONE, or the count runs past it. USB, USB_HOST, NONE gives 2:
    // USB gets bit 0 and "cable.0", USB_HOST gets bit 1 and "cable.1".
    while (edev->supported_cable[count] != EXTCON_NONE)
        count++;
    edev->max_supported = count;
    // Every supported cable needs its own bit in the state word, so a longer list cannot be
    // represented.
    if (count > EXTCON_MAX_CABLES) {
        dev_err(&edev->dev, "exceed the maximum number of supported cables\n");
        return -EINVAL;
    }

    edev->dev.cls = &extcon_class;
    edev->dev.release = dummy_sysfs_dev_release;
    // The name is the parent's, kept as a pointer, and not the "extconN" name of the device
    // itself. Refusing a missing one here is what lets extcon_get_extcon_dev compare names on the
    // list without a null check.
    edev->name = edev->dev.parent ? dev_name(edev->dev.parent) : nullptr;
    if (IS_ERR_OR_NULL(edev->name)) {
        dev_err(&edev->dev, "extcon device name is null\n");
        return -EINVAL;
    }

    ret = ida_alloc(&extcon_dev_ids, GFP_KERNEL);
    if (ret < 0)
        return ret;
    // From here on each failure has to give the number back, as both error paths below do.
    edev->id = unsigned(ret);

    ret = extcon_alloc_cables(edev);
    if (!ret)
        ret = extcon_alloc_muex(edev);
    if (!ret)
        ret = extcon_alloc_groups(edev);
    if (!ret && edev->max_supported) {
        // Zeroed heads are empty chains, one for each cable position.
        edev->nh = static_cast<raw_notifier_head*>(
            kcalloc(size_t(edev->max_supported), sizeof(raw_notifier_head), GFP_KERNEL));
        if (!edev->nh)
            ret = -ENOMEM;
    }
    if (ret) {
        extcon_free_all(edev);
        ida_free(&extcon_dev_ids, edev->id);
        return ret;
    }

    // The lock must be ready before device_register, because the cable state files appear there
    // and reading one takes it. All cables start out detached.
    spin_lock_init(&edev->lock);
    edev->nh_all.head = nullptr;
    dev_set_name(&edev->dev, "extcon%u", edev->id);
    edev->state = 0;
    ret = device_register(&edev->dev);
    if (ret) {
        // A failed device_register still leaves a reference to drop, so put_device is required.
        // The release callback frees nothing, which is why the groups and chains are freed by hand
        // afterwards.
        put_device(&edev->dev);
        extcon_free_all(edev);
        ida_free(&extcon_dev_ids, edev->id);
        return ret;
    }

    // Listing comes last, so the look-ups find only devices whose registration succeeded.
    mutex_guard guard(&extcon_dev_list_lock);
    list_add(&edev->entry, &extcon_dev_list);
    return 0;
}
EXPORT_SYMBOL(extcon_dev_register);

void extcon_dev_unregister(extcon_dev* edev)
{
    if (!edev)
        return;
    {
        mutex_guard guard(&extcon_dev_list_lock);
        // The device leaves the list first so that no new look-up can return it while it is being
        // taken down.
        list_del(&edev->entry);
    }

    // The extra reference keeps the device object alive across device_unregister, so that its
    // groups can be freed before the last reference is dropped.
    if (!kobject_get_unless_zero(&edev->dev.kobj)) {
        dev_err(&edev->dev, "Failed to unregister extcon_dev\n");
        return;
    }
    ida_free(&extcon_dev_ids, edev->id);
    device_unregister(&edev->dev);
    // Must follow device_unregister, which removes the sysfs files that still point into these
    // groups and cable records.
    extcon_free_all(edev);
    put_device(&edev->dev);
}
EXPORT_SYMBOL(extcon_dev_unregister);

extcon_dev* extcon_dev_allocate(const unsigned int* supported_cable)
{
    if (!supported_cable)
        return ERR_PTR<extcon_dev>(-EINVAL);
    auto* edev = static_cast<extcon_dev*>(kzalloc(sizeof(extcon_dev), GFP_KERNEL));
    if (!edev)
        return ERR_PTR<extcon_dev>(-ENOMEM);
    edev->max_supported = 0;
    // Only the pointer is kept, so the caller's array must live as long as the device. The rest of
    // the record is zero, which means no exclusive sets until the provider assigns them.
    edev->supported_cable = supported_cable;
    return edev;
}
EXPORT_SYMBOL(extcon_dev_allocate);

// Frees the record alone. A registered device must go through extcon_dev_unregister first, which
// takes it off the list and frees its cables, groups and chains.
void extcon_dev_free(extcon_dev* edev) { kfree(edev); }
EXPORT_SYMBOL(extcon_dev_free);

// Announces the present state of one cable without changing it. It does not check whether anything
// changed, so each call runs both chains and sends a uevent.
int extcon_sync(extcon_dev* edev, unsigned int id)
{
    if (!edev)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;

    unsigned long flags = spin_lock_irqsave(&edev->lock);
    unsigned long state = is_extcon_attached(edev, index);
    spin_unlock_irqrestore(&edev->lock, flags);

    // The chains run in the caller's context, outside the state lock, so
    // that a listener can read the states it is told about.
    raw_notifier_call_chain(&edev->nh[index], state, edev);
    // Listeners on this chain get the same attached flag and device as those of the cable, but not
    // the id, so the arguments do not say which cable was meant.
    raw_notifier_call_chain(&edev->nh_all, state, edev);

    char* page = reinterpret_cast<char*>(get_zeroed_page(GFP_ATOMIC));
    if (!page) {
        dev_err(&edev->dev, "out of memory in extcon_set_state\n");
        // User space still gets a change event, only without the variables. The listeners have
        // already run by now, so -ENOMEM does not mean that nothing was announced.
        kobject_uevent(&edev->dev.kobj, KOBJ_CHANGE);
        return -ENOMEM;
    }
    // The page holds the attribute text and the two variables.
    constexpr size_t var_size = 120;
    char* text = page;
    // The variables take the last 240 bytes and the text the rest from the start. With a 4096-byte
    // page, NAME begins at 3856 and STATE at 3976.
    char* name_var = page + PAGE_SIZE - 2 * var_size;
    char* state_var = page + PAGE_SIZE - var_size;
    char* envp[3] = {};
    int env = 0;
    if (uevent_variable(name_var, var_size, "NAME", text, name_show(&edev->dev, nullptr, text)))
        envp[env++] = name_var;
    // NAME has been copied to its own buffer by now, so the text area can be reused for the state.
    memset(text, 0, PAGE_SIZE - 2 * var_size);
    if (uevent_variable(state_var, var_size, "STATE", text, state_show(&edev->dev, nullptr, text)))
        envp[env++] = state_var;
    envp[env] = nullptr;
    kobject_uevent_env(&edev->dev.kobj, KOBJ_CHANGE, envp);
    free_page(reinterpret_cast<unsigned long>(page));
    return 0;
}
EXPORT_SYMBOL(extcon_sync);

int extcon_get_state(extcon_dev* edev, unsigned int id)
{
    if (!edev)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;
    // Held until the return. Since the spinlock is not recursive, this function must not be called
    // with the device lock already held.
    spin_irqsave_guard guard(&edev->lock);
    int state = int(is_extcon_attached(edev, index));
    return state;
}
EXPORT_SYMBOL_GPL(extcon_get_state);

// Stores the new state silently; listeners and user space learn of it only through extcon_sync.
// Setting the state a cable already has succeeds and changes nothing.
int extcon_set_state(extcon_dev* edev, unsigned int id, bool state)
{
    if (!edev)
        return -EINVAL;
    int index = find_cable_index_by_id(edev, id);
    if (index < 0)
        return index;

    spin_irqsave_guard guard(&edev->lock);
    int ret = 0;
    if (is_extcon_attached(edev, index) != state) {
        // With state 0x1, attaching position 1 gives 0x3. If 0x3 is also an exclusive set, the
        // call returns -EPERM and the state stays 0x1, so the first cable has to be detached
        // before the second is attached.
        u32 bit = 1u << index;
        u32 new_state = state ? edev->state | bit : edev->state & ~bit;
        if (check_mutually_exclusive(edev, new_state)) {
            ret = -EPERM;
        } else {
            // The values are cleared only after the check has passed and under the same lock as
            // the state change, so a refused change leaves them as they were.
            if (!state)
                extcon_init_property(edev, id, index);
            edev->state = new_state;
        }
    }
    return ret;
}
EXPORT_SYMBOL(extcon_set_state);

int extcon_set_state_sync(extcon_dev* edev, unsigned int id, bool state)
{
    int ret = extcon_set_state(edev, id, state);
    if (ret < 0)
        return ret;
    // Reached even when the state was already the requested one, so listeners can be called
    // repeatedly with the same value.
    return extcon_sync(edev, id);
}
EXPORT_SYMBOL(extcon_set_state_sync);

int extcon_get_property(extcon_dev* edev, unsigned int id, unsigned int prop, extcon_property_value* prop_val)
{
    if (!prop_val)
        return -EINVAL;
    // Cleared before the checks, so a failing call leaves 0 rather than stale data. A detached
    // cable also gives 0, but with a successful return.
    prop_val->intval = 0;
    int index = property_cable_index(edev, id, prop);
    if (index < 0)
        return index;

    spin_irqsave_guard guard(&edev->lock);
    extcon_cable* cable = &edev->cables[index];
    int ret = 0;
    if (!is_extcon_property_capability(cable, prop))
        ret = -EPERM;
    else if (is_extcon_attached(edev, index))
        *prop_val = *property_slot(cable, prop);
    return ret;
}
EXPORT_SYMBOL_GPL(extcon_get_property);

// The cable need not be attached. A value stored while it is detached reads back as 0 until it is
// attached, and the next detach wipes it.
int extcon_set_property(extcon_dev* edev, unsigned int id, unsigned int prop, extcon_property_value prop_val)
{
    int index = property_cable_index(edev, id, prop);
    if (index < 0)
        return index;

    spin_irqsave_guard guard(&edev->lock);
    extcon_cable* cable = &edev->cables[index];
    int ret = 0;
    // The provider has to declare the property with extcon_set_property_capability first,
    // otherwise the result is -EPERM. A property of a type the cable does not have was already
    // refused with -EINVAL.
    if (!is_extcon_property_capability(cable, prop))
        ret = -EPERM;
    else
        *property_slot(cable, prop) = prop_val;
    return ret;
}
EXPORT_SYMBOL(extcon_set_property);

int extcon_set_property_sync(extcon_dev* edev, unsigned int id, unsigned int prop,
                             extcon_property_value prop_val)
{
    int ret = extcon_set_property(edev, id, prop, prop_val);
    if (ret < 0)
        return ret;
    // The chains receive the cable's attached flag, not the property, so a listener has to read
    // the new value with extcon_get_property.
    return extcon_sync(edev, id);
}
EXPORT_SYMBOL_GPL(extcon_set_property_sync);

// Has three outcomes: 1 when declared, 0 when the cable could have the property but it was not
// declared, and negative when the id or property does not fit. Testing for non-zero alone would
// take an error for a yes.
int extcon_get_property_capability(extcon_dev* edev, unsigned int id, unsigned int prop)
{
    int index = property_cable_index(edev, id, prop);
    if (index < 0)
        return index;
    return int(is_extcon_property_capability(&edev->cables[index], prop));
}
EXPORT_SYMBOL_GPL(extcon_get_property_capability);

// Works only after registration, which allocates the cable records and makes the id findable.
// Registering the device again allocates zeroed records, so the capabilities must then be declared
// anew.
int extcon_set_property_capability(extcon_dev* edev, unsigned int id, unsigned int prop)
{
    int index = property_cable_index(edev, id, prop);
    if (index < 0)
        return index;
    extcon_cable* cable = &edev->cables[index];
    *capability_bits(cable, prop) |= 1ul << property_bit(prop);
    return 0;
}
EXPORT_SYMBOL(extcon_set_property_capability);

int extcon_register_notifier(extcon_dev* edev, unsigned int id, notifier_block* nb)
{
    return change_cable_chain(edev, id, nb, true);
}
EXPORT_SYMBOL_GPL(extcon_register_notifier);

int extcon_unregister_notifier(extcon_dev* edev, unsigned int id, notifier_block* nb)
{
    return change_cable_chain(edev, id, nb, false);
}
EXPORT_SYMBOL_GPL(extcon_unregister_notifier);

int extcon_register_notifier_all(extcon_dev* edev, notifier_block* nb)
{
    if (!edev || !nb)
        return -EINVAL;
    // Needs no cable index, since this chain is part of the device record. Registration empties
    // it, so blocks have to be added after that.
    return change_chain(&edev->nh_all, nb, true, &edev->lock);
}
EXPORT_SYMBOL_GPL(extcon_register_notifier_all);

int extcon_unregister_notifier_all(extcon_dev* edev, notifier_block* nb)
{
    if (!edev || !nb)
        return -EINVAL;
    return change_chain(&edev->nh_all, nb, false, &edev->lock);
}
EXPORT_SYMBOL_GPL(extcon_unregister_notifier_all);

extcon_dev* extcon_find_edev_by_node(device_node* node)
{
    // The default answer asks the caller to retry its probe later, as the provider may simply not
    // have registered yet.
    extcon_dev* found = ERR_PTR<extcon_dev>(-EPROBE_DEFER);
    mutex_guard guard(&extcon_dev_list_lock);
    // Walked by link: the list head is no extcon_dev, and the record's
    // alignment is stricter than the head's.
    for (list_head* pos = extcon_dev_list.next; pos != &extcon_dev_list; pos = pos->next) {
        extcon_dev* edev = list_entry(pos, extcon_dev, entry);
        // The node belongs to the provider's parent device, so that is where it is compared.
        if (edev->dev.parent && edev->dev.parent->of_node == node) {
            found = edev;
            break;
        }
    }
    return found;
}
EXPORT_SYMBOL_GPL(extcon_find_edev_by_node);

extcon_dev* extcon_get_edev_by_phandle(device* dev, int index)
{
    if (!dev || !dev->of_node)
        return ERR_PTR<extcon_dev>(-EINVAL);
    device_node* node = of_parse_phandle(dev->of_node, "extcon", index);
    if (!node)
        return ERR_PTR<extcon_dev>(-ENODEV);
    extcon_dev* edev = extcon_find_edev_by_node(node);
    // of_parse_phandle returned the node with a reference. The look-up only compares its address,
    // so the reference can be dropped before the result is used.
    of_node_put(node);
    return edev;
}
EXPORT_SYMBOL_GPL(extcon_get_edev_by_phandle);

extcon_dev* extcon_get_extcon_dev(const char* extcon_name)
{
    if (!extcon_name)
        return ERR_PTR<extcon_dev>(-EINVAL);
    extcon_dev* found = ERR_PTR<extcon_dev>(-EPROBE_DEFER);
    mutex_guard guard(&extcon_dev_list_lock);
    for (list_head* pos = extcon_dev_list.next; pos != &extcon_dev_list; pos = pos->next) {
        extcon_dev* edev = list_entry(pos, extcon_dev, entry);
        // Matches the parent's device name that registration stored; a name such as "extcon0" is
        // not what is compared here. No reference is taken on the result, so the caller depends on
        // the provider staying registered.
        if (!strcmp(edev->name, extcon_name)) {
            found = edev;
            break;
        }
    }
    return found;
}
EXPORT_SYMBOL_GPL(extcon_get_extcon_dev);

const char* extcon_get_edev_name(extcon_dev* edev) { return edev ? edev->name : nullptr; }
EXPORT_SYMBOL_GPL(extcon_get_edev_name);

namespace {

int extcon_class_init() { return create_extcon_class(); }
device_initcall(extcon_class_init);

}  // namespace

}  // namespace orvek
