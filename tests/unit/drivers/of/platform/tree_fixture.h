// The trees of these tests: a dtc-compiled blob made the live tree, shown
// again in sysfs, and the platform devices made for its nodes.
#pragma once

#include <gtest/gtest.h>

#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/sprintf.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "of_private.h"

namespace ofptest {

inline std::string fixture(const std::string& name) { return std::string(ORVEK_OFP_FIXTURES) + "/" + name; }

inline std::vector<char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<orvek::device_node*> all_nodes()
{
    std::vector<orvek::device_node*> nodes;
    orvek::device_node* np;
    for_each_of_allnodes(np)
        nodes.push_back(np);
    return nodes;
}

// Makes the blob the live tree (kept for the tree's life, as it points into
// it) and shows it under /sys/firmware/devicetree in place of the one before.
inline std::vector<char>& load_tree(const std::string& name)
{
    static std::vector<std::vector<char>> kept;
    std::vector<orvek::device_node*> old = all_nodes();
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        if ((*it)->kobj.state & orvek::KOBJ_STATE_INITIALIZED)
            orvek::__of_detach_node_sysfs(*it);
    if (orvek::devicetree_kset) {
        orvek::kset_unregister(orvek::devicetree_kset);
        orvek::devicetree_kset = nullptr;
    }
    kept.push_back(read_file(fixture(name)));
    std::vector<char>& blob = kept.back();
    EXPECT_TRUE(orvek::early_init_dt_verify(blob.data(), 0)) << name;
    orvek::unflatten_device_tree();
    EXPECT_NE(orvek::of_root, nullptr) << name;
    orvek::of_core_init();
    return blob;
}

// "name path" of every node's platform device, in tree order.
inline std::vector<std::string> devices()
{
    std::vector<std::string> out;
    for (orvek::device_node* np : all_nodes()) {
        if (orvek::platform_device* pdev = orvek::of_find_device_by_node(np)) {
            char path[256];
            orvek::snprintf(path, sizeof path, "%pOF", np);
            out.push_back(std::string(orvek::dev_name(&pdev->dev)) + " " + path);
            orvek::put_device(&pdev->dev);
        }
    }
    return out;
}

// Removes every device made for the live tree.
inline void destroy_all()
{
    for (orvek::device_node* np : all_nodes()) {
        if (orvek::platform_device* pdev = orvek::of_find_device_by_node(np)) {
            bool top = pdev->dev.parent == &orvek::platform_bus;
            orvek::put_device(&pdev->dev);
            if (top)
                orvek::of_platform_device_destroy(&pdev->dev, nullptr);
        }
    }
    orvek::of_node_clear_flag(orvek::of_root, orvek::OF_NODE_POPULATED_BUS);
}

}  // namespace ofptest
