// Host build only: the recorded hand-off and scripted processor registers, reset to
// their defaults (supervisor mode, MMU on, long descriptors; no hand-off yet).
#pragma once

#include "cpu_registers.h"
#include "second_entry.h"

#if !defined(VELMO_TARGET)
void reset_host_seams();
#endif
