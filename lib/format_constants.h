/*
 * format_constants.h - the constants of the compressed format: the stream
 * header, the block and end-of-stream markers, the block size unit and the
 * limits of the coding tables.  Header-only (it needs nothing but types.h),
 * so that the recovery tool uses the same definitions without linking the
 * library.
 *
 * A stream is the header "VOh" and the level digit '1' to '9', then blocks,
 * each starting with the 48-bit BLOCK_MAGIC, then the 48-bit EOS_MAGIC and
 * the combined CRC, padded to a whole byte.  Markers are bit-aligned: only
 * the stream header is at a byte boundary.
 */
#ifndef VO2_FORMAT_CONSTANTS_H
#define VO2_FORMAT_CONSTANTS_H

#include "types.h"

#include <cstdint>

constexpr UChar VO_HDR_V = 0x56; /* 'V' */
constexpr UChar VO_HDR_O = 0x4F; /* 'O' */
constexpr UChar VO_HDR_h = 0x68; /* 'h' */
constexpr UChar VO_HDR_0 = 0x30; /* '0'; the level digit is '0' + level */

/* A block of level n holds at most n x BLOCK_UNIT bytes of run-length-coded
 * input. */
constexpr Int32 MIN_LEVEL = 1;
constexpr Int32 MAX_LEVEL = 9;
constexpr Int32 BLOCK_UNIT = 100000;

/* The 48-bit markers, and their six bytes in stream order. */
constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359ULL;
constexpr std::uint64_t EOS_MAGIC = 0x177245385090ULL;
constexpr UChar magic_byte(std::uint64_t magic, int i) {
  return static_cast<UChar>(magic >> (40 - 8 * i));
}
constexpr UChar BLOCK_MAGIC_BYTES[6] = {
    magic_byte(BLOCK_MAGIC, 0), magic_byte(BLOCK_MAGIC, 1), magic_byte(BLOCK_MAGIC, 2),
    magic_byte(BLOCK_MAGIC, 3), magic_byte(BLOCK_MAGIC, 4), magic_byte(BLOCK_MAGIC, 5)};
constexpr UChar EOS_MAGIC_BYTES[6] = {
    magic_byte(EOS_MAGIC, 0), magic_byte(EOS_MAGIC, 1), magic_byte(EOS_MAGIC, 2),
    magic_byte(EOS_MAGIC, 3), magic_byte(EOS_MAGIC, 4), magic_byte(EOS_MAGIC, 5)};
static_assert(BLOCK_MAGIC_BYTES[0] == 0x31 && BLOCK_MAGIC_BYTES[5] == 0x59 &&
                  EOS_MAGIC_BYTES[0] == 0x17 && EOS_MAGIC_BYTES[5] == 0x90,
              "marker bytes");

/* Symbol coding: one of MIN_TABLES to MAX_TABLES tables per GROUP_SPAN
 * symbols; the alphabet is the two run digits, the byte values in use and
 * the end-of-block symbol, at most MAX_ALPHA. */
constexpr Int32 GROUP_SPAN = 50;
constexpr Int32 MIN_TABLES = 2;
constexpr Int32 MAX_TABLES = 6;
constexpr Int32 MAX_ALPHA = 258;
constexpr Int32 MAX_SELECTORS = 2 + (MAX_LEVEL * BLOCK_UNIT / GROUP_SPAN); /* 18002 */
constexpr Int32 SYM_RUN_A = 0;
constexpr Int32 SYM_RUN_B = 1;
static_assert(MAX_SELECTORS == 18002, "selector limit");

/* Longest code the encoder builds; longest code the decoder accepts. */
constexpr Int32 ENC_MAX_CODE_LEN = 17;
constexpr Int32 DEC_MAX_CODE_LEN = 20;

#endif /* VO2_FORMAT_CONSTANTS_H */
