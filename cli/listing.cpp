/*
 * listing.cpp - vorp2 -l: the streams and blocks of compressed inputs.
 *
 * The format stores no plain size and no index, so the listing decodes
 * every stream, with the library's decompression engine fed from here.
 * The compressed bytes are read in one buffer and scanned for the two
 * markers as they arrive; the engine is then fed only up to the end of the
 * CRC that follows the next marker.  By then it has written out every block
 * before that marker and cannot have finished the next one, so the plain
 * bytes it has delivered since the previous marker are exactly one block's.
 * A block always holds at least one byte, so a marker after which nothing
 * came out is a chance pattern inside coded data and is passed over.
 *
 * A fault ends the listing of that input where it was found: the blocks and
 * streams before it are listed, then the fault is reported as -t reports
 * it, with its exit status.  Nothing is written but the list.
 */
#include "listing.h"

#include "failure.h"
#include "format.h"
#include "settings.h"
#include "streams.h"
#include "volib.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

namespace vorp2 {

namespace {

constexpr size_t LIST_BUFFER = 1 << 16;
/* Bytes kept before the feed point: the CRC after the marker just reached. */
constexpr std::uint64_t KEEP_BEHIND = 16;
/* From a marker's first bit to the end of the CRC after it. */
constexpr std::uint64_t MARKER_AND_CRC_BITS = MARKER_BITS + 32;

struct Marker {
  std::uint64_t bit; /* of its first bit, from the start of the input */
  bool eos;
  std::uint32_t crc = 0; /* the 32 bits after it, once they have been read */
};

/* The compressed bytes of one input: read ahead, scanned, fed on. */
struct Input {
  FILE *f;
  unsigned char buf[LIST_BUFFER];
  std::uint64_t base = 0; /* input offset of buf[0] */
  size_t have = 0;
  std::uint64_t fed = 0; /* input offset of the next byte to decode */
  bool eof = false;
  MarkerScan scan;
  std::deque<Marker> markers; /* found and not yet reached */

  explicit Input(FILE *in) : f(in) {}
  std::uint64_t end() const { return base + have; }
  const unsigned char *at(std::uint64_t offset) const { return buf + (offset - base); }
};

/* Reads more of the input, dropping what lies well before the feed point. */
void fill(Input &in) {
  std::uint64_t keep = in.fed > in.base + KEEP_BEHIND ? in.fed - KEEP_BEHIND : in.base;
  size_t drop = static_cast<size_t>(keep - in.base);
  std::memmove(in.buf, in.buf + drop, in.have - drop);
  in.base = keep;
  in.have -= drop;
  size_t n = std::fread(in.buf + in.have, 1, LIST_BUFFER - in.have, in.f);
  if (std::ferror(in.f)) ioError();
  if (n == 0) in.eof = true;
  in.scan.feed(in.buf + in.have, n,
               [&in](std::uint64_t bit, bool eos) { in.markers.push_back(Marker{bit, eos}); });
  in.have += n;
}

std::uint32_t crcAfter(const Input &in, const Marker &m) {
  std::uint64_t first = m.bit + MARKER_BITS;
  const unsigned char *p = in.at(first / 8);
  const unsigned skip = static_cast<unsigned>(first % 8);
  const unsigned bytes = (skip + 32 + 7) / 8; /* only those that hold the CRC */
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; i++) v = v << 8 | p[i];
  return static_cast<std::uint32_t>(v >> (8 * bytes - skip - 32));
}

std::uint64_t cutAfter(const Marker &m) { return (m.bit + MARKER_AND_CRC_BITS + 7) / 8; }

void dropMarkersBefore(Input &in, std::uint64_t offset) {
  while (!in.markers.empty() && in.markers.front().bit < 8 * offset) in.markers.pop_front();
}

/* What one input holds, as far as it is intact. */
struct Summary {
  std::uint64_t streams = 0, blocks = 0, compressed = 0, plain = 0;
  unsigned levels = 0; /* bit n set: a stream of level n */
};

Summary totals;
int inputsListed = 0;
bool headingsPrinted = false;

/* The column headings, once, before the first line of the list. */
void printHeadings() {
  if (headingsPrinted) return;
  headingsPrinted = true;
  std::printf("%8s %8s %6s %14s %14s %9s  %s\n", "streams", "blocks", "level", "compressed",
              "plain", "ratio", "name");
}

void printRow(const Summary &s, const char *name) {
  char levels[24] = "-";
  size_t n = 0;
  for (int l = MIN_LEVEL; l <= MAX_LEVEL; l++)
    if (s.levels & 1u << l)
      n += static_cast<size_t>(std::snprintf(levels + n, sizeof levels - n, n ? ",%d" : "%d", l));
  char ratio[32] = "-";
  if (s.compressed > 0 && s.plain > 0)
    std::snprintf(ratio, sizeof ratio, "%.3f:1",
                  static_cast<double>(s.plain) / static_cast<double>(s.compressed));
  printHeadings();
  std::printf("%8" PRIu64 " %8" PRIu64 " %6s %14" PRIu64 " %14" PRIu64 " %9s  %s\n", s.streams,
              s.blocks, levels, s.compressed, s.plain, ratio, name);
}

void printBlock(std::uint64_t stream, const char *block, std::uint64_t bits, std::uint32_t crc,
                std::uint64_t plain) {
  std::printf("  %8" PRIu64 " %8s %14" PRIu64 "  0x%08" PRIx32 " %14" PRIu64 "\n", stream, block,
              bits, crc, plain);
}

/* The decompression engine of one stream, ended on every way out. */
struct Engine {
  vo_stream strm{};
  int ret;
  Engine() {
    ret = VO2_voDecompressInit(&strm, 0, prog.smallMode);
    if (ret == VO_MEM_ERROR) outOfMemory();
    if (ret != VO_OK) panic("list:unexpected error");
  }
  ~Engine() { VO2_voDecompressEnd(&strm); }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;
  std::uint64_t totalIn() const {
    return static_cast<std::uint64_t>(strm.total_in_hi32) << 32 | strm.total_in_lo32;
  }
};

/* Decodes the stream whose header starts at the feed point, listing its
 * blocks; true when it ends intact. */
bool listOneStream(Input &in, Summary &sum, Fault &fault) {
  const std::uint64_t start = in.fed;
  const std::uint64_t streamNo = ++sum.streams;
  sum.levels |= 1u << (in.at(start)[3] - VO_HDR_0);
  dropMarkersBefore(in, start);
  if (prog.verbosity >= 1 && streamNo == 1) {
    printHeadings();
    std::printf("  %8s %8s %14s  %10s %14s\n", "stream", "block", "coded bits", "CRC", "plain");
  }

  Engine e;
  char obuf[IO_CHUNK];
  std::uint64_t plain = 0, plainBefore = 0; /* delivered: in all, before the current block */
  bool inBlock = false;
  Marker current{0, false};
  std::uint64_t blockNo = 0; /* within the stream */
  /* The current block ends where the marker at endBit begins. */
  auto closeBlock = [&](std::uint64_t endBit) {
    sum.blocks++;
    blockNo++;
    if (prog.verbosity >= 1) {
      char no[24];
      std::snprintf(no, sizeof no, "%" PRIu64, blockNo);
      printBlock(streamNo, no, endBit - current.bit, current.crc, plain - plainBefore);
    }
    plainBefore = plain;
  };
  /* On a fault: what came before the current block stands. */
  auto keepIntactPart = [&]() {
    sum.plain += plainBefore;
    sum.compressed += (inBlock ? current.bit / 8 : in.fed) - start;
  };
  for (;;) {
    const Marker *next = in.markers.empty() ? nullptr : &in.markers.front();
    std::uint64_t limit = in.end();
    if (next != nullptr && cutAfter(*next) < limit) limit = cutAfter(*next);

    if (limit > in.fed) {
      e.strm.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in.at(in.fed)));
      e.strm.avail_in = static_cast<unsigned>(limit - in.fed);
      int ret;
      do {
        e.strm.next_out = obuf;
        e.strm.avail_out = sizeof obuf;
        ret = VO2_voDecompress(&e.strm);
        plain += sizeof obuf - e.strm.avail_out;
      } while (ret == VO_OK && e.strm.avail_out == 0);
      in.fed = limit - e.strm.avail_in;

      if (ret == VO_STREAM_END) {
        const std::uint64_t end = start + e.totalIn();
        while (!in.markers.empty() && !in.markers.front().eos) in.markers.pop_front();
        Marker eos = in.markers.empty() ? Marker{8 * end - MARKER_AND_CRC_BITS, true}
                                        : in.markers.front();
        if (inBlock) closeBlock(eos.bit);
        if (prog.verbosity >= 1) printBlock(streamNo, "end", 8 * end - eos.bit, crcAfter(in, eos), plain);
        sum.compressed += end - start;
        sum.plain += plain;
        in.fed = end;
        dropMarkersBefore(in, end);
        return true;
      }
      if (ret != VO_OK) {
        keepIntactPart();
        fault = faultOfCode(ret, "list:unexpected error");
        return false;
      }
    }

    if (next != nullptr && in.fed >= cutAfter(*next)) {
      Marker m = *next;
      in.markers.pop_front();
      m.crc = crcAfter(in, m);
      if (!inBlock) {
        inBlock = !m.eos;
        current = m;
      } else if (plain > plainBefore) {
        closeBlock(m.bit);
        current = m;
      }
      continue;
    }
    if (in.eof && in.fed == in.end()) {
      keepIntactPart();
      fault = Fault::Truncated;
      return false;
    }
    fill(in);
  }
}

/* Whether the bytes after the last stream hold a marker: then they are a
 * stream with a damaged header, else trailing garbage. */
Fault judgeRest(Input &in) {
  const std::uint64_t from = in.fed;
  for (;;) {
    dropMarkersBefore(in, from);
    if (!in.markers.empty()) return Fault::LaterHeader;
    if (in.eof) return Fault::Garbage;
    in.fed = in.end();
    fill(in);
  }
}

/* Lists the streams of one input; true when all of it is intact. */
bool listStreams(Input &in, Summary &sum, Fault &fault) {
  for (bool first = true;; first = false) {
    while (!in.eof && in.end() - in.fed < STREAM_HEADER_LEN) fill(in);
    const int n = static_cast<int>(std::min<std::uint64_t>(in.end() - in.fed, STREAM_HEADER_LEN));
    if (!first && n == 0) return true;
    const Start start = streamStart(in.at(in.fed), n);
    if (start != Start::Header) {
      if (first)
        fault = start == Start::Prefix ? Fault::Truncated : Fault::NotCompressed;
      else
        fault = judgeRest(in);
      return false;
    }
    if (!listOneStream(in, sum, fault)) return false;
  }
}

}  // namespace

bool listStream(FILE *zStream) {
  if (std::ferror(zStream)) ioError();
  inputsListed++;

  Summary sum;
  Fault fault = Fault::Garbage;
  bool intact = listStreams(*std::make_unique<Input>(zStream), sum, fault);

  if (sum.streams > 0) printRow(sum, prog.inName);
  totals.streams += sum.streams;
  totals.blocks += sum.blocks;
  totals.compressed += sum.compressed;
  totals.plain += sum.plain;
  totals.levels |= sum.levels;
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) ioError();

  bool result = true;
  if (!intact) {
    if (!(fault == Fault::Garbage && !prog.noisy))
      std::fprintf(stderr, "%s: %s: ", prog.progName, prog.inName);
    result = reportFault(fault);
  }
  if (std::ferror(zStream)) ioError();
  if (std::fclose(zStream) == EOF) ioError();
  return result;
}

void listTotals() {
  if (inputsListed > 1) printRow(totals, "(totals)");
  if (std::fflush(stdout) == EOF || std::ferror(stdout)) ioError();
}

}  // namespace vorp2
