// What the EDAC tests share: panics recorded instead of stopping the board,
// a root device to parent a controller, and the text of a sysfs file.
#pragma once

#include <csetjmp>
#include <string>

#include <orvek/device.h>
#include <orvek/err.h>

namespace edac_test {

// Set while a test expects a panic: the wrapped panic records its text and
// jumps back to the test's setjmp.
inline std::jmp_buf* panic_jump;
inline std::string panic_text;

// A root device to parent a controller, gone at the end of the test.
struct parent_dev {
    orvek::device* dev;
    explicit parent_dev(const char* name) : dev(orvek::__root_device_register(name, nullptr)) {}
    ~parent_dev()
    {
        if (!IS_ERR_OR_NULL(dev))
            orvek::root_device_unregister(dev);
    }
};

}  // namespace edac_test
