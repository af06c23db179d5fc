// SPDX-License-Identifier: MIT
// The rows that Windows cannot run, whatever the machine has, and why.
#include "win.h"

namespace driver {

const char *fixed_skip(const Case & /*c*/) { return nullptr; }

} // namespace driver
