#pragma once
// The process layer moved to platform/os/process.h; the Qt layer still includes it by this name.
#include "platform/os/process.h"
