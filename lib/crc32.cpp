/*
 * crc32.cpp - the exported CRC table, slice 0 of the tables in crc32.h.
 */
#include "crc32.h"

extern "C" {
const UInt32 VO2_crc32Table[256] = {
#define E(i) vo_crc_slices.t[0][i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};
}
