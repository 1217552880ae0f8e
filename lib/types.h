/*
 * types.h - the fixed-width type names of the library and the recovery tool.
 * Header-only, with no other dependency, so that a program can use them
 * without linking the library.
 */
#ifndef VO2_TYPES_H
#define VO2_TYPES_H

#include <cstdint>

typedef char Char;
typedef unsigned char Bool;
typedef unsigned char UChar;
typedef int Int32;
typedef unsigned int UInt32;
typedef short Int16;
typedef unsigned short UInt16;
typedef std::uint64_t UInt64;

#define True ((Bool)1)
#define False ((Bool)0)

static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "32-bit types must be 4 bytes");
static_assert(sizeof(UInt16) == 2 && sizeof(Int16) == 2, "16-bit types must be 2 bytes");
static_assert(sizeof(UChar) == 1 && sizeof(Bool) == 1, "8-bit types must be 1 byte");
static_assert(sizeof(UInt64) == 8, "64-bit type must be 8 bytes");

#endif /* VO2_TYPES_H */
