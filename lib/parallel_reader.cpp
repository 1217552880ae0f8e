/*
 * parallel_reader.cpp - the parallel read handle: blocks are decoded on
 * worker threads, giving exactly the bytes and outcomes of the ordinary
 * read handle.  See parallel_common.h for what both directions share.
 *
 * Reading.  Blocks start at 48-bit markers at any bit position, so the
 * compressed bytes are read ahead in the same 5000-byte pieces as the
 * ordinary handle reads them ("chunks": the first one is the bytes handed in
 * at open), and the chunks are scanned for both markers at every bit offset,
 * as far as the first end-of-stream marker ahead of the chain (what lies
 * behind it is most likely the next stream's, and is looked at only once the
 * chain passes that marker).  Each block marker found is a candidate: a
 * worker sets a decoder of its own at that bit (vo_decoder_resume_at, with
 * the bits of the partial first byte) and decodes one block straight from the
 * chunks, then runs the output stage
 * into a buffer of two blocks' size, going on to the block's end without
 * keeping the rest if the output is larger, so that the block CRC is checked
 * in any case.  A marker can also occur by chance inside coded data; such a
 * candidate is simply never used.  The caller's thread follows the chain of
 * blocks: the next block must start exactly where the previous one ended (a
 * decoder knows how many bits it took).
 *
 * Workers are hired only once a block candidate follows the first block
 * before the end-of-stream marker ahead: a stream of one block is left to the
 * ordinary decoder from its start, so many short streams, one handle each,
 * start no thread.  Then one worker is hired for each decode waiting while
 * none is free, up to nThreads; they come from the process's idle workers
 * when there are any (parallel_common.cpp).
 *
 * The caller's thread reproduces the ordinary handle call by call.  That
 * handle's decoder parses the next block as soon as a block's bytes are all
 * delivered, in the same call, as far as its input goes.  So whenever a block
 * ends, the caller's thread looks at the next position at once: a candidate
 * that decoded and checked cleanly is accepted (the ordinary decoder would
 * parse it without failing), and anything else - the trailer, a damaged
 * block, a CRC mismatch, no marker, the data running out - switches the
 * handle to the ordinary decoder itself (the handle's engine), set at that
 * bit with the combined CRC and block count so far and with its input in
 * the chunk grid.  From there on every call runs the ordinary handle's read
 * loop (vo_read_loop) over a source that takes the chunks already read
 * before reading new ones, so the remaining
 * bytes, texts and the final outcome are the ordinary ones.  The trailer is
 * always read that way.
 *
 * The read-ahead never goes past a place where the stream might end: a chunk
 * is not read while an end-of-stream marker not yet passed by the chain has
 * its trailer complete in the chunks already read, and nothing is read ahead
 * before the stream header has been checked.  So at VO_STREAM_END the handle
 * has read exactly the chunks the ordinary handle reads, and the bytes handed
 * back by VO2_voReadGetUnused plus the rest of the FILE are the bytes after
 * the stream.  A decoder that needs more data than the read-ahead allows
 * waits; when it is the one the chain waits for, the caller's thread reads
 * for it, which the ordinary handle would do too.  Read errors met while
 * reading ahead are kept and reported where the ordinary handle would meet
 * them.
 */
#include "crc32.h"
#include "decoder.h"
#include "fileio.h"
#include "parallel_common.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include <sys/stat.h>

using vo_mt::thread_count;

namespace {

constexpr UInt64 MASK48 = 0xFFFFFFFFFFFFULL;
constexpr Int32 EOS_TRAILER_BITS = 80;

/* For each value of the byte after a marker's first byte: the bit offsets
 * (0..7) inside the first byte at which the block marker (low 8 bits) or
 * the end-of-stream marker (high 8 bits) could start. */
struct MarkerFilter {
  UInt16 shifts[256];
  constexpr MarkerFilter() : shifts() {
    for (int k = 0; k < 8; k++) {
      shifts[(BLOCK_MAGIC >> (32 + k)) & 0xFF] |= static_cast<UInt16>(1u << k);
      shifts[(EOS_MAGIC >> (32 + k)) & 0xFF] |= static_cast<UInt16>(0x100u << k);
    }
  }
};
constexpr MarkerFilter markerFilter;

struct Chunk {
  UInt64 start; /* offset of data[0] in the compressed bytes */
  Int32 size;
  Int32 refs; /* decoders reading it */
  UChar data[VO_MAX_UNUSED];
};

/* A bit position found by the marker scan (a type of this unit, so that the
 * containers of it stay inside the library). */
struct Mark {
  UInt64 pos;
};

enum class SlotState { FREE, QUEUED, RUNNING, DONE };
enum class SlotResult { BLOCK, BAD, SHORT };

/* One speculative block decode. */
struct DSlot {
  vo_stream strm; /* the slot's own decoder */
  bool ready;     /* decoder made for this stream's level */
  bool unusable;
  UInt64 pos; /* bit position of the candidate marker */
  SlotState st;
  bool cancel;
  bool needData;   /* waiting for byte needByte, not read yet */
  UInt64 needByte;
  SlotResult result;
  UInt64 endPos; /* bit position after the block */
  UInt32 storedCRC;
  UInt32 blockCRC;
  UChar *out;
  Int32 outCap, outLen, outPos;
  bool more;        /* the output continues beyond out */
  DOutputPos saved; /* output stage after the first outCap bytes */
};

enum class ReadMode { START, PARALLEL, ORDINARY };

struct MTReader : voParallel {
  vo_stream *strm; /* the handle's engine: the ordinary decoder */
  DState *ref;
  FILE *f;
  int nThreads;
  Int32 verbosity;
  Bool small;
  Int32 level;
  ReadMode mode;

  /* The chunks read and still needed; chunk 0 holds the bytes handed in. */
  std::deque<Chunk *> chunks;
  UInt64 end; /* bytes read */
  bool eof;   /* the FILE has no more bytes */
  bool readErr;
  UInt64 readAheadLimit;

  /* Marker scan. */
  UInt64 scanAt; /* the byte where the next marker to look for may start */
  std::deque<Mark> blockCands;
  std::deque<Mark> eosCands;

  /* The chain. */
  UInt64 c; /* bit position of the next block or trailer */
  UInt32 combined;
  Int32 blocks;
  DSlot *cur; /* the block being delivered */
  size_t cursor; /* ORDINARY: index in chunks of the chunk being decoded */

  int nSlots;
  DSlot *slots;
  /* Workers are hired once a stream shows a second block, one for each
   * decode waiting when none is free, up to nThreads. */
  vo_mt::Crew crew;
  int nWorkers;
  size_t freeWorkers; /* hired and not decoding */
  std::deque<DSlot *> todo;
  std::mutex m;
  std::condition_variable workCv, doneCv;
  int dataWaiters; /* decoders waiting for a chunk not read yet */
  bool stop;
};

/* Index in p->chunks of the chunk holding byte off, or -1. */
long chunk_index(const MTReader *p, UInt64 off) {
  long lo = 0, hi = static_cast<long>(p->chunks.size()) - 1;
  while (lo <= hi) {
    const long mid = (lo + hi) / 2;
    const Chunk *ch = p->chunks[static_cast<size_t>(mid)];
    if (off < ch->start)
      hi = mid - 1;
    else if (off >= ch->start + static_cast<UInt64>(ch->size))
      lo = mid + 1;
    else
      return mid;
  }
  return -1;
}

/* Byte off, which must be held by a chunk. */
UChar byte_at(const MTReader *p, UInt64 off) {
  const long i = chunk_index(p, off);
  vo_assert(i >= 0, 4901);
  const Chunk *ch = p->chunks[static_cast<size_t>(i)];
  return ch->data[off - ch->start];
}

/* Drops the markers of a list that lie before the chain's position. */
void drop_passed(std::deque<Mark> &marks, UInt64 c) {
  while (!marks.empty() && marks.front().pos < c) marks.pop_front();
}

/* Records the markers that start in byte at, whose 7 bytes from there are
 * w, and whose byte after the first has the filter entry m; true when one
 * is an end-of-stream marker. */
bool record_markers(MTReader *p, const UChar *w, UInt16 m, UInt64 at) {
  UInt64 v = 0;
  for (Int32 j = 0; j < 7; j++) v = (v << 8) | w[j];
  bool eos = false;
  for (int k = 0; k < 8; k++) {
    const UInt64 bits = (v >> (8 - k)) & MASK48;
    const UInt64 pos = 8 * at + static_cast<UInt64>(k);
    if ((m & (1u << k)) && bits == BLOCK_MAGIC) p->blockCands.push_back(Mark{pos});
    if ((m & (0x100u << k)) && bits == EOS_MAGIC) {
      p->eosCands.push_back(Mark{pos});
      eos = true;
    }
  }
  return eos;
}

/* Scans the bytes read for markers, from scanAt on, as far as the first
 * end-of-stream marker the chain has not passed: the markers behind it
 * matter only once the chain passes it (it may lie inside a block by
 * chance), and the scan goes on from there then.  So the scan of a short
 * stream ends with the stream, however much follows it in the bytes read. */
void scan_more(MTReader *p) {
  p->scanAt = std::max(p->scanAt, p->c / 8);
  for (;;) {
    drop_passed(p->eosCands, p->c);
    if (!p->eosCands.empty() || p->scanAt + 7 > p->end) return;
    const long at = chunk_index(p, p->scanAt);
    vo_assert(at >= 0, 4905);
    const Chunk *ch = p->chunks[static_cast<size_t>(at)];
    const Int32 from = static_cast<Int32>(p->scanAt - ch->start);
    if (from + 7 <= ch->size) {
      /* The markers that start in this chunk and end in it. */
      const UChar *d = ch->data;
      Int32 i = from;
      while (i + 7 <= ch->size) {
        const UInt16 m = markerFilter.shifts[d[i + 1]];
        if (m != 0 && record_markers(p, d + i, m, ch->start + static_cast<UInt64>(i))) {
          i++;
          break;
        }
        i++;
      }
      p->scanAt = ch->start + static_cast<UInt64>(i);
    } else {
      /* One that goes on into the next chunk. */
      UChar w[7];
      for (Int32 j = 0; j < 7; j++) w[j] = byte_at(p, p->scanAt + static_cast<UInt64>(j));
      const UInt16 m = markerFilter.shifts[w[1]];
      if (m != 0) record_markers(p, w, m, p->scanAt);
      p->scanAt++;
    }
  }
}

/* Reads the next chunk as the ordinary handle refills: 1 when read, 0 at
 * the end of the FILE, -1 on a read error (kept for later), -2 without
 * memory. */
int read_chunk(MTReader *p, bool scan) {
  if (p->eof) return 0;
  if (p->readErr) return -1;
  const bool atEnd = myfeof(p->f);
  if (std::ferror(p->f)) {
    std::lock_guard<std::mutex> lk(p->m);
    p->readErr = true;
    p->workCv.notify_all();
    return -1;
  }
  if (atEnd) {
    std::lock_guard<std::mutex> lk(p->m);
    p->eof = true;
    p->workCv.notify_all();
    return 0;
  }
  Chunk *ch = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
  if (ch == nullptr) return -2;
  const size_t n = std::fread(ch->data, 1, VO_MAX_UNUSED, p->f);
  if (std::ferror(p->f)) {
    std::free(ch);
    std::lock_guard<std::mutex> lk(p->m);
    p->readErr = true;
    p->workCv.notify_all();
    return -1;
  }
  ch->start = p->end;
  ch->size = static_cast<Int32>(n);
  ch->refs = 0;
  bool waiters;
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->chunks.push_back(ch);
    p->end += n;
    waiters = p->dataWaiters > 0;
  }
  if (waiters) p->workCv.notify_all();
  if (scan) scan_more(p);
  return 1;
}

/* --------------------------------------------------------------------------
 * Worker side
 * ------------------------------------------------------------------------ */

/* The chunk holding byte off, with a reference taken; null when the data
 * end before it, or the decode is no longer wanted. */
Chunk *acquire_chunk(MTReader *p, DSlot *sl, UInt64 off) {
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    if (sl->cancel || p->stop) return nullptr;
    if (!p->chunks.empty() && off < p->chunks.front()->start) return nullptr;
    if (off < p->end) {
      const long i = chunk_index(p, off);
      if (i < 0) return nullptr;
      Chunk *ch = p->chunks[static_cast<size_t>(i)];
      ch->refs++;
      sl->needData = false;
      return ch;
    }
    if (p->eof || p->readErr) return nullptr;
    sl->needData = true;
    sl->needByte = off;
    p->doneCv.notify_all();
    p->dataWaiters++;
    p->workCv.wait(lk);
    p->dataWaiters--;
  }
}

void release_chunk(MTReader *p, Chunk *ch) {
  std::lock_guard<std::mutex> lk(p->m);
  ch->refs--;
}

bool cancelled(MTReader *p, DSlot *sl) {
  std::lock_guard<std::mutex> lk(p->m);
  return sl->cancel || p->stop;
}

/* Decodes the block at sl->pos and runs its output stage to the end. */
void decode_block(MTReader *p, DSlot *sl, UChar *scratch, Int32 scratchSize) {
  DState *ds = static_cast<DState *>(sl->strm.state);
  sl->result = SlotResult::BAD;
  sl->more = false;

  const UInt64 q = sl->pos / 8;
  const Int32 r = static_cast<Int32>(sl->pos % 8);
  UInt64 next = q;
  vo_decoder_resume_at(ds, 0, 0, 0, 0);
  if (r != 0) {
    Chunk *ch = acquire_chunk(p, sl, q);
    if (ch == nullptr) {
      sl->result = SlotResult::SHORT;
      return;
    }
    vo_decoder_resume_at(ds, ch->data[q - ch->start], 8 - r, 0, 0);
    release_chunk(p, ch);
    next = q + 1;
  }

  for (;;) {
    Chunk *ch = acquire_chunk(p, sl, next);
    if (ch == nullptr) {
      sl->result = SlotResult::SHORT;
      return;
    }
    const UInt64 off = next - ch->start;
    sl->strm.next_in = reinterpret_cast<char *>(ch->data + off);
    sl->strm.avail_in = static_cast<unsigned int>(static_cast<UInt64>(ch->size) - off);
    const unsigned int before = sl->strm.avail_in;
    const Int32 ret = VO2_decompress(ds);
    next += before - sl->strm.avail_in;
    release_chunk(p, ch);
    if (ret != VO_OK) return;
    if (ds->state == DS_OUTPUT) break;
  }
  sl->endPos = 8 * next - static_cast<UInt64>(vo_decoder_bits_held(ds));
  sl->storedCRC = ds->storedBlockCRC;

  sl->strm.next_in = nullptr;
  sl->strm.avail_in = 0;
  sl->strm.next_out = reinterpret_cast<char *>(sl->out);
  sl->strm.avail_out = static_cast<unsigned int>(sl->outCap);
  if (VO2_voDecompress(&sl->strm) != VO_OK) return;
  sl->outLen = sl->outCap - static_cast<Int32>(sl->strm.avail_out);
  sl->outPos = 0;

  if (ds->state == DS_OUTPUT) {
    sl->saved = vo_output_pos(ds);
    while (ds->state == DS_OUTPUT) {
      if (cancelled(p, sl)) return;
      sl->strm.next_out = reinterpret_cast<char *>(scratch);
      sl->strm.avail_out = static_cast<unsigned int>(scratchSize);
      if (VO2_voDecompress(&sl->strm) != VO_OK) return;
    }
    sl->blockCRC = ds->calculatedBlockCRC;
    vo_set_output_pos(ds, sl->saved);
    sl->more = true;
  } else {
    sl->blockCRC = ds->calculatedBlockCRC;
  }
  sl->result = SlotResult::BLOCK;
}

void reader_worker(MTReader *p) {
  constexpr Int32 SCRATCH = 1 << 16; /* where checked output beyond a slot's buffer goes */
  UChar scratch[SCRATCH];
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    while (!p->stop && p->todo.empty()) p->workCv.wait(lk);
    if (p->stop) return;
    DSlot *sl = p->todo.front();
    p->todo.pop_front();
    p->freeWorkers--;
    sl->st = SlotState::RUNNING;
    lk.unlock();
    decode_block(p, sl, scratch, SCRATCH);
    lk.lock();
    sl->st = SlotState::DONE;
    sl->needData = false;
    p->freeWorkers++;
    p->doneCv.notify_all();
  }
}

/* --------------------------------------------------------------------------
 * Caller side
 * ------------------------------------------------------------------------ */

/* Makes the slot's decoder for the stream's level: a decoder of its own
 * with its block arrays. */
bool make_slot(MTReader *p, DSlot *sl) {
  if (sl->ready) return true;
  if (sl->unusable) return false;
  std::memset(&sl->strm, 0, sizeof(sl->strm));
  if (VO2_voDecompressInit(&sl->strm, 0, p->small) != VO_OK) {
    sl->unusable = true;
    return false;
  }
  sl->outCap = 2 * BLOCK_UNIT * p->level;
  sl->out = static_cast<UChar *>(std::malloc(static_cast<size_t>(sl->outCap)));
  if (sl->out == nullptr ||
      vo_decoder_prepare(static_cast<DState *>(sl->strm.state), p->level) != VO_OK) {
    VO2_voDecompressEnd(&sl->strm);
    std::free(sl->out);
    sl->out = nullptr;
    sl->unusable = true;
    return false;
  }
  sl->ready = true;
  return true;
}

/* Whether f, a regular file, has no byte left to read. */
bool file_at_end(FILE *f) {
  struct stat st;
  const int fd = fileno(f);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = ftello(f);
  return at >= 0 && at == st.st_size;
}

/* Frees the memory of the idle slots once the data ends with the stream:
 * an end-of-stream marker ahead of the chain has its trailer as the last
 * bytes of a regular file that is read to its end, and every block
 * candidate before it has a slot.  A free slot then most likely never
 * decodes again (should the chain still ask for one, it is made anew); its
 * memory goes while the last blocks are decoded, instead of all at close,
 * where freeing the touched memory of 16 decoders takes some 10 ms.  Data
 * that goes on after the trailer (another stream, or anything else) keeps
 * the slots.  Only the caller's thread makes, queues and frees slots, and a
 * free slot is in no worker's hands. */
void release_idle_slots(MTReader *p) {
  drop_passed(p->eosCands, p->c);
  drop_passed(p->blockCands, p->c);
  if (p->eosCands.empty()) return;
  const UInt64 eos = p->eosCands.front().pos;
  if (!p->blockCands.empty() && p->blockCands.front().pos < eos) return;
  if ((eos + EOS_TRAILER_BITS - 1) / 8 + 1 != p->end || !file_at_end(p->f)) return;
  for (int i = 0; i < p->nSlots; i++) {
    DSlot *sl = &p->slots[i];
    if (!sl->ready) continue;
    {
      std::lock_guard<std::mutex> lk(p->m);
      if (sl->st != SlotState::FREE) continue;
    }
    VO2_voDecompressEnd(&sl->strm);
    std::free(sl->out);
    sl->out = nullptr;
    sl->ready = false;
  }
}

/* Frees the slots whose candidates the chain has passed; asks running ones
 * to stop (true when it did).  Called with the lock held. */
bool release_passed(MTReader *p) {
  bool cancelledSome = false;
  for (int i = 0; i < p->nSlots; i++) {
    DSlot *sl = &p->slots[i];
    if (sl == p->cur || sl->pos >= p->c) continue;
    if (sl->st == SlotState::QUEUED) {
      for (auto it = p->todo.begin(); it != p->todo.end(); ++it)
        if (*it == sl) {
          p->todo.erase(it);
          break;
        }
      sl->st = SlotState::FREE;
    } else if (sl->st == SlotState::RUNNING && !sl->cancel) {
      sl->cancel = true;
      cancelledSome = true;
    } else if (sl->st == SlotState::DONE) {
      sl->st = SlotState::FREE;
    }
  }
  return cancelledSome;
}

/* Hires one more worker; false when no thread can be had. */
bool hire_worker(MTReader *p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->nWorkers++;
    p->freeWorkers++;
  }
  if (vo_mt::hire(p->crew, [p] { reader_worker(p); })) return true;
  std::lock_guard<std::mutex> lk(p->m);
  p->nWorkers--;
  p->freeWorkers--;
  return false;
}

/* Hires workers while more decodes wait than workers are free. */
void add_workers(MTReader *p) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(p->m);
      if (p->nWorkers >= p->nThreads || p->todo.size() <= p->freeWorkers) return;
    }
    if (!hire_worker(p)) return;
  }
}

DSlot *free_slot(MTReader *p) {
  for (int i = 0; i < p->nSlots; i++) {
    DSlot *sl = &p->slots[i];
    if (sl->st == SlotState::FREE && !sl->unusable) return sl;
  }
  return nullptr;
}

/* Queues a decode of the candidate at pos; false when no slot is free. */
bool queue_candidate(MTReader *p, UInt64 pos) {
  DSlot *sl;
  {
    std::lock_guard<std::mutex> lk(p->m);
    sl = free_slot(p);
  }
  while (sl != nullptr && !make_slot(p, sl)) {
    std::lock_guard<std::mutex> lk(p->m);
    sl = free_slot(p);
  }
  if (sl == nullptr) return false;
  {
    std::lock_guard<std::mutex> lk(p->m);
    sl->pos = pos;
    sl->cancel = false;
    sl->needData = false;
    sl->st = SlotState::QUEUED;
    p->todo.push_back(sl);
  }
  p->workCv.notify_one();
  add_workers(p);
  return true;
}

/* Queues the candidates ahead, once there are workers.  Not those behind an
 * end-of-stream marker ahead: they most likely belong to what follows the
 * stream, and are queued should the chain pass that marker. */
void queue_candidates(MTReader *p) {
  if (p->nWorkers == 0) return;
  drop_passed(p->eosCands, p->c);
  while (!p->blockCands.empty()) {
    const UInt64 pos = p->blockCands.front().pos;
    if (!p->eosCands.empty() && pos > p->eosCands.front().pos) break;
    if (pos >= p->c && !queue_candidate(p, pos)) break;
    p->blockCands.pop_front();
  }
}

/* Whether a block candidate lies behind the chain's position and before
 * the end-of-stream marker ahead, as far as the bytes read show. */
bool block_follows(const MTReader *p) {
  for (const Mark &m : p->blockCands) {
    if (!p->eosCands.empty() && m.pos > p->eosCands.front().pos) break;
    if (m.pos > p->c) return true;
  }
  return false;
}

/* Drops the chunks that neither the chain nor a decoder needs: in ordinary
 * mode those before the one being decoded, otherwise those before the byte
 * holding the bit in front of the chain's position. */
void drop_chunks(MTReader *p) {
  std::lock_guard<std::mutex> lk(p->m);
  if (p->mode == ReadMode::ORDINARY) {
    while (p->cursor > 0 && p->chunks.front()->refs == 0) {
      std::free(p->chunks.front());
      p->chunks.pop_front();
      p->cursor--;
    }
    return;
  }
  const UInt64 b = (p->c + 7) / 8;
  const UInt64 keep = b > 0 ? b - 1 : 0;
  while (p->chunks.size() > 1) {
    Chunk *ch = p->chunks.front();
    if (ch->refs > 0 || ch->start + static_cast<UInt64>(ch->size) > keep) break;
    p->chunks.pop_front();
    std::free(ch);
  }
}

/* Whether the next chunk may be read ahead: no end-of-stream marker the
 * chain has not passed has its trailer complete in the bytes read. */
bool may_read_ahead(MTReader *p) {
  drop_passed(p->eosCands, p->c);
  if (p->eosCands.empty()) return true;
  const UInt64 lastByte = (p->eosCands.front().pos + EOS_TRAILER_BITS - 1) / 8;
  return lastByte >= p->end;
}

/* Reads ahead as far as allowed and queues the candidates found. */
void pump(MTReader *p) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(p->m);
    wake = release_passed(p);
  }
  if (wake) p->workCv.notify_all();
  scan_more(p);
  drop_passed(p->blockCands, p->c);
  queue_candidates(p);
  while (!p->eof && !p->readErr && may_read_ahead(p) && p->end - p->c / 8 < p->readAheadLimit) {
    if (read_chunk(p, true) != 1) break;
    queue_candidates(p);
  }
  drop_chunks(p);
}

/* What lies at bit c, as far as the ordinary decoder would look: a whole
 * block or end-of-stream marker, something else, or too few bytes read to
 * tell while those read agree with a marker. */
enum class AtChain { BLOCK, END, OTHER, NEED_MORE };

AtChain look_at(const MTReader *p, UInt64 c) {
  const UInt64 avail = 8 * p->end - c;
  const Int32 groups = static_cast<Int32>(avail / 8 < 6 ? avail / 8 : 6);
  if (groups == 0) return AtChain::NEED_MORE;
  UInt64 bits = 0;
  for (Int32 g = 0; g < groups; g++) {
    UInt32 v = 0;
    for (Int32 b = 0; b < 8; b++) {
      const UInt64 at = c + static_cast<UInt64>(8 * g + b);
      v = (v << 1) | ((byte_at(p, at / 8) >> (7 - at % 8)) & 1u);
    }
    bits = (bits << 8) | v;
  }
  const UInt64 magic = (bits >> (8 * groups - 8)) == BLOCK_MAGIC_BYTES[0] ? BLOCK_MAGIC : EOS_MAGIC;
  if (bits != (magic >> (48 - 8 * groups))) return AtChain::OTHER;
  if (groups < 6) return AtChain::NEED_MORE;
  return magic == BLOCK_MAGIC ? AtChain::BLOCK : AtChain::END;
}

/* Reads one chunk for the chain's own need, past the read-ahead limits;
 * the outcome of read_chunk. */
int read_for_chain(MTReader *p) {
  const int r = read_chunk(p, true);
  if (r == 1) queue_candidates(p);
  return r;
}

/* The accepted block at the chain's position, or null when the ordinary
 * decoder must take over there. */
DSlot *next_block(MTReader *p) {
  for (;;) {
    pump(p);
    const AtChain at = look_at(p, p->c);
    if (at == AtChain::NEED_MORE) {
      if (read_for_chain(p) == 1) continue;
      return nullptr;
    }
    if (at != AtChain::BLOCK) return nullptr;

    DSlot *sl = nullptr;
    {
      std::lock_guard<std::mutex> lk(p->m);
      for (int i = 0; i < p->nSlots; i++) {
        DSlot *x = &p->slots[i];
        if (x->st != SlotState::FREE && !x->cancel && x->pos == p->c) sl = x;
      }
    }
    if (sl == nullptr) {
      /* A stream of one block is left to the ordinary decoder: workers
       * would only add their start to it. */
      if (p->nWorkers == 0 && (!block_follows(p) || !hire_worker(p))) return nullptr;
      if (!p->blockCands.empty() && p->blockCands.front().pos == p->c) p->blockCands.pop_front();
      if (queue_candidate(p, p->c)) continue;
      /* No slot: wait for a passed one to stop, if any. */
      std::unique_lock<std::mutex> lk(p->m);
      bool waiting = false;
      for (int i = 0; i < p->nSlots; i++)
        if (p->slots[i].st == SlotState::RUNNING && p->slots[i].cancel) waiting = true;
      if (!waiting) return nullptr;
      p->doneCv.wait(lk);
      continue;
    }

    /* The decoder the chain waits for may need more data, which the
     * ordinary decoder would read too.  (A decoder woken by a chunk that
     * came in may not have taken it yet: only a byte past the end counts.) */
    bool read = false;
    {
      std::unique_lock<std::mutex> lk(p->m);
      while (sl->st != SlotState::DONE && !(sl->needData && sl->needByte >= p->end))
        p->doneCv.wait(lk);
      if (sl->st != SlotState::DONE) read = true;
    }
    if (read) {
      const int r = read_for_chain(p);
      if (r == -2) return nullptr;
      if (r != 1) {
        /* The decoder sees the end of the data and finishes. */
        std::unique_lock<std::mutex> lk(p->m);
        while (sl->st != SlotState::DONE) p->doneCv.wait(lk);
      }
      continue;
    }
    if (sl->result == SlotResult::BLOCK) return sl;
    std::lock_guard<std::mutex> lk(p->m);
    sl->st = SlotState::FREE;
    return nullptr;
  }
}

/* Hands the stream to the ordinary decoder at the chain's position. */
void go_ordinary(MTReader *p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    for (int i = 0; i < p->nSlots; i++) {
      DSlot *sl = &p->slots[i];
      if (sl->st == SlotState::QUEUED) sl->st = SlotState::FREE;
      if (sl->st == SlotState::RUNNING) sl->cancel = true;
    }
    p->todo.clear();
  }
  p->workCv.notify_all();

  vo_stream *strm = p->strm;
  DState *ref = p->ref;
  const UInt64 c = p->c;
  if (c == 0) {
    p->cursor = 0;
    strm->next_in = reinterpret_cast<char *>(p->chunks[0]->data);
    strm->avail_in = static_cast<unsigned int>(p->chunks[0]->size);
  } else {
    const UInt64 b = (c + 7) / 8;
    const long i = chunk_index(p, b - 1);
    vo_assert(i >= 0, 4902);
    const Chunk *ch = p->chunks[static_cast<size_t>(i)];
    p->cursor = static_cast<size_t>(i);
    strm->next_in = reinterpret_cast<char *>(const_cast<UChar *>(ch->data) + (b - ch->start));
    strm->avail_in = static_cast<unsigned int>(ch->start + static_cast<UInt64>(ch->size) - b);
    vo_decoder_resume_at(ref, ch->data[b - 1 - ch->start], static_cast<Int32>(8 * b - c), p->combined,
                         p->blocks);
    strm->total_in_lo32 = static_cast<unsigned int>(b);
    strm->total_in_hi32 = static_cast<unsigned int>(b >> 32);
  }
  p->mode = ReadMode::ORDINARY;
}

/* The ordinary handle's input, for the read loop once the handle's own
 * decoder has taken over: the chunks read ahead, then the FILE in chunks.
 *
 * failed: the FILE's error indicator as the ordinary handle would see it
 * now; an error met while reading ahead counts only once that handle would
 * have met it, where its refill reports it. */
bool source_failed(void *self) {
  const MTReader *p = static_cast<const MTReader *>(self);
  return std::ferror(p->f) != 0 && !p->readErr;
}

Int32 source_refill(void *self, vo_stream *strm) {
  MTReader *p = static_cast<MTReader *>(self);
  if (p->cursor + 1 < p->chunks.size()) {
    p->cursor++;
  } else if (p->readErr) {
    return VO_IO_ERROR;
  } else {
    const int r = p->eof ? 0 : read_chunk(p, false);
    if (r == -1) return VO_IO_ERROR;
    if (r == -2) return VO_MEM_ERROR;
    if (r == 0) return VO_OK;
    p->cursor = p->chunks.size() - 1;
  }
  Chunk *ch = p->chunks[p->cursor];
  strm->next_in = reinterpret_cast<char *>(ch->data);
  strm->avail_in = static_cast<unsigned int>(ch->size);
  drop_chunks(p);
  return VO_OK;
}

/* The ordinary handle's end-of-file probe over the chunks read ahead. */
SourceEnd source_at_end(void *self) {
  MTReader *p = static_cast<MTReader *>(self);
  if (p->cursor + 1 < p->chunks.size()) return SourceEnd::MORE;
  if (!p->eof && !p->readErr) {
    if (!myfeof(p->f)) return SourceEnd::MORE;
    std::lock_guard<std::mutex> lk(p->m);
    if (!std::ferror(p->f)) p->eof = true;
  }
  return std::ferror(p->f) ? SourceEnd::FAILED : SourceEnd::END;
}

/* The ordinary read loop on the handle's engine.  With resume set, the
 * call is already inside that loop, right after its refill step. */
int ordinary_read(MTReader *p, int len, bool resume, int *nread, Int32 *failedWith) {
  return vo_read_loop(p->strm, ReadSource{p, source_failed, source_refill, source_at_end}, len,
                      resume, nread, failedWith);
}

/* Sizes the slots; false without memory. */
bool make_slots(MTReader *p) {
  p->slots = new (std::nothrow) DSlot[2 * p->nThreads]();
  if (p->slots == nullptr) return false;
  p->nSlots = 2 * p->nThreads;
  p->readAheadLimit = static_cast<UInt64>(p->nSlots + 1) * static_cast<UInt64>(BLOCK_UNIT) * static_cast<UInt64>(p->level);
  return true;
}

/* First read: checks the stream header as far as the ordinary decoder would
 * read it, then lets that decoder take the header and starts the workers.
 * Anything but a good header is left to the ordinary decoder. */
int start_stream(MTReader *p, int len, int *nread, Int32 *failedWith) {
  UChar h[4];
  for (;;) {
    const UInt64 n = p->end < 4 ? p->end : 4;
    bool good = true;
    for (UInt64 i = 0; i < n; i++) {
      h[i] = byte_at(p, i);
      if (i < 3) good = good && h[i] == (i == 0 ? VO_HDR_V : i == 1 ? VO_HDR_O : VO_HDR_h);
      else good = good && h[i] >= VO_HDR_0 + MIN_LEVEL && h[i] <= VO_HDR_0 + MAX_LEVEL;
    }
    if (!good) break;
    if (n == 4) {
      p->level = h[3] - VO_HDR_0;
      vo_stream *strm = p->strm;
      char hdr[4] = {static_cast<char>(h[0]), static_cast<char>(h[1]), static_cast<char>(h[2]),
                     static_cast<char>(h[3])};
      strm->next_in = hdr;
      strm->avail_in = 4;
      const int r = VO2_voDecompress(strm);
      strm->next_in = nullptr;
      strm->avail_in = 0;
      if (r != VO_OK) {
        *failedWith = r;
        return r;
      }
      vo_assert(p->ref->state == DS_MARK_1, 4903);
      p->c = 32;
      p->mode = ReadMode::PARALLEL;
      if (!make_slots(p)) {
        go_ordinary(p);
        return ordinary_read(p, len, true, nread, failedWith);
      }
      return VO_OK;
    }
    if (read_chunk(p, true) != 1) break;
  }
  go_ordinary(p);
  return ordinary_read(p, len, false, nread, failedWith);
}

int parallel_read(MTReader *p, int len, int *nread, Int32 *failedWith) {
  vo_stream *strm = p->strm;
  for (;;) {
    if (p->cur != nullptr) {
      DSlot *sl = p->cur;
      const Int32 n = static_cast<Int32>(
          std::min<UInt64>(strm->avail_out, static_cast<UInt64>(sl->outLen - sl->outPos)));
      std::memcpy(strm->next_out, sl->out + sl->outPos, static_cast<size_t>(n));
      sl->outPos += n;
      strm->next_out += n;
      strm->avail_out -= static_cast<unsigned int>(n);
      add64(strm->total_out_lo32, strm->total_out_hi32, static_cast<UInt64>(n));
      if (sl->outPos < sl->outLen) {
        *nread = len;
        return VO_OK;
      }
      const DState *ds = static_cast<DState *>(sl->strm.state);
      if (ds->state == DS_OUTPUT) {
        /* Output beyond the slot's buffer: the block was checked to its end
         * by the worker, so this cannot fail. */
        sl->strm.next_out = strm->next_out;
        sl->strm.avail_out = strm->avail_out;
        const int r = VO2_voDecompress(&sl->strm);
        const unsigned int made = strm->avail_out - sl->strm.avail_out;
        strm->next_out += made;
        strm->avail_out -= made;
        add64(strm->total_out_lo32, strm->total_out_hi32, made);
        if (r != VO_OK) {
          *failedWith = r;
          return r;
        }
        if (ds->state == DS_OUTPUT) {
          *nread = len;
          return VO_OK;
        }
      }
      if (p->verbosity >= 3) VPrintf(" {0x%08x, 0x%08x}", sl->storedCRC, sl->blockCRC);
      if (p->verbosity >= 2) VPrintf("]");
      p->combined = crc_combine(p->combined, sl->blockCRC);
      p->blocks++;
      p->c = sl->endPos;
      {
        std::lock_guard<std::mutex> lk(p->m);
        sl->st = SlotState::FREE;
        p->cur = nullptr;
      }
      release_idle_slots(p);
    }

    /* Where the ordinary decoder would now parse the next block. */
    DSlot *sl = next_block(p);
    if (sl == nullptr) {
      go_ordinary(p);
      return ordinary_read(p, len, true, nread, failedWith);
    }
    if (p->verbosity >= 2) VPrintf("\n    [%d: huff+mtf rt+rld", p->blocks + 1);
    p->cur = sl;
    if (strm->avail_out == 0) {
      *nread = len;
      return VO_OK;
    }
  }
}

void free_reader(MTReader *p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->stop = true;
  }
  p->workCv.notify_all();
  vo_mt::wait_all(p->crew);
  for (int i = 0; i < p->nSlots; i++) {
    DSlot *sl = &p->slots[i];
    if (sl->ready) VO2_voDecompressEnd(&sl->strm);
    std::free(sl->out);
  }
  delete[] p->slots;
  for (Chunk *ch : p->chunks) std::free(ch);
  delete p;
}

}  // namespace

void vo_mt::free_reader(voParallel *p) { ::free_reader(static_cast<MTReader *>(p)); }

/* ---------------------------------------------------------------------------
 * Entry points for the file interface
 * ------------------------------------------------------------------------- */

voParallel *vo_mt_reader_new(vo_stream *strm, FILE *f, int nThreads) {
  MTReader *p = new (std::nothrow) MTReader();
  if (p == nullptr) return nullptr;
  p->writing = False;
  p->strm = strm;
  p->ref = static_cast<DState *>(strm->state);
  p->f = f;
  p->nThreads = thread_count(nThreads);
  p->verbosity = p->ref->verbosity;
  p->small = p->ref->smallDecompress;
  p->mode = ReadMode::START;

  Chunk *ch = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
  if (ch == nullptr) {
    delete p;
    return nullptr;
  }
  ch->start = 0;
  ch->size = static_cast<Int32>(strm->avail_in);
  ch->refs = 0;
  if (ch->size > 0) std::memcpy(ch->data, strm->next_in, static_cast<size_t>(ch->size));
  try {
    p->chunks.push_back(ch);
  } catch (...) {
    std::free(ch);
    delete p;
    return nullptr;
  }
  p->end = static_cast<UInt64>(ch->size);
  return p;
}

int vo_mt_read(voParallel *vp, char *buf, int len, int *nread, Int32 *failedWith) {
  MTReader *p = static_cast<MTReader *>(vp);
  vo_stream *strm = p->strm;
  strm->next_out = buf;
  strm->avail_out = static_cast<unsigned int>(len);
  *nread = 0;
  try {
    if (p->mode == ReadMode::ORDINARY) return ordinary_read(p, len, false, nread, failedWith);
    if (source_failed(p)) return VO_IO_ERROR;
    if (p->mode == ReadMode::START) {
      const int r = start_stream(p, len, nread, failedWith);
      if (p->mode != ReadMode::PARALLEL || r != VO_OK) return r;
    }
    return parallel_read(p, len, nread, failedWith);
  } catch (...) {
    *nread = 0;
    *failedWith = VO_MEM_ERROR;
    return VO_MEM_ERROR;
  }
}
