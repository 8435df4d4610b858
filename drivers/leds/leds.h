// What the LED core, class and triggers share.
#pragma once

#include <orvek/leds.h>
#include <orvek/list.h>
#include <orvek/rwsem.h>

namespace orvek {

struct bin_attribute;
struct file;
struct kobject;

// Every registered LED, in registration order.
extern rwsem leds_list_lock;
extern list_head leds_list;

// The "trigger" file of every LED.
ssize_t led_trigger_read(file* filp, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count);
ssize_t led_trigger_write(file* filp, kobject* kobj, bin_attribute* attr, char* buf, loff_t pos, size_t count);

}  // namespace orvek
