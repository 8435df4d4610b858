// LED names from fuzzed firmware properties: each input is a flag byte (which
// of "label", "color", "function", "function-enumerator", the device name,
// device-name-mandatory and the default label are given, and whether init
// data is passed at all), the colour and enumerator as 32-bit numbers, and
// NUL-separated texts for the label, function, device name, default label
// and driver name. The node is a software node with those properties; the
// LED is composed a name and registered twice (the second gets a suffix).
// Every name made is at most 63 characters and every registration is undone.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/leds.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

void check_name(const char* name)
{
    if (strnlen(name, LED_MAX_NAME_SIZE) >= LED_MAX_NAME_SIZE)
        __builtin_trap();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 9)
        return;
    uint8_t flags = in->data[0];
    u32 color, enumerator;
    std::memcpy(&color, in->data + 1, 4);
    std::memcpy(&enumerator, in->data + 5, 4);
    std::vector<std::string> texts;
    std::string cur;
    for (size_t i = 9; i < in->size; i++) {
        if (in->data[i] == 0) {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(char(in->data[i]));
        }
    }
    texts.push_back(cur);
    texts.resize(5);
    const char* label = texts[0].c_str();
    const char* function = texts[1].c_str();

    property_entry props[5] = {};
    int n = 0;
    if (flags & 0x01)
        props[n++] = {.name = "label", .length = sizeof(char*), .is_inline = false, .type = DEV_PROP_STRING,
                      .pointer = &label};
    if (flags & 0x02) {
        props[n] = {.name = "color", .length = 4, .is_inline = true, .type = DEV_PROP_U32, .pointer = nullptr};
        props[n++].value.u32_data[0] = color;
    }
    if (flags & 0x04)
        props[n++] = {.name = "function", .length = sizeof(char*), .is_inline = false, .type = DEV_PROP_STRING,
                      .pointer = &function};
    if (flags & 0x08) {
        props[n] = {.name = "function-enumerator", .length = 4, .is_inline = true, .type = DEV_PROP_U32,
                    .pointer = nullptr};
        props[n++].value.u32_data[0] = enumerator;
    }
    fwnode_handle* node = fwnode_create_software_node(props, nullptr);
    if (IS_ERR_OR_NULL(node))
        return;

    led_init_data init = {node, (flags & 0x40) ? texts[3].c_str() : nullptr,
                          (flags & 0x10) ? texts[2].c_str() : nullptr, (flags & 0x20) != 0};
    char composed[LED_MAX_NAME_SIZE];
    if (led_compose_name(nullptr, &init, composed) == 0)
        check_name(composed);

    led_classdev leds[2] = {};
    bool registered[2] = {};
    for (int i = 0; i < 2; i++) {
        leds[i].name = texts[4].c_str();
        leds[i].max_brightness = 1;
        registered[i] = led_classdev_register_ext(nullptr, &leds[i], (flags & 0x80) ? nullptr : &init) == 0;
        if (registered[i])
            check_name(dev_name(leds[i].dev));
    }
    for (int i = 1; i >= 0; i--)
        if (registered[i])
            led_classdev_unregister(&leds[i]);
    fwnode_remove_software_node(node);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 9)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
