// A firmware node of the tests' own kind, holding 32-bit array properties
// (an empty array is a flag property) and its interrupts as "interrupts".
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/property.h>
#include <orvek/types.h>

namespace serial_test {

struct prop_node {
    orvek::fwnode_handle fw{};
    std::vector<std::pair<std::string, std::vector<orvek::u32>>> props;
    const std::vector<orvek::u32>* find(const char* name) const
    {
        for (auto& p : props)
            if (p.first == name)
                return &p.second;
        return nullptr;
    }
    static const prop_node* of(const orvek::fwnode_handle* f) { return reinterpret_cast<const prop_node*>(f); }
    static bool present(const orvek::fwnode_handle* f, const char* name) { return of(f)->find(name) != nullptr; }
    static int read(const orvek::fwnode_handle* f, const char* name, unsigned elem_size, void* val, size_t nval)
    {
        using namespace orvek;  // the error names, whether or not the host's macros are in force
        const std::vector<orvek::u32>* v = of(f)->find(name);
        if (!v)
            return -EINVAL;
        if (elem_size != 4)
            return -ENXIO;
        if (!val)
            return int(v->size());
        if (nval > v->size())
            return -EOVERFLOW;
        std::memcpy(val, v->data(), nval * 4);
        return 0;
    }
    static int irq_get(const orvek::fwnode_handle* f, unsigned index)
    {
        using namespace orvek;
        const std::vector<orvek::u32>* v = of(f)->find("interrupts");
        return v && index < v->size() ? int((*v)[index]) : -ENXIO;
    }
    static constexpr orvek::fwnode_operations ops = {
        .property_present = present, .property_read_int_array = read, .irq_get = irq_get};
    prop_node() { fw.ops = &ops; }
};

}  // namespace serial_test
