#include "volib_private.h"
extern "C" void VO2_hbMakeCodeLengths(UChar *, Int32 *, Int32, Int32) {}
extern "C" void VO2_hbAssignCodes(Int32 *, UChar *, Int32, Int32, Int32) {}
extern "C" void VO2_hbCreateDecodeTables(Int32 *, Int32 *, Int32 *, UChar *, Int32, Int32, Int32) {}
