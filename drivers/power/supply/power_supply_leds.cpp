// The LED triggers of a supply: for a battery "-charging-or-full",
// "-charging", "-full" and "-charging-blink-full-solid" follow STATUS; for
// any other supply "-online" follows ONLINE.
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/leds.h>
#include <orvek/power_supply.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>

#include "power_supply.h"

namespace orvek {

namespace {

void update_bat_leds(power_supply* psy)
{
    power_supply_propval status{};
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status))
        return;
    switch (status.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        // A running blink is stopped before the LED goes solid.
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_blink(psy->charging_blink_full_solid_trig, 0, 0);
        break;
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

void update_gen_leds(power_supply* psy)
{
    power_supply_propval online{};
    if (power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online))
        return;
    led_trigger_event(psy->online_trig, online.intval ? LED_FULL : LED_OFF);
}

struct trigger_slot {
    const char* suffix;
    led_trigger* power_supply::*trig;
    char* power_supply::*name;
};

constexpr trigger_slot battery_slots[] = {
    {"charging-or-full", &power_supply::charging_full_trig, &power_supply::charging_full_trig_name},
    {"charging", &power_supply::charging_trig, &power_supply::charging_trig_name},
    {"full", &power_supply::full_trig, &power_supply::full_trig_name},
    {"charging-blink-full-solid", &power_supply::charging_blink_full_solid_trig,
     &power_supply::charging_blink_full_solid_trig_name},
};

constexpr trigger_slot online_slots[] = {
    {"online", &power_supply::online_trig, &power_supply::online_trig_name},
};

template <size_t N>
int create_slots(power_supply* psy, const trigger_slot (&slots)[N])
{
    for (size_t i = 0; i < N; i++) {
        psy->*slots[i].name = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, slots[i].suffix);
        if (!(psy->*slots[i].name)) {
            while (i-- > 0) {
                kfree(psy->*slots[i].name);
                psy->*slots[i].name = nullptr;
            }
            return -ENOMEM;
        }
    }
    for (const trigger_slot& s : slots)
        led_trigger_register_simple(psy->*s.name, &(psy->*s.trig));
    return 0;
}

template <size_t N>
void remove_slots(power_supply* psy, const trigger_slot (&slots)[N])
{
    for (const trigger_slot& s : slots) {
        if (psy->*s.trig)
            led_trigger_unregister_simple(psy->*s.trig);
        psy->*s.trig = nullptr;
        kfree(psy->*s.name);
        psy->*s.name = nullptr;
    }
}

}  // namespace

void power_supply_update_leds(power_supply* psy)
{
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        update_bat_leds(psy);
    else
        update_gen_leds(psy);
}

int power_supply_create_triggers(power_supply* psy)
{
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        return create_slots(psy, battery_slots);
    return create_slots(psy, online_slots);
}

void power_supply_remove_triggers(power_supply* psy)
{
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY)
        remove_slots(psy, battery_slots);
    else
        remove_slots(psy, online_slots);
}

}  // namespace orvek
