// Small helpers shared by the multi-queue tests.
#pragma once

#include <cstddef>
#include <string>

#include <orvek/blk-mq.h>

// How many times `what` occurs in `text` (overlapping occurrences counted).
inline std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A request of the set that holds a driver tag, or none.
inline orvek::request* first_busy_request(orvek::blk_mq_tag_set* set)
{
    orvek::request* rq = nullptr;
    orvek::blk_mq_tagset_busy_iter(set, [](orvek::request* r, void* p) {
        *static_cast<orvek::request**>(p) = r;
        return false;
    }, &rq);
    return rq;
}
