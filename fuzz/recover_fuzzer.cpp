// The recovery tool's scan and extraction on arbitrary bytes stored as a
// damaged file.  The tool's result is checked against a plain model of the
// cut rules, written here independently of the tool: every marker at any bit
// position ends a stretch; a stretch after a marker that spans at least 130
// bits is kept; each kept stretch must come out as its own file, byte for
// byte "VOh9", the block marker, the stretch, the end-of-stream marker, the
// stretch's first 32 bits as the combined CRC, and zero bits to the byte.
// Exit status 0 exactly when something was kept, and then no other files.
//
// The input is the file itself (no parameter bytes).  The tool writes into
// the damaged file's folder, here a private temporary folder emptied after
// every run.
#include "fuzz_common.h"
#include "vorp2recover.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEosMagic = 0x177245385090ull;

struct Stretch {
  uint64_t first, last;  // bit positions, inclusive
};

std::vector<Stretch> keptStretches(const Bytes &file) {
  std::vector<Stretch> kept;
  uint64_t window = 0, start = 0;
  bool afterMarker = false;
  for (uint64_t pos = 0; pos < file.size() * 8ull; pos++) {
    window = window << 1 | ((file[pos / 8] >> (7 - pos % 8)) & 1);
    const uint64_t last48 = window & 0xFFFFFFFFFFFFull;
    if (last48 != kBlockMagic && last48 != kEosMagic) continue;
    const uint64_t bitsRead = pos + 1;
    const uint64_t end = bitsRead <= 49 ? 0 : bitsRead - 49;
    if (afterMarker && end >= start && end - start >= 130) kept.push_back({start, end});
    afterMarker = true;
    start = bitsRead;
  }
  return kept;
}

class BitWriter {
 public:
  void put(int bit) {
    if (live_ % 8 == 0) bytes.push_back(0);
    if (bit) bytes.back() |= (uint8_t)(0x80u >> (live_ % 8));
    live_++;
  }
  void put(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) put((int)((v >> i) & 1));
  }
  Bytes bytes;

 private:
  uint64_t live_ = 0;
};

Bytes expectedFile(const Bytes &file, const Stretch &s) {
  auto bit = [&](uint64_t pos) { return (file[pos / 8] >> (7 - pos % 8)) & 1; };
  BitWriter w;
  w.put(32, 0x564F6839u);  // "VOh9"
  w.put(48, kBlockMagic);
  uint32_t crc = 0;
  for (uint64_t pos = s.first; pos <= s.last; pos++) {
    w.put(bit(pos));
    if (pos < s.first + 32) crc = crc << 1 | (uint32_t)bit(pos);
  }
  w.put(48, kEosMagic);
  w.put(32, crc);
  return w.bytes;
}

bool readFile(const std::string &path, Bytes &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back((uint8_t)c);
  std::fclose(f);
  return true;
}

std::vector<std::string> listFolder(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string g_dir;

void removeFolder() {
  for (const std::string &name : listFolder(g_dir)) unlink((g_dir + "/" + name).c_str());
  rmdir(g_dir.c_str());
}

const std::string &workFolder() {
  if (g_dir.empty()) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vo2-recover-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(&templ[0]) != nullptr);
    g_dir = templ;
    vo2recover::setProgName("vorp2recover");
    std::atexit(removeFolder);
  }
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each kept stretch becomes a file; this bounds them to a few hundred.
  if (size > 16384) return 0;
  const std::string &dir = workFolder();
  const Bytes file(data, data + size);
  const std::string input = dir + "/data.vo2";
  FILE *f = std::fopen(input.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);

  const int status = vo2recover::recoverFile(input.c_str());
  const std::vector<Stretch> kept = keptStretches(file);
  FUZZ_CHECK(status == (kept.empty() ? 1 : 0));

  Bytes input_after, written;
  FUZZ_CHECK(readFile(input, input_after) && input_after == file);
  FUZZ_CHECK(listFolder(dir).size() == kept.size() + 1);
  for (size_t i = 0; i < kept.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "rec%05zudata.vo2", i + 1);
    FUZZ_CHECK(readFile(dir + "/" + name, written));
    FUZZ_CHECK(written == expectedFile(file, kept[i]));
  }
  for (const std::string &name : listFolder(dir)) unlink((dir + "/" + name).c_str());
  return 0;
}
