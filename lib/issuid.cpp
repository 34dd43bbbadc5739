// SPDX-License-Identifier: BSD-2-Clause
#include "vornutil.h"

#include "platform.h"

// The same answer the library gives itself; a program that defines its own
// issuid() changes only what it asks, not what the library does.
int issuid(void) noexcept
{
    return platform_issuid() ? 1 : 0;
}
