// The NAND tests' shared pieces: the rig (nand_rig.h) and the test
// framework.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <orvek/console.h>

#include "nand_rig.h"

namespace nandtest {

// Console output captured as text while in scope.
inline std::string log_text;
inline void log_capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }
struct console_capture {
    orvek::console con = {"nandcap", log_capture, orvek::CON_ENABLED, 0, nullptr};
    console_capture()
    {
        orvek::register_console(&con);
        log_text.clear();
    }
    ~console_capture() { orvek::unregister_console(&con); }
    bool has(const std::string& s) const { return log_text.find(s) != std::string::npos; }
};

// A rig on a chip of the configuration, started.
inline std::unique_ptr<rig> make(const chip_config& c = {})
{
    auto r = std::make_unique<rig>(c);
    r->start();
    return r;
}

}  // namespace nandtest
