// Writes the seed inputs of the fuzz targets: small streams made with the
// library from pieces of the corpus and from generated data, in the layout
// each target reads (its parameter bytes first).
//
//   make_seeds <output folder> <corpus folder>
//
// creates <output folder>/<target>/ for every target and fills it.  Besides
// ordinary streams the seeds cover what the encoder alone never writes or
// what random mutation rarely reaches: several streams back to back, bytes
// after a stream, many tiny blocks, several full blocks, truncated streams,
// and a block in the old randomised form with correct CRCs (the encoder never
// randomises, so that block is made by hand from an encoded one).
#include "crc32.h"
#include "decoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string &path, size_t limit) {
  Bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "make_seeds: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  int c;
  while (b.size() < limit && (c = std::fgetc(f)) != EOF) b.push_back((uint8_t)c);
  std::fclose(f);
  return b;
}

void writeFile(const std::string &path, const Bytes &head, const Bytes &body) {
  auto put = [](const Bytes &b, FILE *f) { return b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size(); };
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || !put(head, f) || !put(body, f) || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void makeDir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make_seeds: cannot create %s\n", path.c_str());
    std::exit(1);
  }
}

// Compresses through the streaming engine, flushing every flushEvery bytes
// when that is not 0.
Bytes compress(const Bytes &plain, int level, size_t flushEvery = 0) {
  vo_stream s;
  std::memset(&s, 0, sizeof s);
  if (VO2_voCompressInit(&s, level, 0, 0) != VO_OK) std::exit(1);
  Bytes out;
  char room[4096];
  size_t pos = 0;
  auto drive = [&](int action, int done) {
    for (;;) {
      s.next_out = room;
      s.avail_out = sizeof room;
      const int ret = VO2_voCompress(&s, action);
      out.insert(out.end(), room, room + (sizeof room - s.avail_out));
      if (ret == done) return;
      if (ret < 0) {
        std::fprintf(stderr, "make_seeds: compression failed with %d\n", ret);
        std::exit(1);
      }
    }
  };
  while (true) {
    const size_t n = flushEvery == 0 ? plain.size() - pos : std::min(flushEvery, plain.size() - pos);
    s.next_in = (char *)plain.data() + pos;
    s.avail_in = (unsigned)n;
    pos += n;
    if (pos == plain.size()) break;
    drive(VO_FLUSH, VO_RUN_OK);
  }
  drive(VO_FINISH, VO_STREAM_END);
  VO2_voCompressEnd(&s);
  return out;
}

uint32_t crcOf(const Bytes &b) {
  UInt32 crc;
  crc_init(crc);
  for (uint8_t c : b) crc_update(crc, c);
  crc_final(crc);
  return crc;
}

int getBit(const Bytes &b, size_t pos) { return (b[pos / 8] >> (7 - pos % 8)) & 1; }
void setBit(Bytes &b, size_t pos, int v) {
  const uint8_t mask = (uint8_t)(0x80u >> (pos % 8));
  b[pos / 8] = (uint8_t)(v ? (b[pos / 8] | mask) : (b[pos / 8] & ~mask));
}
void putBits(Bytes &b, size_t pos, int n, uint32_t v) {
  for (int i = 0; i < n; i++) setBit(b, pos + i, (v >> (n - 1 - i)) & 1);
}

bool endsRunOfFour(const Bytes &b) {
  const size_t n = b.size();
  return n >= 4 && b[n - 1] == b[n - 2] && b[n - 1] == b[n - 3] && b[n - 1] == b[n - 4];
}

// A one-block stream whose block is marked randomised and decodes to plain.
// The encoder applies its run-length stage before the sort, so the plain
// bytes and their randomised form must both be free of runs of four (bytes
// of the source that would make one are left out); then the randomised form
// passes the encoder unchanged, and setting the flag and the CRCs turns its
// block into a randomised block of the plain bytes.
bool randomisedStream(const Bytes &source, Bytes &plain, Bytes &stream) {
  Bytes masked;
  Int32 toGo = 0, tPos = 0;
  for (uint8_t c : source) {
    Int32 nextToGo = toGo, nextTPos = tPos;
    if (nextToGo == 0) {
      nextToGo = VO2_rNums[nextTPos];
      nextTPos = (nextTPos + 1) % 512;
    }
    nextToGo--;
    plain.push_back(c);
    masked.push_back(nextToGo == 1 ? (uint8_t)(c ^ 1) : c);
    if (endsRunOfFour(plain) || endsRunOfFour(masked)) {
      plain.pop_back();
      masked.pop_back();
      continue;
    }
    toGo = nextToGo;
    tPos = nextTPos;
  }
  if (plain.empty()) return false;
  stream = compress(masked, 9);
  const uint32_t crc = crcOf(plain);
  // Header 32 bits, block marker 48: the block CRC, then the flag.
  putBits(stream, 80, 32, crc);
  setBit(stream, 112, 1);
  // The trailer's marker ends 32 bits before the end of the CRC, which is
  // followed by 0 to 7 bits of padding.
  const uint64_t eos = 0x177245385090ull;
  for (size_t end = stream.size() * 8; end >= 80 && end + 8 > stream.size() * 8; end--) {
    uint64_t v = 0;
    for (size_t i = end - 80; i < end - 32; i++) v = v << 1 | (uint64_t)getBit(stream, i);
    if (v == eos) {
      putBits(stream, end - 32, 32, crc);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds <output folder> <corpus folder>\n");
    return 1;
  }
  const std::string outDir = argv[1], corpus = argv[2];
  makeDir(outDir);
  const char *targets[] = {"decompress_stream", "decompress_pieces", "buff_decompress",
                           "roundtrip",         "file_read",         "recover",
                           "cxx_layer",         "parallel_write",    "parallel_read"};
  for (const char *t : targets) makeDir(outDir + "/" + t);

  struct Plain {
    std::string name;
    Bytes data;
  };
  std::vector<Plain> plains;
  const struct {
    const char *file;
    size_t limit;
  } pieces[] = {{"empty", 0},           {"x", 1},
                {"xyzzy", 5},           {"10x10y", 20},
                {"64x", 64},            {"ukkonooa", 119},
                {"monkey", 843},        {"alice29.txt", 4096},
                {"html", 4096},         {"geo.protodata", 2048},
                {"kppkn.gtb", 2048},    {"fireworks.jpeg", 2048},
                {"random_org_10k.bin", 1024}, {"urls.10K", 4096},
                {"paper-100k.pdf", 2048}, {"zerosukkanooa", 2048}};
  for (const auto &piece : pieces) plains.push_back({piece.file, readFile(corpus + "/" + piece.file, piece.limit)});
  plains.push_back({"run4", Bytes(4, 'r')});
  plains.push_back({"run259", Bytes(259, 'r')});
  plains.push_back({"run260", Bytes(260, 'r')});
  Bytes all(512);
  for (size_t i = 0; i < all.size(); i++) all[i] = (uint8_t)(i * 7);
  plains.push_back({"allbytes", all});

  std::vector<Plain> streams;
  for (const Plain &p : plains) {
    streams.push_back({p.name + ".l9", compress(p.data, 9)});
    if (p.data.size() > 100) streams.push_back({p.name + ".l1", compress(p.data, 1)});
  }
  // Several full blocks at level 1, small when compressed.
  streams.push_back({"quickfox.l1", compress(readFile(corpus + "/quickfox_repeated", 1u << 20), 1)});
  streams.push_back({"zeros.l1", compress(readFile(corpus + "/zeros", 1u << 20), 1)});
  // Many small blocks.
  streams.push_back({"alice.flushed", compress(readFile(corpus + "/alice29.txt", 3000), 9, 97)});
  // Two streams back to back, and a stream followed by other bytes.
  {
    Bytes two = compress(readFile(corpus + "/monkey", 843), 9);
    const Bytes second = compress(Bytes(1, 'x'), 3);
    two.insert(two.end(), second.begin(), second.end());
    streams.push_back({"two-streams", two});
    Bytes tail = compress(readFile(corpus + "/xyzzy", 5), 9);
    const char garbage[] = "trailing bytes";
    tail.insert(tail.end(), garbage, garbage + sizeof garbage - 1);
    streams.push_back({"trailing", tail});
  }
  // Truncated in the middle and just before the end.
  {
    const Bytes full = compress(readFile(corpus + "/alice29.txt", 4096), 9);
    streams.push_back({"cut-half", Bytes(full.begin(), full.begin() + full.size() / 2)});
    streams.push_back({"cut-end", Bytes(full.begin(), full.end() - 1)});
  }
  {
    Bytes plain, randomised;
    if (!randomisedStream(readFile(corpus + "/alice29.txt", 3000), plain, randomised)) {
      std::fprintf(stderr, "make_seeds: could not build the randomised block\n");
      return 1;
    }
    streams.push_back({"randomised", randomised});
  }

  // Each target's parameter bytes: a few cut patterns per stream.
  const Bytes streamHeads[] = {{0, 0, 0, 0, 0}, {0x05, 0x02, 0x03, 0x01, 0}, {0x03, 0x03, 0x02, 0x02, 0xF9}};
  size_t count = 0;
  for (const Plain &s : streams) {
    for (size_t h = 0; h < 3; h++) {
      writeFile(outDir + "/decompress_stream/" + s.name + "." + std::to_string(h), streamHeads[h], s.data);
      count++;
    }
    writeFile(outDir + "/decompress_pieces/" + s.name, {0x00}, s.data);
    writeFile(outDir + "/decompress_pieces/" + s.name + ".v3", {0xFB}, s.data);
    writeFile(outDir + "/buff_decompress/" + s.name + ".cap", {0x06, 0, 0}, s.data);
    writeFile(outDir + "/buff_decompress/" + s.name + ".tight", {0x00, 0x01, 0x00}, s.data);
    writeFile(outDir + "/file_read/" + s.name + ".whole", {0x00, 0x00}, s.data);
    writeFile(outDir + "/file_read/" + s.name + ".pieces", {0x01, 0x03}, s.data);
    writeFile(outDir + "/recover/" + s.name, {}, s.data);
    writeFile(outDir + "/cxx_layer/" + s.name + ".whole", {0x00, 0x00, 0x00, 0x00}, s.data);
    writeFile(outDir + "/cxx_layer/" + s.name + ".pieces", {0x01, 0x03, 0x02, 0x1E}, s.data);
    // Parallel reading: 2 workers reading all at once; 4 on a regular file
    // in pieces; 3 with the small layout, tiny reads and 5000 bytes handed in.
    writeFile(outDir + "/parallel_read/" + s.name + ".whole", {0x01, 0x00}, s.data);
    writeFile(outDir + "/parallel_read/" + s.name + ".file", {0x0B, 0x03}, s.data);
    writeFile(outDir + "/parallel_read/" + s.name + ".tiny", {0x36, 0x02}, s.data);
    count += 10;
  }
  // Parallel reading: a good stream, then one whose header has one byte
  // damaged, or the blocks of one without its header at a bit offset; on 1
  // and 4 workers, from memory and from a regular file, with the first
  // 5000 bytes handed in or none.
  {
    const Bytes good = compress(readFile(corpus + "/alice29.txt", 20000), 9);
    const Bytes next = compress(readFile(corpus + "/monkey", 843), 2);
    std::vector<Plain> damaged;
    for (size_t i = 0; i < 4; i++) {
      Bytes z = good;
      Bytes bad = next;
      bad[i] ^= static_cast<uint8_t>(i == 3 ? 0x20 : 0x01);
      z.insert(z.end(), bad.begin(), bad.end());
      damaged.push_back({"bad-header-" + std::to_string(i), z});
    }
    Bytes shifted = good;
    shifted.push_back(0x5A);
    for (size_t i = 4; i < next.size(); i++) {
      shifted.back() = static_cast<uint8_t>(shifted.back() | (next[i] >> 3));
      shifted.push_back(static_cast<uint8_t>(next[i] << 5));
    }
    damaged.push_back({"headless-shifted", shifted});
    for (const Plain &d : damaged) {
      writeFile(outDir + "/parallel_read/" + d.name + ".one", {0x00, 0x00}, d.data);
      writeFile(outDir + "/parallel_read/" + d.name + ".four-file", {0x0B, 0x03}, d.data);
      writeFile(outDir + "/parallel_read/" + d.name + ".one-handed", {0x38, 0x02}, d.data);
      writeFile(outDir + "/parallel_read/" + d.name + ".four-handed", {0x33, 0x00}, d.data);
      count += 4;
    }
  }
  const Bytes tripHeads[] = {{8, 0, 0, 0, 0, 0, 0, 0},       {0, 1, 0x05, 0x07, 0, 0, 0x03, 0},
                             {4, 30, 0x03, 0x02, 12, 0, 0x02, 1}, {0, 250, 0, 0, 0, 0xFF, 0x01, 0}};
  for (const Plain &p : plains) {
    for (size_t h = 0; h < 4; h++) {
      if (h == 3 && p.data.size() > 64) continue;
      writeFile(outDir + "/roundtrip/" + p.name + "." + std::to_string(h), tripHeads[h], p.data);
      count++;
    }
    // Level 9, then level 1 written in pieces.
    writeFile(outDir + "/cxx_layer/" + p.name + ".plain9", {0x10, 0x00, 0x00, 0x00}, p.data);
    writeFile(outDir + "/cxx_layer/" + p.name + ".plain1", {0x00, 0x02, 0x07, 0x05}, p.data);
    count += 2;
    // Parallel writing: as it is, and repeated past a few level-1 cuts in
    // pieces, on 2 and 4 workers.
    writeFile(outDir + "/parallel_write/" + p.name + ".as-is", {0x01, 0x00, 0x00}, p.data);
    count++;
    if (p.data.size() >= 4) {
      writeFile(outDir + "/parallel_write/" + p.name + ".cuts", {0x03, 0x03, 0x03}, p.data);
      writeFile(outDir + "/parallel_write/" + p.name + ".cuts2", {0x05, 0x1D, 0x02}, p.data);
      count += 2;
    }
  }
  std::printf("make_seeds: %zu seeds in %s\n", count, outDir.c_str());
  return 0;
}
