// What every fuzz target needs once before its first input: the OS layer
// initialised and the log silenced (millions of inputs would fill it).
#ifndef NB_FUZZ_FUZZINIT_H
#define NB_FUZZ_FUZZINIT_H

#include "common/src/log.h"
#include "common/src/osutils.h"

inline void FuzzInitOnce() {
    static bool s_bInit = [] {
        Log_SetLevel(-1);
        OS_Init(nullptr);
        return true;
    }();
    (void)s_bInit;
}

#endif
