/*
 * compress_stream.h - the compression engine's steps (compress_stream.cpp)
 * that the parallel writer (parallel_writer.cpp) runs on a handle's engine
 * and on its workers' records, so that its blocks, CRCs and combined CRC are
 * the ordinary engine's.
 */
#ifndef VO2_COMPRESS_STREAM_H
#define VO2_COMPRESS_STREAM_H

#include "encoder.h"

/* The engine's run-length stage and block cut, one block at a time:
 * vo_engine_fill_block takes input from s->strm until the block is full
 * (true) or the input is used up (false); vo_engine_end_input writes the
 * pending run into the block; vo_engine_next_block starts the next block. */
bool vo_engine_fill_block(EState *s);
void vo_engine_end_input(EState *s);
void vo_engine_next_block(EState *s);

/* The same stage without the block, for handing a block's raw input to
 * another thread: vo_engine_count_block advances the run state and nblock
 * over in[0..n) exactly as vo_engine_fill_block would, writing nothing,
 * and returns how many bytes it took (it stops when the block is full);
 * vo_engine_end_count counts the pending run in as vo_engine_end_input
 * writes it.  vo_engine_restart_block empties the engine's block and sets
 * the run state it starts from; vo_engine_take runs the full stage over
 * in[0..n) instead of s->strm (whose totals it leaves alone) and returns
 * the bytes taken. */
UInt32 vo_engine_count_block(EState *s, const UChar *in, UInt32 n);
void vo_engine_end_count(EState *s);
void vo_engine_restart_block(EState *s, UInt32 runCh, Int32 runLen);
UInt32 vo_engine_take(EState *s, const UChar *in, UInt32 n);

/* The engine's arrays for a writer that encodes blocks elsewhere.
 * vo_engine_use_block_buffer makes buf (BLOCK_UNIT x level + SORT_OVERSHOOT
 * words, the caller's) the engine's block and output area, or leaves the
 * engine without one (null); vo_engine_drop_block_buffer frees the engine's
 * own one first, for an engine that only borrows them.  vo_engine_drop_sorting
 * frees the sorting arrays of an engine that only fills blocks from then on.
 * vo_engine_continue_after lets the engine write on behind blocks encoded
 * elsewhere: their combined CRC, and the live (0 to 7) bits they left over
 * at the top of bits. */
void vo_engine_use_block_buffer(EState *s, UInt32 *buf);
void vo_engine_drop_block_buffer(EState *s);
void vo_engine_drop_sorting(EState *s);
void vo_engine_continue_after(EState *s, UInt32 combinedCRC, UInt32 bits, Int32 live);

#endif /* VO2_COMPRESS_STREAM_H */
