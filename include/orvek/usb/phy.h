// USB transceivers: the registry USB controller drivers look PHYs up in (by
// type, device-tree node or phandle), and a PHY's charger bookkeeping: the
// attached charger's type from an external connector or the PHY's own
// detection, its current range, and a notifier chain and uevent that tell
// the rest of the system.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct extcon_dev;

enum usb_phy_type { USB_PHY_TYPE_UNDEFINED = 0, USB_PHY_TYPE_USB2, USB_PHY_TYPE_USB3 };

enum usb_charger_type { UNKNOWN_TYPE = 0, SDP_TYPE, DCP_TYPE, CDP_TYPE, ACA_TYPE };

enum usb_charger_state { USB_CHARGER_DEFAULT = 0, USB_CHARGER_PRESENT, USB_CHARGER_ABSENT };

enum usb_phy_interface {
    USBPHY_INTERFACE_MODE_UNKNOWN = 0,
    USBPHY_INTERFACE_MODE_UTMI,
    USBPHY_INTERFACE_MODE_UTMIW,
    USBPHY_INTERFACE_MODE_ULPI,
    USBPHY_INTERFACE_MODE_SERIAL,
    USBPHY_INTERFACE_MODE_HSIC,
};

// Current ranges in mA by charger type.
struct usb_charger_current {
    unsigned int sdp_min;
    unsigned int sdp_max;
    unsigned int dcp_min;
    unsigned int dcp_max;
    unsigned int cdp_min;
    unsigned int cdp_max;
    unsigned int aca_min;
    unsigned int aca_max;
};

constexpr unsigned int DEFAULT_SDP_CUR_MIN = 2;
constexpr unsigned int DEFAULT_SDP_CUR_MAX = 500;
constexpr unsigned int DEFAULT_SDP_CUR_MAX_SS = 900;
constexpr unsigned int DEFAULT_DCP_CUR_MIN = 500;
constexpr unsigned int DEFAULT_DCP_CUR_MAX = 5000;
constexpr unsigned int DEFAULT_CDP_CUR_MIN = 1500;
constexpr unsigned int DEFAULT_CDP_CUR_MAX = 5000;
constexpr unsigned int DEFAULT_ACA_CUR_MIN = 1500;
constexpr unsigned int DEFAULT_ACA_CUR_MAX = 5000;

struct usb_phy {
    device* dev;
    const char* label;
    unsigned int flags;
    usb_phy_type type;
    unsigned long last_event;
    extcon_dev* edev;
    extcon_dev* id_edev;
    notifier_block vbus_nb;
    notifier_block id_nb;
    notifier_block type_nb;
    usb_charger_type chg_type;
    usb_charger_state chg_state;
    usb_charger_current chg_cur;
    work_struct chg_work;
    atomic_notifier_head notifier;
    list_head head;
    // The PHY driver's hooks.
    usb_charger_type (*charger_detect)(usb_phy* x);
};

ORVEK_C_BEGIN

int usb_add_phy(usb_phy* phy, usb_phy_type type);
int usb_add_phy_dev(usb_phy* phy);
void usb_remove_phy(usb_phy* phy);
usb_phy* usb_get_phy(usb_phy_type type);
usb_phy* devm_usb_get_phy(device* dev, usb_phy_type type);
void devm_usb_put_phy(device* dev, usb_phy* phy);
void usb_put_phy(usb_phy* phy);
usb_phy* devm_usb_get_phy_by_node(device* dev, device_node* node, notifier_block* nb);
usb_phy* devm_usb_get_phy_by_phandle(device* dev, const char* phandle, u8 index);
void usb_phy_set_charger_current(usb_phy* usb_phy, unsigned int mA);
void usb_phy_set_charger_state(usb_phy* usb_phy, usb_charger_state state);
void usb_phy_get_charger_current(usb_phy* usb_phy, unsigned int* min, unsigned int* max);
void usb_phy_set_event(usb_phy* x, unsigned long event);
usb_phy_interface of_usb_get_phy_mode(device_node* np);

ORVEK_C_END

}  // namespace orvek
