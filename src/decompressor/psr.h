// Program-status bits and the semihosting request used by the start-up code, beside the
// CP15 names of cp15.h (which also holds PSR_MODE_MASK and PSR_MODE_HYP).
#pragma once

#include "cp15.h"

#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_F 0x40
#define PSR_I 0x80
#define PSR_A 0x100
#define PSR_CONTROL_BYTE 0xff                          // mode, T, F and I
#define PSR_SVC_MASKED (PSR_I | PSR_F | PSR_MODE_SVC)  // 0xd3

#define HSCTLR_TE (1 << 30)                            // HYP exceptions in Thumb state

// Debug-monitor semihosting: the request to enter supervisor mode.
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17
