/*
 * parallel.cpp - the parallel file interface: write and read handles whose
 * blocks are encoded or decoded on worker threads, giving exactly the bytes
 * and outcomes of the ordinary handles of the buffered file interface.
 *
 * Both directions keep the FILE on the caller's thread: it is read and
 * written only inside the caller's calls, so the FILE is never used behind
 * the caller's back and failures are reported by the calls as usual.  Worker
 * threads are started with every asynchronous signal blocked, so a program's
 * signal handlers keep running on its own threads.
 *
 * Writing.  The caller's thread runs the compression engine's own run-length
 * stage and block cut on the handle's engine (vo_engine_fill_block), so the
 * blocks and their CRCs are exactly those of the ordinary handle.  The
 * engine fills the block straight into a job buffer (arr2-sized); a full
 * block goes to a worker with its byte map, its CRC register, the combined
 * CRC of the blocks before it and its number.  The worker has an EState of
 * its own (arr1 and ftab of the same level) and encodes the block alone with
 * VO2_compressBlock: the bit writer starts empty and the block is not the
 * last, so the result is numZ whole bytes plus up to 31 bits left in bsBuff;
 * block 1 also carries the stream header.  Knowing the combined CRC so far,
 * the worker's per-block progress line is the same as the engine's; its
 * progress text goes to a buffer of its own (vo_progress_sink).  The caller's
 * thread writes the encoded blocks in block order, shifting each one onto
 * the bits left over by the one before, prints their texts in order, and
 * finally lets VO2_compressBlock write the trailer (and, for an empty
 * stream, the header) on the handle's engine, primed with the leftover bits.
 * There are 2 x nThreads job buffers; when none is free, the caller's thread
 * waits for the oldest block and writes it.
 *
 * At verbosity 3 and up the encoder also prints how many bytes each part of
 * a block took, which depends on the bit the block starts at.  So there a
 * worker waits until the block before its own is encoded, which tells that
 * bit, and encodes behind as many dummy bits; the blocks are then encoded one
 * after the other (the run-length stage still runs beside them).
 *
 * Reading.  Blocks start at 48-bit markers at any bit position, so the
 * compressed bytes are read ahead in the same 5000-byte pieces as the
 * ordinary handle reads them ("chunks": the first one is the bytes handed in
 * at open), and every chunk is scanned for both markers at every bit offset.
 * Each block marker found is a candidate: a worker primes a decoder of its own
 * at that bit (state DS_MARK_1, the bits of the partial first byte in bsBuff)
 * and decodes one block straight from the chunks, then runs the output stage
 * into a buffer of two blocks' size, going on to the block's end without
 * keeping the rest if the output is larger, so that the block CRC is checked
 * in any case.  A marker can also occur by chance inside coded data; such a
 * candidate is simply never used.  The caller's thread follows the chain of
 * blocks: the next block must start exactly where the previous one ended (a
 * decoder knows how many bits it took).
 *
 * The caller's thread reproduces the ordinary handle call by call.  That
 * handle's decoder parses the next block as soon as a block's bytes are all
 * delivered, in the same call, as far as its input goes.  So whenever a block
 * ends, the caller's thread looks at the next position at once: a candidate
 * that decoded and checked cleanly is accepted (the ordinary decoder would
 * parse it without failing), and anything else - the trailer, a damaged
 * block, a CRC mismatch, no marker, the data running out - switches the
 * handle to the ordinary decoder itself (the handle's engine), primed at that
 * bit with the combined CRC and block count so far and with its input in
 * the chunk grid.  From there on every call is the ordinary VO2_voRead loop,
 * taking the chunks already read before reading new ones, so the remaining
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
#include "volib_private.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

typedef unsigned long long UInt64;

struct voParallel {
  Bool writing;
};

namespace {

constexpr int MAX_THREADS = 64;

/* Worker threads for nThreads (0: one per online processor). */
int thread_count(int nThreads) {
  long n = nThreads;
  if (n == 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  if (n > MAX_THREADS) n = MAX_THREADS;
  return static_cast<int>(n);
}

/* Starts a thread with every asynchronous signal blocked (the faults that a
 * thread raises itself stay deliverable).  False when it cannot be made. */
template <typename Fn>
bool start_thread(std::thread &t, Fn fn) {
  sigset_t all, saved;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  bool ok = true;
  try {
    t = std::thread(fn);
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

inline void add64(unsigned int &lo, unsigned int &hi, UInt64 n) {
  const UInt64 v = ((static_cast<UInt64>(hi) << 32) | lo) + n;
  lo = static_cast<unsigned int>(v);
  hi = static_cast<unsigned int>(v >> 32);
}

/* ===========================================================================
 * Writer
 * ========================================================================= */

/* A block for a worker.  Either the handle's engine has run it through the
 * run-length stage already (nblock, inUse, crcReg are set), or, when raw,
 * the worker does that from the input bytes kept behind the block's room:
 * inLen bytes, taken from the run state (runCh, runLen) the block starts
 * with, and with the pending run written in at the end when last. */
struct WJob {
  UInt32 *buf; /* arr2-sized: the block's bytes, then its encoding */
  Int32 nblock;
  Bool inUse[256];
  UInt32 crcReg;       /* the block CRC register, not yet complemented */
  UInt32 combinedPrev; /* combined CRC of the blocks before this one (progress text) */
  UInt32 blockCRC;     /* the block's CRC, once encoded */
  bool raw;
  bool last;
  UInt32 runCh;
  Int32 runLen;
  UInt32 inLen;
  Int32 blockNo;
  bool done;
  const UChar *z; /* the encoding: numZ bytes, then tailLive bits of tailBits; */
  Int32 lead;     /* the first lead bits of z are not part of it */
  Int32 numZ;
  UInt32 tailBits;
  Int32 tailLive;
  char *text; /* progress text, at verbosity 2 and up */
  size_t textLen;
};

struct WWorker {
  vo_stream strm; /* owns the worker's EState (arr1, ftab) */
  std::thread thread;
  bool started;
};

struct MTWriter : voParallel {
  vo_stream *strm;
  EState *s;
  FILE *f;
  Int32 verbosity;

  int nWorkers;
  WWorker *workers;
  int nJobs;
  WJob *jobs;
  WJob *fill; /* the job whose buffer the engine is filling */

  std::mutex m;
  std::condition_variable workCv, doneCv;
  std::deque<WJob *> todo;  /* waiting for a worker */
  std::deque<WJob *> order; /* handed out, in block order */
  std::vector<WJob *> spare;
  int busy; /* workers encoding a block */
  bool stop;
  /* The last block is handed out: a worker that finds no block waiting
   * frees its engine and leaves, and the job buffers no block will use are
   * freed while the caller waits for the last blocks.  Freeing some 100 MB
   * of touched memory takes about 10 ms at 8 threads; done then, it
   * overlaps the last blocks' encoding instead of adding to the close. */
  bool inputDone;
  /* Verbosity 3 and up: the block whose first bit's place in its byte is
   * known, and that place. */
  Int32 alignedBlockNo;
  Int32 alignment;

  /* Bits not yet written: acc holds accLive (0..7) bits from its top. */
  UInt32 acc;
  Int32 accLive;
  UChar obuf[1 << 16];
  Int32 oN;
  bool filling; /* the engine fills the job buffers */
  /* The block being filled keeps its raw input (fill->raw; at inAt in its
   * buffer, up to inCap bytes) for a worker to run through the run-length
   * stage, while a worker is free to take it: counting and copying take
   * about half the time of the engine's own pass, and at the start every
   * worker waits for its first block. */
  UInt32 inAt;
  UInt32 inCap;
  UInt64 blockStartIn; /* input taken before the block being filled */
  UInt32 combined; /* combined CRC of the blocks written */
};

inline UChar *raw_input(const MTWriter *p, const WJob *job) {
  return reinterpret_cast<UChar *>(job->buf) + p->inAt;
}

/* Runs the raw input a job holds through the run-length stage on engine e
 * (whose block is the job's), from the run state the block starts with. */
void take_raw_input(const MTWriter *p, EState *e, const WJob *job) {
  vo_engine_restart_block(e, job->runCh, job->runLen);
  vo_engine_take(e, raw_input(p, job), job->inLen);
}

/* A worker's part of a raw job: the whole block from its input. */
void fill_raw_job(const MTWriter *p, EState *ws, WJob *job) {
  take_raw_input(p, ws, job);
  if (job->last) vo_engine_end_input(ws);
  job->nblock = ws->nblock;
  std::memcpy(job->inUse, ws->inUse, sizeof(job->inUse));
  job->crcReg = ws->blockCRC;
}

void encode_job(const MTWriter *p, EState *ws, WJob *job, Int32 lead) {
  ws->arr2 = job->buf;
  ws->block = reinterpret_cast<UChar *>(job->buf);
  if (job->raw) fill_raw_job(p, ws, job);
  ws->nblock = job->nblock;
  std::memcpy(ws->inUse, job->inUse, sizeof(ws->inUse));
  ws->blockCRC = job->crcReg;
  ws->combinedCRC = job->combinedPrev;
  ws->blockNo = job->blockNo;
  ws->numZ = 0;
  ws->state_out_pos = 0;
  VO2_bsInitWrite(ws);
  ws->bsLive = lead;
  job->lead = job->blockNo == 1 ? 0 : lead;

  FILE *text = nullptr;
  if (ws->verbosity >= 2) {
    text = open_memstream(&job->text, &job->textLen);
    vo_progress_sink = text;
  }
  VO2_compressBlock(ws, False);
  if (text != nullptr) {
    vo_progress_sink = nullptr;
    std::fclose(text);
  }

  job->blockCRC = ws->blockCRC;
  job->z = ws->zbits;
  job->numZ = ws->numZ;
  job->tailBits = ws->bsBuff;
  job->tailLive = ws->bsLive;
  ws->arr2 = nullptr;
  ws->block = nullptr;
}

void writer_worker(MTWriter *p, WWorker *w) {
  EState *ws = static_cast<EState *>(w->strm.state);
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    while (!p->stop && !p->inputDone && p->todo.empty()) p->workCv.wait(lk);
    if (p->stop) return;
    if (p->todo.empty()) {
      lk.unlock();
      VO2_voCompressEnd(&w->strm);
      return;
    }
    WJob *job = p->todo.front();
    p->todo.pop_front();
    const bool inTurn = ws->verbosity >= 3;
    while (inTurn && !p->stop && p->alignedBlockNo != job->blockNo) p->doneCv.wait(lk);
    if (p->stop) return;
    const Int32 lead = inTurn ? p->alignment : 0;
    p->busy++;
    lk.unlock();
    encode_job(p, ws, job, lead);
    lk.lock();
    p->busy--;
    job->done = true;
    if (inTurn) {
      p->alignedBlockNo = job->blockNo + 1;
      p->alignment = job->tailLive % 8;
    }
    p->doneCv.notify_all();
  }
}

bool flush_obuf(MTWriter *p) {
  if (p->oN == 0) return true;
  const size_t n = static_cast<size_t>(p->oN);
  const size_t n2 = std::fwrite(p->obuf, 1, n, p->f);
  add64(p->strm->total_out_lo32, p->strm->total_out_hi32, n2);
  p->oN = 0;
  return n2 == n && std::ferror(p->f) == 0;
}

inline bool put_byte(MTWriter *p, UChar b) {
  p->obuf[p->oN++] = b;
  return p->oN < static_cast<Int32>(sizeof(p->obuf)) || flush_obuf(p);
}

/* Appends n bytes behind the bits already held. */
bool put_bytes(MTWriter *p, const UChar *z, Int32 n) {
  if (p->accLive == 0) {
    if (!flush_obuf(p)) return false;
    if (n == 0) return true;
    const size_t n2 = std::fwrite(z, 1, static_cast<size_t>(n), p->f);
    add64(p->strm->total_out_lo32, p->strm->total_out_hi32, n2);
    return n2 == static_cast<size_t>(n) && std::ferror(p->f) == 0;
  }
  const Int32 live = p->accLive;
  UInt32 acc = p->acc;
  for (Int32 i = 0; i < n; i++) {
    const UInt32 v = acc | (static_cast<UInt32>(z[i]) << (24 - live));
    if (!put_byte(p, static_cast<UChar>(v >> 24))) return false;
    acc = v << 8;
  }
  p->acc = acc;
  return true;
}

/* Appends the top n bits of bits (n up to 31). */
bool put_bits(MTWriter *p, UInt32 bits, Int32 n) {
  while (n > 0) {
    const Int32 k = n < 8 ? n : 8;
    const UInt32 v = bits >> (32 - k);
    bits = k < 32 ? bits << k : 0;
    n -= k;
    p->acc |= v << (32 - p->accLive - k);
    p->accLive += k;
    if (p->accLive >= 8) {
      if (!put_byte(p, static_cast<UChar>(p->acc >> 24))) return false;
      p->acc <<= 8;
      p->accLive -= 8;
    }
  }
  return true;
}

/* Writes the oldest block handed out once it is encoded; with wait false
 * only when it is ready already.  *wrote tells whether one was written. */
int write_oldest(MTWriter *p, bool wait, bool *wrote) {
  *wrote = false;
  WJob *job;
  {
    std::unique_lock<std::mutex> lk(p->m);
    if (p->order.empty()) return VO_OK;
    job = p->order.front();
    if (!job->done && !wait) return VO_OK;
    while (!job->done) p->doneCv.wait(lk);
    p->order.pop_front();
  }
  p->combined = crc_combine(p->combined, job->blockCRC);

  if (job->text != nullptr) {
    std::fwrite(job->text, 1, job->textLen, stderr);
    std::free(job->text);
    job->text = nullptr;
  }
  bool ok = true;
  const UChar *z = job->z;
  Int32 numZ = job->numZ;
  if (job->lead > 0) {
    ok = put_bits(p, static_cast<UInt32>(z[0]) << (24 + job->lead), 8 - job->lead);
    z++;
    numZ--;
  }
  ok = ok && put_bytes(p, z, numZ) && put_bits(p, job->tailBits, job->tailLive) && flush_obuf(p);
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->spare.push_back(job);
  }
  *wrote = true;
  return ok ? VO_OK : VO_IO_ERROR;
}

int write_ready(MTWriter *p) {
  bool wrote = true;
  while (wrote) {
    const int r = write_oldest(p, false, &wrote);
    if (r != VO_OK) return r;
  }
  return VO_OK;
}

/* Whether the next block should keep its raw input: when a worker will be
 * free for it.  Not at verbosity 2 and up, whose progress text shows the
 * combined CRC up to each block while it is encoded; nor after a block of
 * more input than the room (long runs), since the next would most likely
 * outgrow the room too and cost a copy for nothing. */
bool may_buffer(MTWriter *p, UInt64 lastBlockIn) {
  if (p->verbosity >= 2 || lastBlockIn > p->inCap) return false;
  std::lock_guard<std::mutex> lk(p->m);
  return static_cast<size_t>(p->nWorkers - p->busy) > p->todo.size();
}

inline UInt64 total_in(const vo_stream *strm) {
  return (static_cast<UInt64>(strm->total_in_hi32) << 32) | strm->total_in_lo32;
}

/* Starts the engine's next block in the job buffer at hand. */
void start_block(MTWriter *p) {
  EState *s = p->s;
  WJob *job = p->fill;
  const UInt64 in = total_in(p->strm);
  job->raw = may_buffer(p, in - p->blockStartIn);
  p->blockStartIn = in;
  job->runCh = s->state_in_ch;
  job->runLen = s->state_in_len;
  job->inLen = 0;
}

/* Takes input into the raw block being filled; returns whether the block
 * is full.  When the room for raw input runs out first, the engine runs
 * what it holds through the run-length stage itself and fills the rest of
 * the block as usual. */
bool buffer_input(MTWriter *p) {
  vo_stream *strm = p->strm;
  EState *s = p->s;
  WJob *job = p->fill;
  const UChar *in = reinterpret_cast<const UChar *>(strm->next_in);
  const UInt32 n = std::min(strm->avail_in, p->inCap - job->inLen);
  const UInt32 took = vo_engine_count_block(s, in, n);
  std::memcpy(raw_input(p, job) + job->inLen, in, took);
  job->inLen += took;
  strm->next_in += took;
  strm->avail_in -= took;
  add64(strm->total_in_lo32, strm->total_in_hi32, took);
  if (s->nblock >= s->nblockMAX) return true;
  if (job->inLen == p->inCap) {
    take_raw_input(p, s, job);
    job->raw = false;
  }
  return false;
}

/* Hands the engine's full (or last) block to the workers and gives the
 * engine a fresh buffer for the next one. */
int hand_out_block(MTWriter *p, bool last) {
  EState *s = p->s;
  WJob *job = p->fill;
  job->last = last;
  if (!job->raw) {
    job->nblock = s->nblock;
    std::memcpy(job->inUse, s->inUse, sizeof(job->inUse));
    job->crcReg = s->blockCRC;
    job->combinedPrev = s->combinedCRC;
    UInt32 blockCRC = s->blockCRC;
    crc_final(blockCRC);
    s->combinedCRC = crc_combine(s->combinedCRC, blockCRC);
  }
  job->blockNo = s->blockNo;
  job->done = false;

  WJob *next = nullptr;
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->todo.push_back(job);
    p->order.push_back(job);
  }
  p->workCv.notify_one();

  for (;;) {
    {
      std::lock_guard<std::mutex> lk(p->m);
      if (!p->spare.empty()) {
        next = p->spare.back();
        p->spare.pop_back();
      }
    }
    if (next != nullptr) break;
    bool wrote;
    const int r = write_oldest(p, true, &wrote);
    if (r != VO_OK) return r;
  }

  p->fill = next;
  s->arr2 = next->buf;
  s->block = reinterpret_cast<UChar *>(next->buf);
  vo_engine_next_block(s);
  start_block(p);
  return write_ready(p);
}

void free_writer(MTWriter *p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->stop = true;
  }
  p->workCv.notify_all();
  p->doneCv.notify_all(); /* workers waiting for their turn (verbosity 3) */
  for (int i = 0; i < p->nWorkers; i++) {
    WWorker &w = p->workers[i];
    if (w.started) w.thread.join();
    EState *ws = static_cast<EState *>(w.strm.state);
    if (ws != nullptr) {
      ws->arr2 = nullptr;
      VO2_voCompressEnd(&w.strm);
    }
  }
  delete[] p->workers;

  vo_stream *strm = p->strm;
  for (int i = 0; i < p->nJobs; i++) {
    if (p->jobs[i].buf != nullptr) strm->vofree(strm->opaque, p->jobs[i].buf);
    std::free(p->jobs[i].text);
  }
  delete[] p->jobs;
  if (p->filling) {
    p->s->arr2 = nullptr;
    p->s->block = nullptr;
  }
  delete p;
}

/* ===========================================================================
 * Reader
 * ========================================================================= */

constexpr UInt64 BLOCK_MAGIC48 = 0x314159265359ULL;
constexpr UInt64 EOS_MAGIC48 = 0x177245385090ULL;
constexpr UInt64 MASK48 = 0xFFFFFFFFFFFFULL;
constexpr Int32 EOS_TRAILER_BITS = 80;

/* For each value of the byte after a marker's first byte: the bit offsets
 * (0..7) inside the first byte at which the block marker (low 8 bits) or
 * the end-of-stream marker (high 8 bits) could start. */
struct MarkerFilter {
  UInt16 shifts[256];
  constexpr MarkerFilter() : shifts() {
    for (int k = 0; k < 8; k++) {
      shifts[(BLOCK_MAGIC48 >> (32 + k)) & 0xFF] |= static_cast<UInt16>(1u << k);
      shifts[(EOS_MAGIC48 >> (32 + k)) & 0xFF] |= static_cast<UInt16>(0x100u << k);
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
  bool more; /* the output continues beyond out */
  /* output stage after the first outCap bytes */
  UChar save_out_ch;
  Int32 save_out_len, save_used, save_k0, save_rNToGo, save_rTPos;
  UInt32 save_tPos, save_crc, save_combined;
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
  UChar tail[6];
  Int32 tailN;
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
  int nWorkers;
  std::thread *workers;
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

/* Records the markers that end inside the new chunk. */
void scan_chunk(MTReader *p, const Chunk *ch) {
  UChar buf[6 + VO_MAX_UNUSED];
  const Int32 t = p->tailN;
  std::memcpy(buf, p->tail, static_cast<size_t>(t));
  std::memcpy(buf + t, ch->data, static_cast<size_t>(ch->size));
  const Int32 n = t + ch->size;
  const UInt64 base = ch->start - static_cast<UInt64>(t);

  for (Int32 i = 0; i + 7 <= n; i++) {
    const UInt16 m = markerFilter.shifts[buf[i + 1]];
    if (m == 0) continue;
    UInt64 w = 0;
    for (Int32 j = 0; j < 7; j++) w = (w << 8) | buf[i + j];
    for (int k = 0; k < 8; k++) {
      const UInt64 bits = (w >> (8 - k)) & MASK48;
      const UInt64 at = 8 * (base + static_cast<UInt64>(i)) + static_cast<UInt64>(k);
      if ((m & (1u << k)) && bits == BLOCK_MAGIC48) p->blockCands.push_back(Mark{at});
      if ((m & (0x100u << k)) && bits == EOS_MAGIC48) p->eosCands.push_back(Mark{at});
    }
  }
  const Int32 keep = n < 6 ? n : 6;
  std::memmove(p->tail, buf + n - keep, static_cast<size_t>(keep));
  p->tailN = keep;
}

/* Reads the next chunk as the ordinary handle refills: 1 when read, 0 at
 * the end of the FILE, -1 on a read error (kept for later), -2 without
 * memory. */
int read_chunk(MTReader *p, bool scan) {
  if (p->eof) return 0;
  if (p->readErr) return -1;
  const bool atEnd = [&] {
    const int ch = std::fgetc(p->f);
    if (ch == EOF) return true;
    std::ungetc(ch, p->f);
    return false;
  }();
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
  if (scan) scan_chunk(p, ch);
  bool waiters;
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->chunks.push_back(ch);
    p->end += n;
    waiters = p->dataWaiters > 0;
  }
  if (waiters) p->workCv.notify_all();
  return 1;
}

/* Byte off, which must be held by a chunk. */
UChar byte_at(const MTReader *p, UInt64 off) {
  const long i = chunk_index(p, off);
  vo_assert(i >= 0, 4901);
  const Chunk *ch = p->chunks[static_cast<size_t>(i)];
  return ch->data[off - ch->start];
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
  ds->state = DS_MARK_1;
  ds->bsBuff = 0;
  ds->bsLive = 0;
  if (r != 0) {
    Chunk *ch = acquire_chunk(p, sl, q);
    if (ch == nullptr) {
      sl->result = SlotResult::SHORT;
      return;
    }
    ds->bsBuff = ch->data[q - ch->start];
    ds->bsLive = 8 - r;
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
  sl->endPos = 8 * next - static_cast<UInt64>(ds->bsLive);
  sl->storedCRC = ds->storedBlockCRC;

  sl->strm.next_in = nullptr;
  sl->strm.avail_in = 0;
  sl->strm.next_out = reinterpret_cast<char *>(sl->out);
  sl->strm.avail_out = static_cast<unsigned int>(sl->outCap);
  if (VO2_voDecompress(&sl->strm) != VO_OK) return;
  sl->outLen = sl->outCap - static_cast<Int32>(sl->strm.avail_out);
  sl->outPos = 0;

  if (ds->state == DS_OUTPUT) {
    sl->save_out_ch = ds->state_out_ch;
    sl->save_out_len = ds->state_out_len;
    sl->save_used = ds->nblock_used;
    sl->save_k0 = ds->k0;
    sl->save_rNToGo = ds->rNToGo;
    sl->save_rTPos = ds->rTPos;
    sl->save_tPos = ds->tPos;
    sl->save_crc = ds->calculatedBlockCRC;
    sl->save_combined = ds->calculatedCombinedCRC;
    while (ds->state == DS_OUTPUT) {
      if (cancelled(p, sl)) return;
      sl->strm.next_out = reinterpret_cast<char *>(scratch);
      sl->strm.avail_out = static_cast<unsigned int>(scratchSize);
      if (VO2_voDecompress(&sl->strm) != VO_OK) return;
    }
    sl->blockCRC = ds->calculatedBlockCRC;
    ds->state = DS_OUTPUT;
    ds->state_out_ch = sl->save_out_ch;
    ds->state_out_len = sl->save_out_len;
    ds->nblock_used = sl->save_used;
    ds->k0 = sl->save_k0;
    ds->rNToGo = sl->save_rNToGo;
    ds->rTPos = sl->save_rTPos;
    ds->tPos = sl->save_tPos;
    ds->calculatedBlockCRC = sl->save_crc;
    ds->calculatedCombinedCRC = sl->save_combined;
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
    sl->st = SlotState::RUNNING;
    lk.unlock();
    decode_block(p, sl, scratch, SCRATCH);
    lk.lock();
    sl->st = SlotState::DONE;
    sl->needData = false;
    p->doneCv.notify_all();
  }
}

/* --------------------------------------------------------------------------
 * Caller side
 * ------------------------------------------------------------------------ */

/* Makes the slot's decoder for the stream's level: a decoder of its own
 * that has read the stream header, so its block arrays exist. */
bool make_slot(MTReader *p, DSlot *sl) {
  if (sl->ready) return true;
  if (sl->unusable) return false;
  std::memset(&sl->strm, 0, sizeof(sl->strm));
  if (VO2_voDecompressInit(&sl->strm, 0, p->small) != VO_OK) {
    sl->unusable = true;
    return false;
  }
  char hdr[4] = {static_cast<char>(VO_HDR_V), static_cast<char>(VO_HDR_O),
                 static_cast<char>(VO_HDR_h), static_cast<char>(VO_HDR_0 + p->level)};
  sl->strm.next_in = hdr;
  sl->strm.avail_in = 4;
  sl->outCap = 2 * 100000 * p->level;
  sl->out = static_cast<UChar *>(std::malloc(static_cast<size_t>(sl->outCap)));
  const DState *ds = static_cast<DState *>(sl->strm.state);
  if (sl->out == nullptr || VO2_decompress(static_cast<DState *>(sl->strm.state)) != VO_OK ||
      ds->state != DS_MARK_1) {
    VO2_voDecompressEnd(&sl->strm);
    std::free(sl->out);
    sl->out = nullptr;
    sl->unusable = true;
    return false;
  }
  sl->ready = true;
  return true;
}

/* Drops the markers of a list that lie before the chain's position. */
void drop_passed(std::deque<Mark> &marks, UInt64 c) {
  while (!marks.empty() && marks.front().pos < c) marks.pop_front();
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
  return true;
}

void queue_candidates(MTReader *p) {
  while (!p->blockCands.empty()) {
    const UInt64 pos = p->blockCands.front().pos;
    if (pos >= p->c && !queue_candidate(p, pos)) break;
    p->blockCands.pop_front();
  }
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
  const UInt64 magic = (bits >> (8 * groups - 8)) == BLOCK_MAGIC_BYTES[0] ? BLOCK_MAGIC48 : EOS_MAGIC48;
  if (bits != (magic >> (48 - 8 * groups))) return AtChain::OTHER;
  if (groups < 6) return AtChain::NEED_MORE;
  return magic == BLOCK_MAGIC48 ? AtChain::BLOCK : AtChain::END;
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
    ref->bsBuff = ch->data[b - 1 - ch->start];
    ref->bsLive = static_cast<Int32>(8 * b - c);
    ref->state = DS_MARK_1;
    ref->calculatedCombinedCRC = p->combined;
    ref->currBlockNo = p->blocks;
    strm->total_in_lo32 = static_cast<unsigned int>(b);
    strm->total_in_hi32 = static_cast<unsigned int>(b >> 32);
  }
  p->mode = ReadMode::ORDINARY;
}

/* The FILE's error indicator as the ordinary handle would see it now: an
 * error met while reading ahead counts only once that handle would have met
 * it, where its refill reports it. */
bool file_error(const MTReader *p) { return std::ferror(p->f) != 0 && !p->readErr; }

/* The ordinary handle's end-of-file probe over the chunks read ahead. */
bool at_file_end(MTReader *p) {
  if (p->cursor + 1 < p->chunks.size()) return false;
  if (p->eof || p->readErr) return true;
  const int ch = std::fgetc(p->f);
  if (ch == EOF) {
    std::lock_guard<std::mutex> lk(p->m);
    if (!std::ferror(p->f)) p->eof = true;
    return true;
  }
  std::ungetc(ch, p->f);
  return false;
}

/* The ordinary VO2_voRead loop on the handle's engine, refilling from the
 * chunks read ahead before it reads the FILE itself.  With resume set, the
 * call is already inside that loop, right after its refill step. */
int ordinary_read(MTReader *p, int len, bool resume, int *nread, Int32 *failedWith) {
  vo_stream *strm = p->strm;
  *nread = 0;
  for (;;) {
    if (!resume) {
      if (file_error(p)) return VO_IO_ERROR;
      if (strm->avail_in == 0) {
        bool refilled = false;
        if (p->cursor + 1 < p->chunks.size()) {
          p->cursor++;
          refilled = true;
        } else if (p->readErr) {
          *failedWith = VO_IO_ERROR;
          return VO_IO_ERROR;
        } else if (!p->eof) {
          const int r = read_chunk(p, false);
          if (r == -1) {
            *failedWith = VO_IO_ERROR;
            return VO_IO_ERROR;
          }
          if (r == -2) {
            *failedWith = VO_MEM_ERROR;
            return VO_MEM_ERROR;
          }
          if (r == 1) {
            p->cursor = p->chunks.size() - 1;
            refilled = true;
          }
        }
        if (refilled) {
          Chunk *ch = p->chunks[p->cursor];
          strm->next_in = reinterpret_cast<char *>(ch->data);
          strm->avail_in = static_cast<unsigned int>(ch->size);
          drop_chunks(p);
        }
      }
    }
    resume = false;

    const int ret = VO2_voDecompress(strm);
    if (ret != VO_OK && ret != VO_STREAM_END) {
      *failedWith = ret;
      return ret;
    }
    if (ret == VO_OK && strm->avail_in == 0 && strm->avail_out > 0 && at_file_end(p)) {
      if (std::ferror(p->f)) {
        *failedWith = VO_IO_ERROR;
        return VO_IO_ERROR;
      }
      return VO_UNEXPECTED_EOF;
    }
    if (ret == VO_STREAM_END) {
      *nread = len - static_cast<int>(strm->avail_out);
      return VO_STREAM_END;
    }
    if (strm->avail_out == 0) {
      *nread = len;
      return VO_OK;
    }
  }
}

/* Starts the worker threads and sizes the slots; false when none starts. */
bool start_workers(MTReader *p) {
  p->nSlots = 2 * p->nThreads;
  p->slots = new (std::nothrow) DSlot[p->nSlots]();
  p->workers = new (std::nothrow) std::thread[p->nThreads];
  if (p->slots == nullptr || p->workers == nullptr) return false;
  for (int i = 0; i < p->nThreads; i++) {
    if (!start_thread(p->workers[i], [p] { reader_worker(p); })) break;
    p->nWorkers++;
  }
  p->readAheadLimit = static_cast<UInt64>(p->nSlots + 1) * 100000u * static_cast<UInt64>(p->level);
  return p->nWorkers > 0;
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
      else good = good && h[i] >= VO_HDR_0 + 1 && h[i] <= VO_HDR_0 + 9;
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
      if (!start_workers(p)) {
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
  for (int i = 0; i < p->nWorkers; i++) p->workers[i].join();
  delete[] p->workers;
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

/* ---------------------------------------------------------------------------
 * Entry points for the file interface
 * ------------------------------------------------------------------------- */

voParallel *vo_mt_writer_new(vo_stream *strm, FILE *f, int nThreads) {
  MTWriter *p = new (std::nothrow) MTWriter();
  if (p == nullptr) return nullptr;
  EState *s = static_cast<EState *>(strm->state);
  p->writing = True;
  p->strm = strm;
  p->s = s;
  p->f = f;
  p->verbosity = s->verbosity;
  p->alignedBlockNo = 1;
  const int n = thread_count(nThreads);
  p->nJobs = 2 * n;
  p->jobs = new (std::nothrow) WJob[p->nJobs]();
  p->workers = new (std::nothrow) WWorker[n]();
  if (p->jobs == nullptr || p->workers == nullptr) {
    delete[] p->jobs;
    delete[] p->workers;
    delete p;
    return nullptr;
  }
  p->nWorkers = n;

  bool ok = true;
  const Int32 bytes = (100000 * s->blockSize100k + SORT_OVERSHOOT) * static_cast<Int32>(sizeof(UInt32));
  for (int i = 0; i < p->nJobs && ok; i++) {
    p->jobs[i].buf = static_cast<UInt32 *>(strm->voalloc(strm->opaque, bytes, 1));
    ok = p->jobs[i].buf != nullptr;
  }
  for (int i = 0; i < n && ok; i++) {
    WWorker &w = p->workers[i];
    ok = VO2_voCompressInit(&w.strm, s->blockSize100k, s->verbosity, s->workFactor) == VO_OK;
    if (ok) {
      EState *ws = static_cast<EState *>(w.strm.state);
      w.strm.vofree(w.strm.opaque, ws->arr2);
      ws->arr2 = nullptr;
      ws->block = nullptr;
    }
  }
  int started = 0;
  for (int i = 0; i < n && ok; i++) {
    WWorker &w = p->workers[i];
    w.started = start_thread(w.thread, [p, &w] { writer_worker(p, &w); });
    if (w.started) started++;
  }
  try {
    p->spare.reserve(static_cast<size_t>(p->nJobs));
  } catch (...) {
    ok = false;
  }
  if (!ok || started == 0) {
    free_writer(p);
    return nullptr;
  }

  /* The handle's engine only fills blocks now: its sorting arrays go, and
   * it fills the job buffers. */
  strm->vofree(strm->opaque, s->arr1);
  strm->vofree(strm->opaque, s->ftab);
  strm->vofree(strm->opaque, s->arr2);
  s->arr1 = s->ftab = nullptr;
  s->ptr = nullptr;
  s->mtfv = nullptr;
  p->fill = &p->jobs[0];
  s->arr2 = p->fill->buf;
  s->block = reinterpret_cast<UChar *>(s->arr2);
  p->filling = true;
  p->inAt = (static_cast<UInt32>(s->nblockMAX) + 64 + 63) & ~63u;
  p->inCap = static_cast<UInt32>(bytes) - p->inAt;
  start_block(p);
  for (int i = p->nJobs - 1; i >= 1; i--) p->spare.push_back(&p->jobs[i]);
  return p;
}

int vo_mt_write(voParallel *vp, char *buf, int len) {
  MTWriter *p = static_cast<MTWriter *>(vp);
  vo_stream *strm = p->strm;
  strm->next_in = buf;
  strm->avail_in = static_cast<unsigned int>(len);
  while (strm->avail_in > 0) {
    if (p->fill->raw ? buffer_input(p) : vo_engine_fill_block(p->s)) {
      const int r = hand_out_block(p, false);
      if (r != VO_OK) return r;
    }
  }
  return write_ready(p);
}

int vo_mt_write_finish(voParallel *vp) {
  MTWriter *p = static_cast<MTWriter *>(vp);
  EState *s = p->s;
  if (p->fill->raw)
    vo_engine_end_count(s);
  else
    vo_engine_end_input(s);
  if (s->nblock > 0) {
    const int r = hand_out_block(p, true);
    if (r != VO_OK) return r;
  }
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->inputDone = true;
  }
  p->workCv.notify_all();
  for (;;) {
    WJob *unused = nullptr;
    {
      std::lock_guard<std::mutex> lk(p->m);
      if (p->order.empty()) break;
      if (!p->order.front()->done && !p->spare.empty()) {
        unused = p->spare.back();
        p->spare.pop_back();
      }
    }
    /* While the oldest block is still being encoded, a buffer no block will
     * use goes (the one being filled holds the trailer's bits still). */
    if (unused != nullptr) {
      p->strm->vofree(p->strm->opaque, unused->buf);
      unused->buf = nullptr;
      continue;
    }
    bool wrote;
    const int r = write_oldest(p, true, &wrote);
    if (r != VO_OK) return r;
  }

  /* The trailer, behind the bits left over (and the header when the stream
   * has no block). */
  s->combinedCRC = p->combined;
  s->bsBuff = p->acc;
  s->bsLive = p->accLive;
  s->numZ = 0;
  s->state_out_pos = 0;
  VO2_compressBlock(s, True);
  p->acc = 0;
  p->accLive = 0;
  if (!flush_obuf(p)) return VO_IO_ERROR;
  const size_t n = static_cast<size_t>(s->numZ);
  const size_t n2 = std::fwrite(s->zbits, 1, n, p->f);
  add64(p->strm->total_out_lo32, p->strm->total_out_hi32, n2);
  if (n2 != n || std::ferror(p->f)) return VO_IO_ERROR;
  return VO_OK;
}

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
  scan_chunk(p, ch);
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
    if (file_error(p)) return VO_IO_ERROR;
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

void vo_mt_free(voParallel *p) {
  if (p->writing)
    free_writer(static_cast<MTWriter *>(p));
  else
    free_reader(static_cast<MTReader *>(p));
}
