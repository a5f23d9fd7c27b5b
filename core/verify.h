// Bytecode verifier: checks that a prototype's code and debug information
// are safe to run and inspect.
#ifndef BRINDLE_CORE_VERIFY_H
#define BRINDLE_CORE_VERIFY_H

#include "object.h"

#define REG_NONE 255  // "no register" for vrf_trace_register

int vrf_check_code(const Prototype* p);
Instruction vrf_trace_register(const Prototype* p, int lastpc, int reg);

#endif
