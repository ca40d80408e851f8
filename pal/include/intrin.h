// Compiler intrinsics (intrin.h): only the processor identification the system asks for.
#pragma once

#include "pal/types.h"

// The processor's own answer to CPUID leaf function_id (sub-leaf 0) in EAX, EBX, ECX, EDX order, except
// the hypervisor-present bit (leaf 1, ECX bit 31): that one is the simulated machine's, set only when env
// PAL_HYPERVISOR is "1", so a machine is a physical one unless a test says otherwise.
PALAPI void __cpuid(int cpuInfo[4], int function_id);
