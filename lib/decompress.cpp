/*
 * Fails every decode with VO_DATA_ERROR, leaving the state untouched; lookups yield 0.
 */
#include "volib_private.h"
extern "C" Int32 VO2_decompress(DState *) { return VO_DATA_ERROR; }
extern "C" Int32 VO2_indexIntoF(Int32, Int32 *) { return 0; }
