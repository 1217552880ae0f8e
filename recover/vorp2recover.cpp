/*
 * vorp2recover: salvages the intact blocks of a damaged .vo2 file.
 *
 * Every block of the compressed format opens with the 48-bit block marker,
 * the stream trailer with the 48-bit end-of-stream marker, and blocks are
 * packed without alignment, so a marker may start at any bit. The tool needs
 * nothing else of the format and shares nothing with the library.
 *
 * Two passes over the file:
 *  1. Find every marker at any bit position and record the stretch of bits
 *     between each marker and the next. A stretch that follows a marker and
 *     spans at least MIN_BLOCK_SPAN bits is kept; in an intact stream that is
 *     exactly one block from its CRC field to its last coded bit.
 *  2. Copy each kept stretch into a file of its own, framed as a complete
 *     one-block stream: "VOh9", the block marker, the stretch, the
 *     end-of-stream marker and the block's own CRC as the combined CRC. A
 *     damaged block then spoils only its own file.
 *
 * Positions are 64-bit, so files of any size are cut at the right places.
 *
 * Speed: the bit reader and writer move bytes through a chunk buffer rather
 * than one stdio call per byte. The first pass takes a byte at a time and
 * tests for a marker after each of its bits; the second copies whole bytes
 * and goes bit by bit only around the few positions where something
 * happens. Runs of zero bytes are skipped in bulk while the last 48 bits
 * seen are zero too: no marker can end inside such a run, and holes of
 * zeros are a common kind of damage.
 *
 * Only a regular file is read: the second pass reads the file again, which
 * a FIFO or a device cannot give, so anything else is refused before a
 * byte is read (and opening does not wait for a FIFO's writer).
 *
 * An output file is created afresh (any entry of its name removed, then an
 * exclusive create), so the tool never writes through a symbolic link or
 * into a file that has other hard links. It gets at most the damaged file's
 * read and write permission bits: the pieces hold the same data. A piece
 * whose writing fails (a full disk) is removed, so no truncated piece is
 * left to look like a block.
 *
 * End of input is told from a read failure by the stream's error indicator,
 * never by errno. Nothing below main() ends the process: fatal conditions
 * print their report and make the calls return failure up to main, which
 * exits with status 1; output files already written stay as they are.
 */
#include "vorp2recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace vo2recover {

Char progName[RECOVER_NAME_LEN];
Char inFileName[RECOVER_NAME_LEN];
Char outFileName[RECOVER_NAME_LEN];

namespace {

// Copies src into a name buffer, cut to fit, always terminated.
void copyName(Char (&dst)[RECOVER_NAME_LEN], const char *src) {
  std::size_t n = std::strlen(src);
  if (n > RECOVER_NAME_LEN - 1) n = RECOVER_NAME_LEN - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void warnIncomplete() {
  std::fprintf(stderr, "%s: warning: output file(s) may be incomplete.\n", progName);
}

// The "I/O error" report of read and write failures.
void ioErrorReport(const char *doing, const char *name) {
  const int err = errno;
  std::fprintf(stderr, "%s: I/O error %s `%s', possible reason follows.\n", progName, doing, name);
  errno = err;
  std::perror(progName);
  warnIncomplete();
}

BitStream *openStream(FILE *stream, Char mode) {
  BitStream *bs = static_cast<BitStream *>(std::malloc(sizeof(BitStream)));
  if (bs == nullptr) {
    mallocFail(static_cast<Int32>(sizeof(BitStream)));
    std::fclose(stream);
    return nullptr;
  }
  bs->handle = stream;
  bs->buffer = 0;
  bs->buffLive = 0;
  bs->mode = mode;
  bs->chunkPos = 0;
  bs->chunkLen = 0;
  return bs;
}

// Reader: fetches the next chunk. Returns 1 when bytes arrived, BS_END at a
// clean end of input, BS_FAIL after a reported read failure.
Int32 refill(BitStream *bs) {
  bs->chunkPos = 0;
  bs->chunkLen = std::fread(bs->chunk, 1, BS_CHUNK, bs->handle);
  if (bs->chunkLen > 0) return 1;
  if (std::ferror(bs->handle)) {
    readError();
    return BS_FAIL;
  }
  return BS_END;
}

// Writer: hands the waiting bytes of the chunk to the stream.
bool flushChunk(BitStream *bs) {
  const std::size_t n = bs->chunkPos;
  bs->chunkPos = 0;
  if (n > 0 && std::fwrite(bs->chunk, 1, n, bs->handle) != n) {
    writeError();
    return false;
  }
  return true;
}

bool putByte(BitStream *bs, UChar c) {
  bs->chunk[bs->chunkPos++] = c;
  return bs->chunkPos < BS_CHUNK || flushChunk(bs);
}

// The window of the last bits read: each new bit enters at bit 0 of buffLo,
// whose bit 31 moves into bit 0 of buffHi. Only the last 48 bits (the low 16
// bits of buffHi, then buffLo) are ever looked at.
inline void shiftIn(UInt32 &buffHi, UInt32 &buffLo, Int32 bit) {
  buffHi = (buffHi << 1) | (buffLo >> 31);
  buffLo = (buffLo << 1) | static_cast<UInt32>(bit);
}

inline void shiftInZeroBytes(UInt32 &buffHi, UInt32 &buffLo, std::uint64_t nBytes) {
  if (nBytes >= 8) {
    buffHi = buffLo = 0;
    return;
  }
  std::uint64_t w = (std::uint64_t{buffHi} << 32) | buffLo;
  w <<= 8 * nBytes;
  buffHi = static_cast<UInt32>(w >> 32);
  buffLo = static_cast<UInt32>(w);
}

inline void shiftInByte(UInt32 &buffHi, UInt32 &buffLo, Int32 byte) {
  buffHi = (buffHi << 8) | (buffLo >> 24);
  buffLo = (buffLo << 8) | static_cast<UInt32>(byte);
}

constexpr bool windowHolds(UInt32 buffHi, UInt32 buffLo, std::uint64_t marker) {
  return (buffHi & 0xFFFFu) == static_cast<UInt32>(marker >> 32) &&
         buffLo == static_cast<UInt32>(marker);
}

inline bool markerInWindow(UInt32 buffHi, UInt32 buffLo) {
  return windowHolds(buffHi, buffLo, BLOCK_MAGIC) || windowHolds(buffHi, buffLo, EOS_MAGIC);
}

inline bool windowIsZero(UInt32 buffHi, UInt32 buffLo) {
  return (buffHi & 0xFFFFu) == 0 && buffLo == 0;
}

bool putMarker(BitStream *bs, std::uint64_t marker) {
  for (int shift = 40; shift >= 0; shift -= 8)
    if (!bsPutUChar(bs, static_cast<UChar>(marker >> shift))) return false;
  return true;
}

struct StreamCloser {
  void operator()(BitStream *bs) const { bsDiscard(bs); }
};
using StreamPtr = std::unique_ptr<BitStream, StreamCloser>;

// Closes a stream that has done its work; the record is gone either way.
bool closeStream(StreamPtr &bs) { return bsClose(bs.release()); }

struct Boundaries {
  MaybeUInt64 bStart[VO_MAX_HANDLED_BLOCKS];
  MaybeUInt64 bEnd[VO_MAX_HANDLED_BLOCKS];
  MaybeUInt64 rbStart[VO_MAX_HANDLED_BLOCKS];
  MaybeUInt64 rbEnd[VO_MAX_HANDLED_BLOCKS];
  Int32 rbCtr;
};

// A marker has just been read, its last bit at position bitsRead - 1: the
// stretch before it ends, and is kept when long enough; the next begins.
bool noteMarker(Boundaries &t, Int32 &currBlock, MaybeUInt64 bitsRead) {
  const MaybeUInt64 start = t.bStart[currBlock];
  const MaybeUInt64 end = bitsRead <= 49 ? 0 : bitsRead - 49;
  t.bEnd[currBlock] = end;
  if (currBlock > 0 && end >= start && end - start >= MIN_BLOCK_SPAN) {
    std::fprintf(stderr, "   block %d runs from %" PRIu64 " to %" PRIu64 "\n", t.rbCtr + 1, start,
                 end);
    t.rbStart[t.rbCtr] = start;
    t.rbEnd[t.rbCtr] = end;
    t.rbCtr++;
  }
  if (currBlock >= VO_MAX_HANDLED_BLOCKS - 1) {
    tooManyBlocks(VO_MAX_HANDLED_BLOCKS);
    return false;
  }
  currBlock++;
  t.bStart[currBlock] = bitsRead;
  return true;
}

// First pass: records in t the stretches between markers that are long
// enough to be blocks. Takes ownership of the open input. The reader stays
// at byte boundaries, so it takes a byte at a time and looks for a marker
// after each of its bits.
bool findBoundaries(FILE *inFile, Boundaries &t) {
  StreamPtr bs(bsOpenReadStream(inFile));
  if (!bs) return false;

  std::fprintf(stderr, "%s: searching for block boundaries ...\n", progName);
  MaybeUInt64 bitsRead = 0;  // bits read, so the last one is at bitsRead - 1
  UInt32 buffHi = 0, buffLo = 0;
  Int32 currBlock = 0;
  t.bStart[0] = 0;
  t.rbCtr = 0;

  for (;;) {
    if (windowIsZero(buffHi, buffLo)) {
      std::uint64_t skipped = 0;
      if (!bsSkipZeroBytes(bs.get(), UINT64_MAX, &skipped)) return false;
      bitsRead += 8 * skipped;
      shiftInZeroBytes(buffHi, buffLo, skipped);
    }

    const Int32 byte = bsGetByte(bs.get());
    if (byte == BS_FAIL) return false;
    if (byte == BS_END_BYTE) {
      bitsRead++;  // the read that reports the end counts too
      const MaybeUInt64 start = t.bStart[currBlock];
      if (bitsRead >= start && bitsRead - start >= MIN_TAIL_SPAN) {
        t.bEnd[currBlock] = bitsRead - 1;
        if (currBlock > 0)
          std::fprintf(stderr, "   block %d runs from %" PRIu64 " to %" PRIu64 " (incomplete)\n",
                       currBlock, start, t.bEnd[currBlock]);
      }
      break;
    }

    for (int i = 7; i >= 0; i--) {
      shiftIn(buffHi, buffLo, (byte >> i) & 1);
      bitsRead++;
      if (markerInWindow(buffHi, buffLo) && !noteMarker(t, currBlock, bitsRead)) return false;
    }
  }
  return closeStream(bs);
}

// Opens inFileName for reading; a failed open is reported as "can't
// <verb>". Anything but a regular file is refused. Returns null after a
// report; *perms gets the file's read and write permission bits.
FILE *openInput(const char *verb, mode_t *perms) {
  const int fd = ::open(inFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    std::fprintf(stderr, "%s: `%s' is not a normal file.\n", progName, inFileName);
    ::close(fd);
    return nullptr;
  }
  FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: can't %s `%s'\n", progName, verb, inFileName);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *perms = st.st_mode & 0666;
  return f;
}

// Creates outFileName afresh with permission bits perms (less the umask):
// an existing entry of that name is removed first, so the data never go
// through a symbolic link or into a file that has other hard links.
FILE *createOutput(mode_t perms) {
  ::unlink(outFileName);
  const int fd = ::open(outFileName, O_WRONLY | O_CREAT | O_EXCL, perms);
  if (fd < 0) return nullptr;
  FILE *f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
  return f;
}

// Gives up on the piece being written after a reported write failure: it
// is closed and removed.
bool abandonPiece(StreamPtr &out) {
  out.reset();
  if (::unlink(outFileName) == 0)
    std::fprintf(stderr, "%s: removed incomplete `%s'\n", progName, outFileName);
  return false;
}

// Opens the output of kept stretch w and writes the stream header and the
// block marker into out. Returns false after a reported failure.
bool startBlockFile(Int32 w, mode_t perms, StreamPtr &out) {
  makeOutFileName(w + 1);
  std::fprintf(stderr, "   writing block %d to `%s' ...\n", w + 1, outFileName);
  FILE *f = createOutput(perms);
  if (f == nullptr) {
    std::fprintf(stderr, "%s: can't write `%s'\n", progName, outFileName);
    return false;
  }
  out.reset(bsOpenWriteStream(f));
  if (!out) {
    ::unlink(outFileName);
    return false;
  }
  // Level digit '9' whatever the damaged file's level: it only bounds the
  // block size, and every block fits a level-9 stream.
  static constexpr UChar kHeader[] = {VO_HDR_V, VO_HDR_O, VO_HDR_h, VO_HDR_0 + MAX_LEVEL};
  for (UChar c : kHeader)
    if (!bsPutUChar(out.get(), c)) return abandonPiece(out);
  return putMarker(out.get(), BLOCK_MAGIC) || abandonPiece(out);
}

// Second pass: copies every kept stretch into its own one-block stream.
// Whole bytes that hold none of a stretch's three special positions (the
// bit before it, the last bit of its CRC field, its last bit) go through
// in one step; the bytes around those positions go bit by bit.
bool writeBlocks(const Boundaries &t) {
  std::fprintf(stderr, "%s: splitting into blocks\n", progName);
  mode_t perms = 0;
  FILE *inFile = openInput("open", &perms);
  if (inFile == nullptr) return false;
  StreamPtr bs(bsOpenReadStream(inFile));
  if (!bs) return false;
  StreamPtr out;

  UInt32 blockCRC = 0;
  MaybeUInt64 bitsRead = 0;  // position of the next bit
  UInt32 buffHi = 0, buffLo = 0;
  Int32 wrBlock = 0;

  while (wrBlock < t.rbCtr) {
    const MaybeUInt64 first = t.rbStart[wrBlock];
    const MaybeUInt64 last = t.rbEnd[wrBlock];

    if (bs->buffLive == 0) {
      const MaybeUInt64 byteEnd = bitsRead + 7;  // last position of the next byte
      if (!out && byteEnd + 1 < first) {
        // Before the stretch: zero bytes in bulk, others one at a time.
        if (windowIsZero(buffHi, buffLo)) {
          std::uint64_t skipped = 0;
          if (!bsSkipZeroBytes(bs.get(), (first - 1 - bitsRead) / 8, &skipped)) return false;
          bitsRead += 8 * skipped;
          shiftInZeroBytes(buffHi, buffLo, skipped);
          if (skipped > 0) continue;
        }
        const Int32 byte = bsGetByte(bs.get());
        if (byte == BS_FAIL) return false;
        if (byte == BS_END_BYTE) break;
        shiftInByte(buffHi, buffLo, byte);
        bitsRead += 8;
        continue;
      }
      if (out && bitsRead > first + 47 && byteEnd < last) {
        // Inside the stretch, past its CRC field.
        const Int32 byte = bsGetByte(bs.get());
        if (byte == BS_FAIL) return false;
        if (byte == BS_END_BYTE) break;
        shiftInByte(buffHi, buffLo, byte);
        bitsRead += 8;
        if (!bsPutUChar(out.get(), static_cast<UChar>(byte))) return abandonPiece(out);
        continue;
      }
    }

    const Int32 bit = bsGetBit(bs.get());
    if (bit == BS_FAIL) return false;
    if (bit == BS_END) break;

    shiftIn(buffHi, buffLo, bit);
    const MaybeUInt64 p = bitsRead++;
    if (p == first + 47) blockCRC = (buffHi << 16) | (buffLo >> 16);  // the block's CRC field
    if (out && first <= p && p <= last && !bsPutBit(out.get(), bit)) return abandonPiece(out);

    if (p == last) {
      if (out && !(putMarker(out.get(), EOS_MAGIC) && bsPutUInt32(out.get(), blockCRC) &&
                   closeStream(out)))
        return abandonPiece(out);
      wrBlock++;
    } else if (p + 1 == first) {
      if (!startBlockFile(wrBlock, perms, out)) return false;
    }
  }

  // The input ended inside a stretch: it is shorter than in the first pass.
  // Keep what was copied.
  if (out && !closeStream(out)) return abandonPiece(out);
  if (!bsDrain(bs.get())) return false;
  return closeStream(bs);
}

}  // namespace

void setProgName(const char *name) { copyName(progName, name); }

void readError() { ioErrorReport("reading", inFileName); }

void writeError() { ioErrorReport("writing", outFileName); }

void mallocFail(Int32 n) {
  std::fprintf(stderr, "%s: malloc failed on request for %d bytes.\n", progName, n);
  warnIncomplete();
}

void tooManyBlocks(Int32 max_handled_blocks) {
  std::fprintf(stderr, "%s: `%s' appears to contain more than %d blocks\n", progName, inFileName,
               max_handled_blocks);
  std::fprintf(stderr, "%s: and cannot be handled.  To fix, increase\n", progName);
  std::fprintf(stderr, "%s: VO_MAX_HANDLED_BLOCKS in vorp2recover, and recompile.\n", progName);
}

BitStream *bsOpenReadStream(FILE *stream) { return openStream(stream, 'r'); }

BitStream *bsOpenWriteStream(FILE *stream) { return openStream(stream, 'w'); }

Int32 bsGetBit(BitStream *bs) {
  if (bs->buffLive > 0) {
    bs->buffLive--;
    return (bs->buffer >> bs->buffLive) & 1;
  }
  if (bs->chunkPos == bs->chunkLen) {
    const Int32 r = refill(bs);
    if (r != 1) return r;
  }
  bs->buffer = bs->chunk[bs->chunkPos++];
  bs->buffLive = 7;
  return (bs->buffer >> 7) & 1;
}

Int32 bsGetByte(BitStream *bs) {
  if (bs->chunkPos == bs->chunkLen) {
    const Int32 r = refill(bs);
    if (r != 1) return r == BS_END ? BS_END_BYTE : r;
  }
  return bs->chunk[bs->chunkPos++];
}

bool bsSkipZeroBytes(BitStream *bs, std::uint64_t maxBytes, std::uint64_t *skipped) {
  while (bs->buffLive == 0 && maxBytes > 0) {
    if (bs->chunkPos == bs->chunkLen) {
      const Int32 r = refill(bs);
      if (r == BS_FAIL) return false;
      if (r == BS_END) return true;
    }
    std::size_t avail = bs->chunkLen - bs->chunkPos;
    if (avail > maxBytes) avail = static_cast<std::size_t>(maxBytes);
    const UChar *p = bs->chunk + bs->chunkPos;
    std::size_t n = 0;
    for (; n + 8 <= avail; n += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + n, 8);
      if (word != 0) break;
    }
    while (n < avail && p[n] == 0) n++;
    bs->chunkPos += n;
    *skipped += n;
    maxBytes -= n;
    if (n < avail) break;  // a nonzero byte is next
  }
  return true;
}

bool bsDrain(BitStream *bs) {
  bs->buffLive = 0;
  for (;;) {
    const Int32 r = refill(bs);
    if (r == BS_FAIL) return false;
    if (r == BS_END) return true;
  }
}

bool bsPutBit(BitStream *bs, Int32 bit) {
  if (bs->buffLive == 8) {
    if (!putByte(bs, static_cast<UChar>(bs->buffer))) return false;
    bs->buffer = bit & 1;
    bs->buffLive = 1;
  } else {
    bs->buffer = (bs->buffer << 1) | (bit & 1);
    bs->buffLive++;
  }
  return true;
}

// The same as eight bsPutBit calls: with L bits held (1 to 8), the byte
// made of those L bits and the first 8 - L bits of c leaves, and the last
// L bits of c stay held.
bool bsPutUChar(BitStream *bs, UChar c) {
  if (bs->buffLive == 0) {
    bs->buffer = c;
    bs->buffLive = 8;
    return true;
  }
  const Int32 held = bs->buffLive;
  const Int32 all = (bs->buffer << 8) | c;
  if (!putByte(bs, static_cast<UChar>(all >> held))) return false;
  bs->buffer = all & ((1 << held) - 1);
  return true;
}

bool bsPutUInt32(BitStream *bs, UInt32 c) {
  for (int i = 31; i >= 0; i--)
    if (!bsPutBit(bs, static_cast<Int32>((c >> i) & 1u))) return false;
  return true;
}

bool bsClose(BitStream *bs) {
  bool ok = true;
  if (bs->mode == 'w') {
    while (bs->buffLive < 8) {
      bs->buffer <<= 1;
      bs->buffLive++;
    }
    ok = putByte(bs, static_cast<UChar>(bs->buffer)) && flushChunk(bs);
    if (ok && std::fflush(bs->handle) != 0) {
      writeError();
      ok = false;
    }
  }
  if (std::fclose(bs->handle) != 0 && ok) {
    if (bs->mode == 'w')
      writeError();
    else
      readError();
    ok = false;
  }
  std::free(bs);
  return ok;
}

void bsDiscard(BitStream *bs) {
  if (bs == nullptr) return;
  // Bytes already copied still reach the file, as they would have with
  // unbuffered writes.
  if (bs->mode == 'w' && bs->chunkPos > 0) std::fwrite(bs->chunk, 1, bs->chunkPos, bs->handle);
  std::fclose(bs->handle);
  std::free(bs);
}

bool endsInVo2(const char *name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && std::strcmp(name + n - 4, ".vo2") == 0;
}

void makeOutFileName(Int32 n) {
  std::memset(outFileName, 0, sizeof outFileName);
  const char *slash = std::strrchr(inFileName, '/');
  const std::size_t dirLen = slash == nullptr ? 0 : static_cast<std::size_t>(slash - inFileName) + 1;

  Char number[16];
  std::snprintf(number, sizeof number, "rec%5d", n);
  for (Char *c = number; *c != '\0'; c++)
    if (*c == ' ') *c = '0';

  std::string name(inFileName, dirLen);
  name += number;
  name += inFileName + dirLen;
  if (!endsInVo2(name.c_str())) name += ".vo2";
  // Accepted input names always fit whole; copyName cuts anything longer.
  copyName(outFileName, name.c_str());
}

int recoverFile(const char *damagedFileName) {
  const std::size_t len = std::strlen(damagedFileName);
  if (len >= RECOVER_NAME_LEN - 20) {
    std::fprintf(stderr, "%s: supplied filename is suspiciously (>= %zu chars) long.  Bye!\n",
                 progName, len);
    return 1;
  }
  copyName(inFileName, damagedFileName);
  outFileName[0] = '\0';

  mode_t perms = 0;
  FILE *inFile = openInput("read", &perms);
  if (inFile == nullptr) return 1;
  std::unique_ptr<Boundaries> t(new (std::nothrow) Boundaries);
  if (!t) {
    std::fclose(inFile);
    mallocFail(static_cast<Int32>(sizeof(Boundaries)));
    return 1;
  }

  if (!findBoundaries(inFile, *t)) return 1;
  if (t->rbCtr == 0) {
    std::fprintf(stderr, "%s: sorry, I couldn't find any block boundaries.\n", progName);
    return 1;
  }
  if (!writeBlocks(*t)) return 1;
  std::fprintf(stderr, "%s: finished\n", progName);
  return 0;
}

int recoverMain(int argc, char **argv) {
  setProgName(argc > 0 && argv[0] != nullptr ? argv[0] : "vorp2recover");
  inFileName[0] = '\0';
  outFileName[0] = '\0';

  std::fprintf(stderr, "vorp2recover 1.0.6: extracts blocks from damaged .vo2 files.\n");
  if (argc != 2) {
    static_assert(sizeof(MaybeUInt64) == 8, "positions must be 64-bit");
    std::fprintf(stderr, "%s: usage is `%s damaged_file_name'.\n", progName, progName);
    std::fprintf(stderr, "\trestrictions on size of recovered file: None\n");
    return 1;
  }
  return recoverFile(argv[1]);
}

}  // namespace vo2recover

#ifndef VORP2RECOVER_NO_MAIN
int main(int argc, char **argv) { return vo2recover::recoverMain(argc, argv); }
#endif
