// The devicetree library's declarations for test code. The image's own
// environment header leaves the C++ string header's overloads alone, so
// the library's header can be included as it is.
#pragma once

#include <string.h>

#include "libfdt.h"
