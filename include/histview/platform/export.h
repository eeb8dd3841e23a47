// Symbol visibility: the library is built with hidden visibility and exports only what carries
// HISTVIEW_API.
#pragma once

#define HISTVIEW_API __attribute__((visibility("default")))
