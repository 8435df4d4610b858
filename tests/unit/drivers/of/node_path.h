// A node's full path, as the tests compare it: the node names from the root
// down ("/" for the root).
#pragma once

#include <orvek/of.h>

#include <string>

namespace oftest {

inline std::string node_path(const orvek::device_node* np)
{
    if (!np->parent)
        return "/";
    std::string parent = node_path(np->parent);
    return (parent == "/" ? "" : parent) + "/" + np->node_name;
}

}  // namespace oftest
