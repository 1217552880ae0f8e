/*
 * huffman.h - Huffman code construction (huffman.cpp), shared by the block
 * encoder and the block decoder: length-limited code lengths, canonical
 * codes and the decoder's tables.
 */
#ifndef VO2_HUFFMAN_H
#define VO2_HUFFMAN_H

#include "volib_private.h"

/* Limit and base entries cleared by the decode-table builder (lengths up to 21). */
constexpr Int32 CODE_LEN_SLOTS = 23;

extern "C" {
VO2_API void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen);
VO2_API void VO2_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen,
                               Int32 alphaSize);
VO2_API void VO2_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm, UChar *length,
                                      Int32 minLen, Int32 maxLen, Int32 alphaSize);
}

#endif /* VO2_HUFFMAN_H */
