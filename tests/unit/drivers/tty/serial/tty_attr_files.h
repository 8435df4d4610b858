// The attribute files of a device as its groups hold them, read and written
// through their show and store functions as sysfs calls them.
#pragma once

#include <cstring>
#include <string>

#include <orvek/device.h>
#include <orvek/page_layout.h>
#include <orvek/sysfs.h>

namespace tty_attr_test {

// The device attribute of that name in the device's groups, or null.
inline orvek::device_attribute* find_attr(orvek::device* dev, const char* name)
{
    for (const orvek::attribute_group** g = dev->groups; g && *g; ++g)
        for (orvek::attribute** a = (*g)->attrs; *a; ++a)
            if (std::strcmp((*a)->name, name) == 0)
                return reinterpret_cast<orvek::device_attribute*>(*a);
    return nullptr;
}

// The text of the file, "error <n>" or "missing".
inline std::string show(orvek::device* dev, const char* name)
{
    orvek::device_attribute* attr = find_attr(dev, name);
    if (!attr)
        return "missing";
    // sysfs hands show a page of its own.
    alignas(orvek::PAGE_SIZE) static char buf[orvek::PAGE_SIZE];
    orvek::ssize_t n = attr->show(dev, attr, buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline orvek::ssize_t store(orvek::device* dev, const char* name, const char* text)
{
    orvek::device_attribute* attr = find_attr(dev, name);
    return attr->store(dev, attr, text, std::strlen(text));
}

struct expected_attr {
    const char* name;
    orvek::umode_t mode;
    const char* text;
};

}  // namespace tty_attr_test
