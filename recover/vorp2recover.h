// Internal interface of vorp2recover, for its own tests and fuzz target.
//
// The tool is one source unit, vorp2recover.cpp. Built with
// VORP2RECOVER_NO_MAIN it leaves out main(), so that a test or fuzz program
// can call the bit reader and writer and the scan itself. Nothing here below
// recoverMain() ends the process: every fatal condition prints its report on
// standard error and is returned to the caller as a failure.
#ifndef VORP2RECOVER_H
#define VORP2RECOVER_H

#include "format_constants.h"
#include "types.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vo2recover {

// Bit positions and counts. Eight bytes wide, so files of any size are cut
// at the right places.
using MaybeUInt64 = std::uint64_t;

constexpr Int32 VO_MAX_HANDLED_BLOCKS = 50000;
constexpr Int32 RECOVER_NAME_LEN = 2000;
constexpr MaybeUInt64 MIN_BLOCK_SPAN = 130;
constexpr MaybeUInt64 MIN_TAIL_SPAN = 40;

// Results of bsGetBit besides the bits 0 and 1.
constexpr Int32 BS_END = 2;    // clean end of the input
constexpr Int32 BS_FAIL = -1;  // read failure, already reported
constexpr Int32 BS_END_BYTE = 256;  // clean end of the input, from bsGetByte

// Bytes move between the stream and the record in chunks of this size; the
// bits handed out and taken in are the same as with one-byte reads and writes.
constexpr std::size_t BS_CHUNK = 64 * 1024;

struct BitStream {
  FILE *handle;   // owned from the open call on, closed by bsClose
  Int32 buffer;   // reading: the byte being handed out; writing: pending bits, newest in bit 0
  Int32 buffLive; // reading: bits of buffer not yet handed out (0..7); writing: bits held (0..8)
  Char mode;      // 'r' or 'w'
  std::size_t chunkPos;  // reading: next byte of chunk; writing: bytes waiting in chunk
  std::size_t chunkLen;  // reading: bytes held in chunk
  UChar chunk[BS_CHUNK];
};

// Program-wide names used in messages: the invocation name, the damaged
// file's name and the name of the file being written. Always terminated.
extern Char progName[RECOVER_NAME_LEN];
extern Char inFileName[RECOVER_NAME_LEN];
extern Char outFileName[RECOVER_NAME_LEN];

// Copies the invocation name into progName, cut to fit.
void setProgName(const char *name);

// Fatal reports. Each prints its lines on standard error; the caller then
// gives up with exit status 1. readError names inFileName, writeError
// outFileName.
void readError();
void writeError();
void mallocFail(Int32 n);
void tooManyBlocks(Int32 max_handled_blocks);

// Open calls take ownership of stream. They return null (after mallocFail)
// when the record cannot be allocated; the stream is then closed.
BitStream *bsOpenReadStream(FILE *stream);
BitStream *bsOpenWriteStream(FILE *stream);

// The next bit (0 or 1), BS_END at the end of the input, or BS_FAIL after a
// read failure (reported through readError).
Int32 bsGetBit(BitStream *bs);

// At a byte boundary (buffLive 0): the next 8 bits as one byte (0 to 255),
// BS_END_BYTE at the end of the input, or BS_FAIL after a read failure.
Int32 bsGetByte(BitStream *bs);

// At a byte boundary (buffLive 0), skips up to maxBytes zero bytes and adds
// their number to *skipped; stops before the first nonzero byte or at the
// end of the input. Returns false after a read failure (reported).
bool bsSkipZeroBytes(BitStream *bs, std::uint64_t maxBytes, std::uint64_t *skipped);

// Reads on to the end of the input. Returns false after a read failure
// (reported).
bool bsDrain(BitStream *bs);

// Writers return false after a write failure (reported through writeError).
bool bsPutBit(BitStream *bs, Int32 bit);
bool bsPutUChar(BitStream *bs, UChar c);
bool bsPutUInt32(BitStream *bs, UInt32 c);

// Completes (writer: pads the last byte with zero bits and flushes) and
// closes the stream and frees the record, also when it reports a failure.
bool bsClose(BitStream *bs);

// Closes the stream and frees the record without completing it or
// reporting anything; for giving up after another failure.
void bsDiscard(BitStream *bs);

// True when name is longer than 4 characters and ends in ".vo2".
bool endsInVo2(const char *name);

// Builds the output name of kept stretch number n (1-based) from
// inFileName into outFileName.
void makeOutFileName(Int32 n);

// Checks the name, then runs both passes over the damaged file, writing
// one file per kept stretch beside it. Returns the exit status (0 or 1).
int recoverFile(const char *damagedFileName);

// The whole program: banner, argument checks, recoverFile.
int recoverMain(int argc, char **argv);

}  // namespace vo2recover

#endif  // VORP2RECOVER_H
