// What the power-supply core, its sysfs files and its LED triggers share.
#pragma once

#include <orvek/device.h>
#include <orvek/kobject.h>
#include <orvek/power_supply.h>

namespace orvek {

// The device type of every supply: the property files with their visibility.
extern device_type power_supply_dev_type;

void power_supply_init_attrs(device_type* dev_type);
int power_supply_uevent(const device* dev, kobj_uevent_env* env);

int power_supply_create_triggers(power_supply* psy);
void power_supply_remove_triggers(power_supply* psy);
void power_supply_update_leds(power_supply* psy);

// Whether the supply's description lists the property.
inline bool power_supply_desc_lists(const power_supply_desc* desc, power_supply_property psp)
{
    for (size_t i = 0; i < desc->num_properties; i++)
        if (desc->properties[i] == psp)
            return true;
    return false;
}

}  // namespace orvek
