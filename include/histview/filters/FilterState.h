// The state of one filter criterion.
#pragma once

#include <cstdint>

// 0: off. 1: keep only the rows in the criterion's only-list. Any other value: hide the rows in
// its hide-list. For a value criterion every nonzero state means "on".
enum FilterState : std::int32_t {
    FILTER_OFF = 0,
    FILTER_ONLY = 1,
    FILTER_HIDE = 2,
};
