// The few Windows-era scalar types and constants that the exported signatures use. unixODBC's
// <sqltypes.h> already supplies DWORD (32 bits), BOOL and HWND (an opaque pointer); the rest is
// here.
#pragma once

#include <sqltypes.h>

#include <cstdint>

static_assert(sizeof(DWORD) == 4, "DWORD must be 32 bits wide, as the original unsigned long was");

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
