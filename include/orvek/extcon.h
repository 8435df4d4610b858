// External connectors: a device ("extcon%d" in the class "extcon") that
// reports which cables are attached to a connector and properties of each,
// with per-cable and all-cable notifier chains and a change uevent for every
// synchronised change. Providers set states and properties; consumers look
// the device up by phandle or by name and read or listen.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/spinlock.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>

namespace orvek {

// Cable identifiers (0 ends a device's list of supported cables).
constexpr unsigned int EXTCON_NONE = 0;
constexpr unsigned int EXTCON_USB = 1;
constexpr unsigned int EXTCON_USB_HOST = 2;
constexpr unsigned int EXTCON_CHG_USB_SDP = 5;
constexpr unsigned int EXTCON_CHG_USB_DCP = 6;
constexpr unsigned int EXTCON_CHG_USB_CDP = 7;
constexpr unsigned int EXTCON_CHG_USB_ACA = 8;
constexpr unsigned int EXTCON_CHG_USB_FAST = 9;
constexpr unsigned int EXTCON_CHG_USB_SLOW = 10;
constexpr unsigned int EXTCON_CHG_WPT = 11;
constexpr unsigned int EXTCON_CHG_USB_PD = 12;
constexpr unsigned int EXTCON_JACK_MICROPHONE = 20;
constexpr unsigned int EXTCON_JACK_HEADPHONE = 21;
constexpr unsigned int EXTCON_JACK_LINE_IN = 22;
constexpr unsigned int EXTCON_JACK_LINE_OUT = 23;
constexpr unsigned int EXTCON_JACK_VIDEO_IN = 24;
constexpr unsigned int EXTCON_JACK_VIDEO_OUT = 25;
constexpr unsigned int EXTCON_JACK_SPDIF_IN = 26;
constexpr unsigned int EXTCON_JACK_SPDIF_OUT = 27;
constexpr unsigned int EXTCON_DISP_HDMI = 40;
constexpr unsigned int EXTCON_DISP_MHL = 41;
constexpr unsigned int EXTCON_DISP_DVI = 42;
constexpr unsigned int EXTCON_DISP_VGA = 43;
constexpr unsigned int EXTCON_DISP_DP = 44;
constexpr unsigned int EXTCON_DISP_HMD = 45;
constexpr unsigned int EXTCON_DISP_CVBS = 46;
constexpr unsigned int EXTCON_DISP_EDP = 47;
constexpr unsigned int EXTCON_DOCK = 60;
constexpr unsigned int EXTCON_JIG = 61;
constexpr unsigned int EXTCON_MECHANICAL = 62;
constexpr unsigned int EXTCON_NUM = 63;

// Cable type bits.
constexpr unsigned int EXTCON_TYPE_USB = 1u << 0;
constexpr unsigned int EXTCON_TYPE_CHG = 1u << 1;
constexpr unsigned int EXTCON_TYPE_JACK = 1u << 2;
constexpr unsigned int EXTCON_TYPE_DISP = 1u << 3;
constexpr unsigned int EXTCON_TYPE_MISC = 1u << 4;

// Property identifiers, by the cable type they need.
constexpr unsigned int EXTCON_PROP_USB_VBUS = 0;
constexpr unsigned int EXTCON_PROP_USB_TYPEC_POLARITY = 1;
constexpr unsigned int EXTCON_PROP_USB_SS = 2;
constexpr unsigned int EXTCON_PROP_USB_MIN = 0;
constexpr unsigned int EXTCON_PROP_USB_MAX = 2;
constexpr unsigned int EXTCON_PROP_USB_CNT = EXTCON_PROP_USB_MAX - EXTCON_PROP_USB_MIN + 1;
constexpr unsigned int EXTCON_PROP_CHG_MIN = 50;
constexpr unsigned int EXTCON_PROP_CHG_MAX = 50;
constexpr unsigned int EXTCON_PROP_CHG_CNT = EXTCON_PROP_CHG_MAX - EXTCON_PROP_CHG_MIN + 1;
constexpr unsigned int EXTCON_PROP_JACK_MIN = 100;
constexpr unsigned int EXTCON_PROP_JACK_MAX = 100;
constexpr unsigned int EXTCON_PROP_JACK_CNT = EXTCON_PROP_JACK_MAX - EXTCON_PROP_JACK_MIN + 1;
constexpr unsigned int EXTCON_PROP_DISP_HPD = 150;
constexpr unsigned int EXTCON_PROP_DISP_MIN = 150;
constexpr unsigned int EXTCON_PROP_DISP_MAX = 151;
constexpr unsigned int EXTCON_PROP_DISP_CNT = EXTCON_PROP_DISP_MAX - EXTCON_PROP_DISP_MIN + 1;

// A property value.
union extcon_property_value {
    int intval;
};

// The most cables one device supports (one state bit each).
constexpr int EXTCON_MAX_CABLES = 32;

struct extcon_cable;

struct extcon_dev {
    const char* name;                  // the parent device's name, set at registration
    const unsigned int* supported_cable;  // cable ids ended by EXTCON_NONE (the driver's)
    const u32* mutually_exclusive;     // masks over cable indices ended by 0 (optional)
    device dev;
    unsigned int id;
    raw_notifier_head nh_all;
    raw_notifier_head* nh;             // one chain per cable
    list_head entry;                   // in the extcon list
    int max_supported;
    spinlock_t lock;                   // guards the state, the properties and the chains
    u32 state;                         // bit i: cable i attached
    device_type extcon_dev_type;
    extcon_cable* cables;
    attribute_group attr_g_muex;
    attribute** attrs_muex;
    device_attribute* d_attrs_muex;
};

ORVEK_C_BEGIN

// Provider side.
extcon_dev* extcon_dev_allocate(const unsigned int* supported_cable);
void extcon_dev_free(extcon_dev* edev);
extcon_dev* devm_extcon_dev_allocate(device* dev, const unsigned int* supported_cable);
void devm_extcon_dev_free(device* dev, extcon_dev* edev);
int extcon_dev_register(extcon_dev* edev);
void extcon_dev_unregister(extcon_dev* edev);
int devm_extcon_dev_register(device* dev, extcon_dev* edev);
void devm_extcon_dev_unregister(device* dev, extcon_dev* edev);

int extcon_set_state(extcon_dev* edev, unsigned int id, bool state);
int extcon_set_state_sync(extcon_dev* edev, unsigned int id, bool state);
int extcon_sync(extcon_dev* edev, unsigned int id);
int extcon_set_property(extcon_dev* edev, unsigned int id, unsigned int prop, extcon_property_value prop_val);
int extcon_set_property_sync(extcon_dev* edev, unsigned int id, unsigned int prop,
                             extcon_property_value prop_val);
int extcon_set_property_capability(extcon_dev* edev, unsigned int id, unsigned int prop);

// Consumer side.
int extcon_get_state(extcon_dev* edev, unsigned int id);
int extcon_get_property(extcon_dev* edev, unsigned int id, unsigned int prop, extcon_property_value* prop_val);
int extcon_get_property_capability(extcon_dev* edev, unsigned int id, unsigned int prop);

int extcon_register_notifier(extcon_dev* edev, unsigned int id, notifier_block* nb);
int extcon_unregister_notifier(extcon_dev* edev, unsigned int id, notifier_block* nb);
int extcon_register_notifier_all(extcon_dev* edev, notifier_block* nb);
int extcon_unregister_notifier_all(extcon_dev* edev, notifier_block* nb);
int devm_extcon_register_notifier(device* dev, extcon_dev* edev, unsigned int id, notifier_block* nb);
void devm_extcon_unregister_notifier(device* dev, extcon_dev* edev, unsigned int id, notifier_block* nb);
int devm_extcon_register_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb);
void devm_extcon_unregister_notifier_all(device* dev, extcon_dev* edev, notifier_block* nb);

extcon_dev* extcon_get_edev_by_phandle(device* dev, int index);
extcon_dev* extcon_find_edev_by_node(device_node* node);
extcon_dev* extcon_get_extcon_dev(const char* extcon_name);
const char* extcon_get_edev_name(extcon_dev* edev);

ORVEK_C_END

}  // namespace orvek
