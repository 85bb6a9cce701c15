// The register record of the last dos_call. dos_call itself is defined
// inline in dos_call.h (included by dos.h), so that each call site folds
// the dispatch to the one service it asks for.
#include "sys/dos.h"

LastRegs last_regs;
