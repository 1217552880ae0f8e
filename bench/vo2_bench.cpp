/*
 * Library benchmark.  For every corpus file and the large inputs named in
 * VO2_BENCH_FILES (colon-separated paths; bench/make_inputs.sh makes them):
 *   - whole-stream compression at levels 1, 5 and 9 (MB/s of plain input);
 *   - the block sort alone on the first block of the file at level 9 (as the
 *     encoder runs it: the order handed out as the block's last column);
 *   - whole-stream decompression, fast and small layout (MB/s of plain output),
 *     and its two stages apart, both in MB/s of plain output: the block
 *     decoder (symbols, move-to-front, links, and in the fast layout the
 *     chain walk on lanes that puts the bytes in order; decode_MBps) and the
 *     output stage (the rest of the chain, run-length stage, CRC;
 *     output_MBps).
 * Engine memory is counted through the stream's allocation hooks and shown in
 * the counters (bytes held by the engine at its peak).
 *
 * The C++ layer is timed beside the C calls it wraps, on the same data with
 * the same settings and pieces: vo2::compress/decompress against the one-shot
 * calls, vo2::ostream/istream against VO2_voWrite/VO2_voRead on a FILE.  Both
 * sides of a pair write to a sink that discards and read from memory, and run
 * in alternation (BM_Pair), so that the machine's load weighs on both alike.
 */
#include "decoder.h"
#include "encoder.h"
#include "vo2.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct MemCount {
  long long now = 0;
  long long peak = 0;
};

/* Allocation hooks that count the bytes an engine holds. */
void *countingAlloc(void *opaque, int items, int size) {
  auto *m = static_cast<MemCount *>(opaque);
  size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
  auto *p = static_cast<size_t *>(std::malloc(n + sizeof(size_t) * 2));
  if (p == nullptr) return nullptr;
  p[0] = n;
  m->now += static_cast<long long>(n);
  if (m->now > m->peak) m->peak = m->now;
  return p + 2;
}

void countingFree(void *opaque, void *addr) {
  if (addr == nullptr) return;
  auto *m = static_cast<MemCount *>(opaque);
  size_t *p = static_cast<size_t *>(addr) - 2;
  m->now -= static_cast<long long>(p[0]);
  std::free(p);
}

std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string compressAll(const std::string &in, int level, MemCount *mem);

/* The level-9 compressed form of a file, made once per run: Google Benchmark
 * calls a benchmark function once per repetition, and compressing a large
 * input again each time would take longer than the decompression timed. */
const std::string &packedFile(const std::string &path) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, compressAll(readFile(path), 9, nullptr)).first;
  return it->second;
}

std::string compressAll(const std::string &in, int level, MemCount *mem) {
  vo_stream strm{};
  if (mem != nullptr) {
    strm.voalloc = countingAlloc;
    strm.vofree = countingFree;
    strm.opaque = mem;
  }
  if (VO2_voCompressInit(&strm, level, 0, 30) != VO_OK) std::abort();
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  strm.next_out = &out[0];
  strm.avail_out = static_cast<unsigned>(out.size());
  if (VO2_voCompress(&strm, VO_FINISH) != VO_STREAM_END) std::abort();
  out.resize(out.size() - strm.avail_out);
  VO2_voCompressEnd(&strm);
  return out;
}

size_t decompressAll(const std::string &in, std::vector<char> &out, int small, MemCount *mem) {
  vo_stream strm{};
  if (mem != nullptr) {
    strm.voalloc = countingAlloc;
    strm.vofree = countingFree;
    strm.opaque = mem;
  }
  if (VO2_voDecompressInit(&strm, 0, small) != VO_OK) std::abort();
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  if (VO2_voDecompress(&strm) != VO_STREAM_END) std::abort();
  size_t n = out.size() - strm.avail_out;
  VO2_voDecompressEnd(&strm);
  return n;
}

void BM_Compress(benchmark::State &state, std::string path, int level) {
  const std::string in = readFile(path);
  MemCount mem;
  for (auto _ : state) {
    std::string out = compressAll(in, level, &mem);
    benchmark::DoNotOptimize(out.data());
    state.counters["ratio"] = in.empty() ? 0.0 : static_cast<double>(out.size()) / in.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["engine_bytes"] = static_cast<double>(mem.peak);
}

/* Seconds spent in the two stages of decompression. */
struct StageTimes {
  double decode = 0; /* block decoder: symbols, move-to-front, links, chain walk */
  double output = 0; /* output stage: run-length stage, CRC */
};

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* decompressAll with the stages timed apart: the block decoder is called
 * directly until a block is ready, then the engine writes the block out with
 * no input at hand, so that it stops before the next block's decoding. */
size_t decompressStaged(const std::string &in, std::vector<char> &out, int small, StageTimes &t) {
  vo_stream strm{};
  if (VO2_voDecompressInit(&strm, 0, small) != VO_OK) std::abort();
  DState *s = static_cast<DState *>(strm.state);
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  for (;;) {
    double t0 = seconds();
    const Int32 r = VO2_decompress(s);
    t.decode += seconds() - t0;
    if (r == VO_STREAM_END) break;
    if (r != VO_OK || s->state != DS_OUTPUT) std::abort();
    const unsigned availIn = strm.avail_in;
    strm.avail_in = 0;
    t0 = seconds();
    if (VO2_voDecompress(&strm) != VO_OK || s->state != DS_MARK_1) std::abort();
    t.output += seconds() - t0;
    strm.avail_in = availIn;
  }
  size_t n = out.size() - strm.avail_out;
  VO2_voDecompressEnd(&strm);
  return n;
}

void BM_Decompress(benchmark::State &state, std::string path, int small) {
  const std::string in = readFile(path);
  const std::string &packed = packedFile(path);
  std::vector<char> out(in.size() + 1);
  MemCount mem;
  for (auto _ : state) {
    size_t n = decompressAll(packed, out, small, &mem);
    if (n != in.size()) state.SkipWithError("size mismatch");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
  state.counters["engine_bytes"] = static_cast<double>(mem.peak);

  /* The stages apart, in MB/s of plain output, over as many runs again. */
  StageTimes t;
  for (benchmark::IterationCount i = 0; i < state.iterations(); i++)
    if (decompressStaged(packed, out, small, t) != in.size()) state.SkipWithError("size mismatch");
  const double mb = static_cast<double>(in.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["decode_MBps"] = t.decode > 0 ? mb / t.decode : 0.0;
  state.counters["output_MBps"] = t.output > 0 ? mb / t.output : 0.0;
}

/* Sorts the first level-9 block of the file, as the engine would fill it,
 * into the last column the encoder reads. */
void BM_BlockSort(benchmark::State &state, std::string path) {
  const std::string in = readFile(path);
  if (in.empty()) {
    state.SkipWithError("empty input");
    return;
  }
  vo_stream strm{};
  if (VO2_voCompressInit(&strm, 9, 0, 30) != VO_OK) std::abort();
  EState *s = static_cast<EState *>(strm.state);
  /* The sort's cost depends on the bytes, not on where they came from: the
   * file's first bytes stand in for a block. */
  std::vector<UChar> block;
  {
    const size_t n = std::min(in.size(), static_cast<size_t>(s->nblockMAX));
    block.assign(in.begin(), in.begin() + static_cast<long>(n));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(s->block, block.data(), block.size());
    s->nblock = static_cast<Int32>(block.size());
    state.ResumeTiming();
    vo_blockSortLastColumn(s);
    benchmark::DoNotOptimize(s->origPtr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
  VO2_voCompressEnd(&strm);
}

constexpr size_t kPiece = 64 * 1024; /* bytes per write or read call */

/* Stream buffers for the C++ side: one that discards, one over memory. */
struct NullBuf : std::streambuf {
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

struct MemBuf : std::streambuf {
  MemBuf(char *p, size_t n) { setg(p, p, p + n); }
};

/* One way of doing a pair's work: returns false when the call failed. */
using Job = bool (*)(const std::string &in, std::string &packed);

bool cBuffCompress(const std::string &in, std::string &) {
  unsigned room = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
  std::unique_ptr<char[]> out(new char[room]);
  bool ok = VO2_voBuffToBuffCompress(out.get(), &room, const_cast<char *>(in.data()),
                                     static_cast<unsigned>(in.size()), 9, 0, 30) == VO_OK;
  benchmark::DoNotOptimize(out.get());
  return ok;
}

bool cxxCompress(const std::string &in, std::string &) {
  std::string out = vo2::compress(in, 9, 30);
  benchmark::DoNotOptimize(out.data());
  return !out.empty();
}

bool cBuffDecompress(const std::string &in, std::string &packed) {
  unsigned room = static_cast<unsigned>(in.size());
  std::unique_ptr<char[]> out(new char[room + 1]);
  bool ok = VO2_voBuffToBuffDecompress(out.get(), &room, &packed[0],
                                       static_cast<unsigned>(packed.size()), 0, 0) == VO_OK &&
            room == in.size();
  benchmark::DoNotOptimize(out.get());
  return ok;
}

bool cxxDecompress(const std::string &in, std::string &packed) {
  std::string out = vo2::decompress(packed);
  benchmark::DoNotOptimize(out.data());
  return out.size() == in.size();
}

bool cVoWrite(const std::string &in, std::string &) {
  FILE *f = std::fopen("/dev/null", "wb");
  if (f == nullptr) return false;
  int err = VO_OK;
  VOFILE *h = VO2_voWriteOpen(&err, f, 9, 0, 30);
  for (size_t at = 0; err == VO_OK && at < in.size(); at += kPiece)
    VO2_voWrite(&err, h, const_cast<char *>(&in[at]), static_cast<int>(std::min(kPiece, in.size() - at)));
  VO2_voWriteClose(&err, h, err != VO_OK, nullptr, nullptr);
  std::fclose(f);
  return err == VO_OK;
}

bool cxxOstream(const std::string &in, std::string &) {
  NullBuf sink;
  vo2::ostream out(sink, 9, 30);
  for (size_t at = 0; out && at < in.size(); at += kPiece)
    out.write(&in[at], static_cast<std::streamsize>(std::min(kPiece, in.size() - at)));
  out.close();
  return static_cast<bool>(out);
}

bool cVoRead(const std::string &in, std::string &packed) {
  std::vector<char> piece(kPiece);
  FILE *f = fmemopen(&packed[0], packed.size(), "rb");
  if (f == nullptr) return false;
  int err = VO_OK;
  size_t total = 0;
  VOFILE *h = VO2_voReadOpen(&err, f, 0, 0, nullptr, 0);
  while (err == VO_OK)
    total += static_cast<size_t>(VO2_voRead(&err, h, piece.data(), static_cast<int>(kPiece)));
  VO2_voReadClose(nullptr, h);
  std::fclose(f);
  return err == VO_STREAM_END && total == in.size();
}

bool cxxIstream(const std::string &in, std::string &packed) {
  std::vector<char> piece(kPiece);
  MemBuf src(&packed[0], packed.size());
  vo2::istream is(src);
  size_t total = 0;
  while (is.read(piece.data(), static_cast<std::streamsize>(kPiece)) || is.gcount() > 0)
    total += static_cast<size_t>(is.gcount());
  return !is.bad() && total == in.size();
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/*
 * A C call and its C++ counterpart, timed as pairs: every iteration runs both
 * back to back (alternating which goes first) in thread CPU time, so that a
 * change in the machine's load falls on both alike.  Counters: the median
 * MB/s of each side, the median over the pairs of C++ time / C time, and
 * the fastest C++ time over the fastest C time.
 */
void BM_Pair(benchmark::State &state, std::string path, Job cJob, Job cxxJob) {
  const std::string in = readFile(path);
  std::string packed = packedFile(path);
  std::vector<double> tc, tx, ratio;
  bool cFirst = true;
  for (auto _ : state) {
    double t[2];
    for (int k = 0; k < 2; k++) {
      const bool runC = (k == 0) == cFirst;
      const double t0 = threadSeconds();
      if (!(runC ? cJob : cxxJob)(in, packed)) return state.SkipWithError("call failed");
      t[runC ? 0 : 1] = threadSeconds() - t0;
    }
    cFirst = !cFirst;
    tc.push_back(t[0]);
    tx.push_back(t[1]);
    ratio.push_back(t[1] / t[0]);
  }
  const double mb = static_cast<double>(in.size()) / 1e6;
  state.counters["c_MBps"] = mb / median(tc);
  state.counters["cxx_MBps"] = mb / median(tx);
  state.counters["cxx_over_c"] = median(ratio);
  // A busy machine only ever adds time, so the fastest run of each side is
  // the figure a burst of load disturbs least.
  state.counters["cxx_over_c_fastest"] =
      *std::min_element(tx.begin(), tx.end()) / *std::min_element(tc.begin(), tc.end());
}

/* Pairs per layer benchmark: VO2_BENCH_PAIRS, default 6. */
int pairCount() {
  const char *v = std::getenv("VO2_BENCH_PAIRS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 6;
}

std::vector<std::string> benchFiles() {
  std::vector<std::string> files;
  const char *corpus = std::getenv("VO2_BENCH_CORPUS");
  std::string dir = corpus != nullptr ? corpus : VO2_CORPUS_DIR;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  if (const char *extra = std::getenv("VO2_BENCH_FILES")) {
    std::stringstream ss(extra);
    std::string p;
    while (std::getline(ss, p, ':'))
      if (!p.empty()) files.push_back(p);
  }
  return files;
}

std::string shortName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char **argv) {
  for (const std::string &f : benchFiles()) {
    const std::string name = shortName(f);
    for (int level : {1, 5, 9})
      benchmark::RegisterBenchmark(("compress/" + name + "/L" + std::to_string(level)).c_str(),
                                   BM_Compress, f, level)
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("blocksort/" + name).c_str(), BM_BlockSort, f)
        ->Unit(benchmark::kMillisecond);
    /* Eight sorts at once, each on its own engine, as eight workers of a
     * parallel write handle run them: against blocksort/, what sharing the
     * caches and memory costs. */
    benchmark::RegisterBenchmark(("blocksort_x8/" + name).c_str(), BM_BlockSort, f)
        ->Threads(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decompress/" + name + "/fast").c_str(), BM_Decompress, f, 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decompress/" + name + "/small").c_str(), BM_Decompress, f, 1)
        ->Unit(benchmark::kMillisecond);
    const struct {
      const char *name;
      Job c, cxx;
    } pairs[] = {{"pair/compress/", cBuffCompress, cxxCompress},
                 {"pair/decompress/", cBuffDecompress, cxxDecompress},
                 {"pair/stream_write/", cVoWrite, cxxOstream},
                 {"pair/stream_read/", cVoRead, cxxIstream}};
    for (const auto &p : pairs)
      benchmark::RegisterBenchmark((p.name + name).c_str(), BM_Pair, f, p.c, p.cxx)
          ->Iterations(pairCount())
          ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
