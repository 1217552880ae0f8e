/*
 * huffman.h - Huffman code construction (huffman.cpp), shared by the block
 * encoder and the block decoder: length-limited code lengths, canonical
 * codes and the decoder's tables.
 */
#ifndef VO2_HUFFMAN_H
#define VO2_HUFFMAN_H

#include "format_constants.h"
#include "volib_private.h"

/* Limit and base entries cleared by the decode-table builder (lengths up to 21). */
constexpr Int32 CODE_LEN_SLOTS = 23;

/* The code lengths of tables len[0..nTables) from the counts freq[0..nTables)
 * of one alphabet, each exactly as VO2_hbMakeCodeLengths gives them; six
 * tables are built side by side, which is faster than one after another. */
void vo_makeCodeLengthsOfTables(UChar (*len)[MAX_ALPHA], Int32 (*freq)[MAX_ALPHA], Int32 nTables,
                                Int32 alphaSize, Int32 maxLen);

extern "C" {
VO2_API void VO2_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize, Int32 maxLen);
VO2_API void VO2_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen, Int32 maxLen,
                               Int32 alphaSize);
VO2_API void VO2_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm, UChar *length,
                                      Int32 minLen, Int32 maxLen, Int32 alphaSize);
}

#endif /* VO2_HUFFMAN_H */
