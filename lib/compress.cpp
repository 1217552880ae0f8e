/*
 * Empties the bit writer's buffer; compressing a block ends in internal error 3000.
 */
#include "volib_private.h"
extern "C" void VO2_bsInitWrite(EState *s) { s->bsLive = 0; s->bsBuff = 0; }
extern "C" void VO2_compressBlock(EState *, Bool) { VO2_vo__AssertH__fail(3000); }
