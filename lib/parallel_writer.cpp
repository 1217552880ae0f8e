/*
 * parallel_writer.cpp - the parallel write handle: blocks are encoded on
 * worker threads, giving exactly the bytes and outcomes of the ordinary
 * write handle.  See parallel_common.h for what both directions share.
 *
 * Writing.  The caller's thread runs the compression engine's own run-length
 * stage and block cut on the handle's engine (vo_engine_fill_block), so the
 * blocks and their CRCs are exactly those of the ordinary handle.  Until the
 * first block is full the engine also encodes on its own, as the ordinary
 * handle does, so that a stream of one block starts no worker; the job
 * buffers, the workers' engines and the workers (hired from the process's
 * idle ones where possible, parallel_common.cpp) come with the first full
 * block, whose buffer becomes the first job's.  The engine then fills each
 * block straight into a job buffer (arr2-sized); a full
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
 */
#include "compress_stream.h"
#include "crc32.h"
#include "parallel_common.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

using vo_mt::thread_count;

namespace {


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

  bool raw;
  bool last;
  UInt32 runCh;
  Int32 runLen;
  UInt32 inLen;
  Int32 blockNo;
  bool done;
  LoneBits bits; /* the encoding, once done */
  char *text; /* progress text, at verbosity 2 and up */
  size_t textLen;
};

struct WWorker {
  vo_stream strm; /* owns the worker's EState (arr1, ftab) */
};

struct MTWriter : voParallel {
  vo_stream *strm;
  EState *s;
  FILE *f;
  Int32 verbosity;
  int nThreads;

  /* Until its first block is full the handle's engine encodes as in the
   * ordinary handle (and goes on doing so when no worker can be had): a
   * stream of one block then costs no worker.  From there on the blocks go
   * to the workers. */
  bool parallel;
  vo_mt::Crew crew;
  int nWorkers; /* hired */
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
  /* Combined CRC of the blocks handed out that the engine ran through the
   * run-length stage itself (all of them at verbosity 2 and up, where the
   * progress text shows it). */
  UInt32 handedCombined;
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
  vo_engine_use_block_buffer(ws, job->buf);
  if (job->raw) fill_raw_job(p, ws, job);

  FILE *text = nullptr;
  if (ws->verbosity >= 2) {
    text = open_memstream(&job->text, &job->textLen);
    vo_progress_sink = text;
  }
  job->bits = vo_encode_lone_block(
      ws, LoneBlock{job->nblock, job->inUse, job->crcReg, job->combinedPrev, job->blockNo, lead});
  if (text != nullptr) {
    vo_progress_sink = nullptr;
    std::fclose(text);
  }
  vo_engine_use_block_buffer(ws, nullptr);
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
      p->alignment = job->bits.tailLive % 8;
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
  p->combined = crc_combine(p->combined, job->bits.blockCRC);

  if (job->text != nullptr) {
    std::fwrite(job->text, 1, job->textLen, stderr);
    std::free(job->text);
    job->text = nullptr;
  }
  bool ok = true;
  const LoneBits &b = job->bits;
  const UChar *z = b.z;
  Int32 numZ = b.numZ;
  if (b.lead > 0) {
    ok = put_bits(p, static_cast<UInt32>(z[0]) << (24 + b.lead), 8 - b.lead);
    z++;
    numZ--;
  }
  ok = ok && put_bytes(p, z, numZ) && put_bits(p, b.tailBits, b.tailLive) && flush_obuf(p);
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
    job->combinedPrev = p->handedCombined;
    UInt32 blockCRC = s->blockCRC;
    crc_final(blockCRC);
    p->handedCombined = crc_combine(p->handedCombined, blockCRC);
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
  vo_engine_use_block_buffer(s, next->buf);
  vo_engine_next_block(s);
  start_block(p);
  return write_ready(p);
}

/* Stops the workers and frees the job buffers and the workers' engines. */
void release_parallel(MTWriter *p) {
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->stop = true;
  }
  p->workCv.notify_all();
  p->doneCv.notify_all(); /* workers waiting for their turn (verbosity 3) */
  vo_mt::wait_all(p->crew);
  for (int i = 0; i < p->nThreads && p->workers != nullptr; i++) {
    WWorker &w = p->workers[i];
    EState *ws = static_cast<EState *>(w.strm.state);
    if (ws != nullptr) {
      vo_engine_use_block_buffer(ws, nullptr);
      VO2_voCompressEnd(&w.strm);
    }
  }
  delete[] p->workers;
  p->workers = nullptr;
  p->nWorkers = 0;

  vo_stream *strm = p->strm;
  for (int i = 0; i < p->nJobs; i++) {
    if (p->jobs[i].buf != nullptr) strm->vofree(strm->opaque, p->jobs[i].buf);
    std::free(p->jobs[i].text);
  }
  delete[] p->jobs;
  p->jobs = nullptr;
  p->nJobs = 0;
  if (p->filling) {
    vo_engine_use_block_buffer(p->s, nullptr);
    p->filling = false;
  }
}

void free_writer(MTWriter *p) {
  release_parallel(p);
  delete p;
}

/* Makes the job buffers and the workers' engines and hires the workers,
 * when the engine's first block is full; the engine's block becomes the
 * first job.  Without memory or threads the engine goes on alone. */
void go_parallel(MTWriter *p) {
  vo_stream *strm = p->strm;
  EState *s = p->s;
  const int n = p->nThreads;
  p->nJobs = 2 * n;
  p->jobs = new (std::nothrow) WJob[p->nJobs]();
  p->workers = new (std::nothrow) WWorker[n]();
  bool ok = p->jobs != nullptr && p->workers != nullptr;

  const Int32 bytes = (BLOCK_UNIT * s->blockSize100k + SORT_OVERSHOOT) * static_cast<Int32>(sizeof(UInt32));
  for (int i = 1; i < p->nJobs && ok; i++) {
    p->jobs[i].buf = static_cast<UInt32 *>(strm->voalloc(strm->opaque, bytes, 1));
    ok = p->jobs[i].buf != nullptr;
  }
  for (int i = 0; i < n && ok; i++) {
    WWorker &w = p->workers[i];
    ok = VO2_voCompressInit(&w.strm, s->blockSize100k, s->verbosity, s->workFactor) == VO_OK;
    if (ok) vo_engine_drop_block_buffer(static_cast<EState *>(w.strm.state));
  }
  try {
    p->spare.reserve(static_cast<size_t>(p->nJobs));
  } catch (...) {
    ok = false;
  }
  for (int i = 0; i < n && ok; i++) {
    WWorker *w = &p->workers[i];
    if (!vo_mt::hire(p->crew, [p, w] { writer_worker(p, w); })) break;
    p->nWorkers++;
  }
  if (!ok || p->nWorkers == 0) {
    release_parallel(p);
    p->stop = false;
    return;
  }

  /* The handle's engine only fills blocks now: its sorting arrays go, and
   * it fills the job buffers. */
  vo_engine_drop_sorting(s);
  p->fill = &p->jobs[0];
  p->fill->buf = s->arr2;
  p->filling = true;
  p->inAt = (static_cast<UInt32>(s->nblockMAX) + 64 + 63) & ~63u;
  p->inCap = static_cast<UInt32>(bytes) - p->inAt;
  for (int i = p->nJobs - 1; i >= 1; i--) p->spare.push_back(&p->jobs[i]);
  p->parallel = true;
}

/* Encodes the engine's block on the engine, as the ordinary handle does,
 * and writes its bytes. */
int encode_on_engine(MTWriter *p, bool last) {
  EState *s = p->s;
  VO2_compressBlock(s, last ? True : False);
  const size_t n = static_cast<size_t>(s->numZ);
  const size_t n2 = std::fwrite(s->zbits, 1, n, p->f);
  add64(p->strm->total_out_lo32, p->strm->total_out_hi32, n2);
  if (n2 != n || std::ferror(p->f)) return VO_IO_ERROR;
  if (!last) vo_engine_next_block(s);
  return VO_OK;
}

}  // namespace

void vo_mt::free_writer(voParallel *p) { ::free_writer(static_cast<MTWriter *>(p)); }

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
  p->nThreads = thread_count(nThreads);
  p->alignedBlockNo = 1;
  return p;
}

int vo_mt_write(voParallel *vp, char *buf, int len) {
  MTWriter *p = static_cast<MTWriter *>(vp);
  vo_stream *strm = p->strm;
  strm->next_in = buf;
  strm->avail_in = static_cast<unsigned int>(len);
  while (strm->avail_in > 0) {
    if (!(p->parallel && p->fill->raw ? buffer_input(p) : vo_engine_fill_block(p->s))) continue;
    if (!p->parallel && p->s->blockNo == 1) go_parallel(p);
    const int r = p->parallel ? hand_out_block(p, false) : encode_on_engine(p, false);
    if (r != VO_OK) return r;
  }
  return write_ready(p);
}

int vo_mt_write_finish(voParallel *vp) {
  MTWriter *p = static_cast<MTWriter *>(vp);
  EState *s = p->s;
  if (!p->parallel) {
    vo_engine_end_input(s);
    return encode_on_engine(p, true);
  }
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
  vo_engine_continue_after(s, p->combined, p->acc, p->accLive);
  p->acc = 0;
  p->accLive = 0;
  if (!flush_obuf(p)) return VO_IO_ERROR;
  return encode_on_engine(p, true);
}
