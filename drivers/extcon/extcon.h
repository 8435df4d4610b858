// The extcon core's private record of one supported cable: its "cable.N"
// group, its property values by type and which properties it offers.
#pragma once

#include <orvek/device.h>
#include <orvek/extcon.h>
#include <orvek/sysfs.h>

namespace orvek {

struct extcon_cable {
    extcon_dev* edev;
    int cable_index;
    attribute_group attr_g;
    device_attribute attr_name;
    device_attribute attr_state;
    attribute* attrs[3];
    extcon_property_value usb_propval[EXTCON_PROP_USB_CNT];
    extcon_property_value chg_propval[EXTCON_PROP_CHG_CNT];
    extcon_property_value jack_propval[EXTCON_PROP_JACK_CNT];
    extcon_property_value disp_propval[EXTCON_PROP_DISP_CNT];
    unsigned long usb_bits;
    unsigned long chg_bits;
    unsigned long jack_bits;
    unsigned long disp_bits;
};

}  // namespace orvek
