#include "volib_private.h"
extern "C" void VO2_blockSort(EState *) { VO2_vo__AssertH__fail(1000); }
