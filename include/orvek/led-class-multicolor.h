// Multicolor LEDs: one LED class device driving several single-colour
// elements, whose brightness scales the intensity the user set per colour.
#pragma once

#include <orvek/compiler.h>
#include <orvek/leds.h>
#include <orvek/types.h>

namespace orvek {

struct mc_subled {
    unsigned int color_index;  // into led_colors
    unsigned int brightness;   // computed by led_mc_calc_color_components
    unsigned int intensity;    // set by the user, at most the maximum brightness
    unsigned int channel;      // the driver's own
};

struct led_classdev_mc {
    led_classdev led_cdev;
    unsigned int num_colors;  // 1 to LED_COLOR_ID_MAX
    mc_subled* subled_info;   // num_colors records, owned by the driver
};

inline led_classdev_mc* lcdev_to_mccdev(led_classdev* led_cdev)
{
    return reinterpret_cast<led_classdev_mc*>(reinterpret_cast<char*>(led_cdev) - offsetof(led_classdev_mc, led_cdev));
}

ORVEK_C_BEGIN
// 0, or -EINVAL without an LED or with a colour count outside 1..15, or the
// class registration's error.
int led_classdev_multicolor_register_ext(device* parent, led_classdev_mc* mcled_cdev, led_init_data* init_data);
void led_classdev_multicolor_unregister(led_classdev_mc* mcled_cdev);
int devm_led_classdev_multicolor_register_ext(device* parent, led_classdev_mc* mcled_cdev, led_init_data* init_data);
void devm_led_classdev_multicolor_unregister(device* parent, led_classdev_mc* mcled_cdev);
// Each element's brightness: brightness * intensity / maximum, rounded to
// the nearest. 0.
int led_mc_calc_color_components(led_classdev_mc* mcled_cdev, unsigned int brightness);
ORVEK_C_END

}  // namespace orvek
