/*
 * streams.h - the stream loops of vorp2: they move the data of one input
 * through the library's buffered file interface and close both files.
 */
#ifndef VORP2_STREAMS_H
#define VORP2_STREAMS_H

#include <cstdio>

namespace vorp2 {

/* Compresses all of stream into zStream and closes both; returns only on
 * success. */
void compressStream(FILE *stream, FILE *zStream);

enum class Decompressed {
  NotCompressed, /* the input is not compressed data at all; nothing was written */
  Complete,      /* the input may go */
  KeepInput,     /* the data stand, but the input holds bytes the output lacks */
};

/* Decompresses every stream in zStream into stream and closes both. */
Decompressed uncompressStream(FILE *zStream, FILE *stream);

/* Decodes every stream in zStream, throwing the data away, and closes it.
 * False when a stream is damaged, truncated or not compressed data. */
bool testStream(FILE *zStream);

/* What is wrong with an input that is read only (testing, listing). */
enum class Fault {
  Garbage,       /* bytes without a marker after the last stream: only a warning */
  LaterHeader,   /* a later stream's header is damaged */
  NotCompressed, /* the input does not begin with a stream header */
  CRC,           /* a block or stream fails its CRC, or cannot be decoded */
  Truncated,     /* the input ends inside a stream */
};

/* The fault a failed decoding reports; codes that are no fault of the
 * input end the program (panicText for an unknown one). */
Fault faultOfCode(int code, const char *panicText);

/* Prints the message -t gives on a fault (the garbage warning only unless
 * -q).  True when the input still counts as intact (trailing garbage). */
bool reportFault(Fault fault);

}  // namespace vorp2

#endif /* VORP2_STREAMS_H */
