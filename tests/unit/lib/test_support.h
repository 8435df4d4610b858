// Shared helpers of the library tests: exact-size heap copies (so that
// AddressSanitizer reports any read past an input) and a console that
// collects log output.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <orvek/console.h>
#include <orvek/device.h>

namespace libtest {

// A device record as device_initialize leaves it, with its initial name.
inline void init_device(orvek::device* dev, const char* name)
{
    orvek::device_initialize(dev);
    dev->initial_name = name;
}

// The bytes in lower-case hexadecimal, two digits each.
inline std::string hex(const void* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char*>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// A heap block holding exactly the given bytes: no terminator, no slack.
inline std::unique_ptr<char[]> exact_copy(const void* data, size_t n)
{
    std::unique_ptr<char[]> p(new char[n ? n : 1]);
    if (n)
        std::memcpy(p.get(), data, n);
    return p;
}

// A NUL-terminated string in a block of exactly strlen + 1 bytes.
inline std::unique_ptr<char[]> exact_str(const std::string& s)
{
    return exact_copy(s.c_str(), s.size() + 1);
}

// Collects everything the kernel log prints while it is alive.
class log_capture {
public:
    // extra_flags: CON_EXTENDED for the records' structured fields too.
    explicit log_capture(short extra_flags = 0)
    {
        std::strcpy(con_.name, "capture");
        con_.write = &log_capture::write;
        // Enabled from the start, so that it also registers on a booted
        // board whose command line names its own console.
        con_.flags = short(orvek::CON_ENABLED | extra_flags);
        active_ = this;
        orvek::register_console(&con_);
        text_.clear();  // the console's own "enabled" line
    }
    ~log_capture()
    {
        orvek::unregister_console(&con_);
        active_ = nullptr;
    }
    const std::string& text() const { return text_; }
    void clear() { text_.clear(); }

private:
    static void write(orvek::console*, const char* s, unsigned n)
    {
        if (active_)
            active_->text_.append(s, n);
    }
    static inline log_capture* active_ = nullptr;
    orvek::console con_{};
    std::string text_;
};

}  // namespace libtest
