// The block sort: sorted order and origPtr of VO2_blockSort against a plain
// rotation sort, the choice between main and fallback sort, the work budget
// and the progress texts.
//
// Rotations that are equal as byte sequences may stand in any order in a
// valid result, so the reference does not give one order but a class per
// rotation (equal rotations share a class, classes ascend with the rotations);
// a result is valid when it is a permutation whose classes never decrease.
#include "encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UChar>;

// Class of every rotation by prefix doubling with counting sorts: after the
// round with length 2^h, rotations share a class exactly when their first
// 2^(h+1) bytes agree; once 2^(h+1) >= n that means equal as rotations.
std::vector<Int32> rotationClasses(const Bytes &b) {
  const Int32 n = (Int32)b.size();
  std::vector<Int32> p(n), c(n), pn(n), cn(n), cnt(std::max(256, n), 0);
  for (Int32 i = 0; i < n; i++) cnt[b[i]]++;
  for (Int32 i = 1; i < 256; i++) cnt[i] += cnt[i - 1];
  for (Int32 i = 0; i < n; i++) p[--cnt[b[i]]] = i;
  Int32 classes = 1;
  c[p[0]] = 0;
  for (Int32 i = 1; i < n; i++) {
    if (b[p[i]] != b[p[i - 1]]) classes++;
    c[p[i]] = classes - 1;
  }
  for (Int32 len = 1; len < n && classes < n; len *= 2) {
    for (Int32 i = 0; i < n; i++) pn[i] = (p[i] - len + n) % n;
    std::fill(cnt.begin(), cnt.begin() + classes, 0);
    for (Int32 i = 0; i < n; i++) cnt[c[pn[i]]]++;
    for (Int32 i = 1; i < classes; i++) cnt[i] += cnt[i - 1];
    for (Int32 i = n - 1; i >= 0; i--) p[--cnt[c[pn[i]]]] = pn[i];
    classes = 1;
    cn[p[0]] = 0;
    for (Int32 i = 1; i < n; i++) {
      const Int32 a = p[i], z = p[i - 1];
      if (c[a] != c[z] || c[(a + len) % n] != c[(z + len) % n]) classes++;
      cn[p[i]] = classes - 1;
    }
    c.swap(cn);
  }
  return c;
}

// A compression engine's record, filled with one block and sorted.
class Sorter {
 public:
  Sorter(int level, int workFactor, int verbosity = 0) {
    std::memset(&strm_, 0, sizeof strm_);
    ok_ = VO2_voCompressInit(&strm_, level, verbosity, workFactor) == VO_OK;
    s_ = ok_ ? static_cast<EState *>(strm_.state) : nullptr;
  }
  ~Sorter() {
    if (ok_) VO2_voCompressEnd(&strm_);
  }
  Sorter(const Sorter &) = delete;
  Sorter &operator=(const Sorter &) = delete;

  bool ok() const { return ok_; }
  EState *state() { return s_; }

  void sort(const Bytes &data) {
    s_->nblock = (Int32)data.size();
    std::copy(data.begin(), data.end(), s_->block);
    for (UChar c : data) s_->inUse[c] = True;
    VO2_blockSort(s_);
  }
  std::vector<UInt32> order() const { return {s_->ptr, s_->ptr + s_->nblock}; }

  // The encoder's form: the same sort handing out the last column.
  Bytes sortToLastColumn(const Bytes &data) {
    s_->nblock = (Int32)data.size();
    std::copy(data.begin(), data.end(), s_->block);
    vo_blockSortLastColumn(s_);
    const UChar *last = vo_lastColumn(s_);
    return Bytes(last, last + s_->nblock);
  }

 private:
  vo_stream strm_;
  bool ok_ = false;
  EState *s_ = nullptr;
};

// The result in s is a valid sorted order of data, origPtr points at
// rotation 0, and the block holds data again.
testing::AssertionResult validSort(const Bytes &data, const EState *s) {
  const Int32 n = (Int32)data.size();
  if (s->nblock != n) return testing::AssertionFailure() << "nblock changed";
  if (!std::equal(data.begin(), data.end(), s->block))
    return testing::AssertionFailure() << "block bytes not restored";
  std::vector<char> seen(n, 0);
  for (Int32 i = 0; i < n; i++) {
    if (s->ptr[i] >= (UInt32)n || seen[s->ptr[i]])
      return testing::AssertionFailure() << "ptr is no permutation at index " << i;
    seen[s->ptr[i]] = 1;
  }
  const std::vector<Int32> cls = rotationClasses(data);
  for (Int32 i = 1; i < n; i++)
    if (cls[s->ptr[i - 1]] > cls[s->ptr[i]])
      return testing::AssertionFailure()
             << "rotations " << s->ptr[i - 1] << " and " << s->ptr[i] << " out of order at " << i;
  if (s->origPtr < 0 || s->origPtr >= n || s->ptr[s->origPtr] != 0)
    return testing::AssertionFailure() << "origPtr " << s->origPtr << " is not rotation 0";
  return testing::AssertionSuccess();
}

// --- block makers ---------------------------------------------------------

Bytes randomBytes(size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &c : b)
    c = alphabet == 256 ? (UChar)rng() : (UChar)('a' + (int)(rng() % (unsigned)alphabet));
  return b;
}

Bytes allEqual(size_t n, UChar c = 'q') { return Bytes(n, c); }

// A random pattern of the given period, repeated.
Bytes periodic(size_t n, size_t period, unsigned seed) {
  const Bytes pattern = randomBytes(period, seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = pattern[i % period];
  return b;
}

// Periodic with a single byte changed: long equal stretches but all
// rotations distinct.
Bytes nearlyPeriodic(size_t n, size_t period, unsigned seed) {
  Bytes b = periodic(n, period, seed);
  b[n / 3] ^= 0x5a;
  return b;
}

// Copies of a random pattern over a small alphabet with scattered edits:
// most rotations have a partner one period away that agrees for a long
// stretch, so the main sort orders them through the quadrant values, also
// across the end of the block.
Bytes copiesWithEdits(size_t n, size_t period, size_t edits, int alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes pattern(period);
  for (auto &c : pattern) c = (UChar)('a' + (int)(rng() % (unsigned)alphabet));
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = pattern[i % period];
  for (size_t e = 0; e < edits; e++) {
    const size_t at = rng() % n;
    b[at] = (UChar)('a' + (int)(rng() % (unsigned)alphabet));
  }
  return b;
}

// Random letters with one random phrase copied in at even gaps: rotations
// starting inside the copies agree for up to the rest of the phrase, so the
// comparisons end at every position of their first turns and past them, and
// at the depth limit one range holds a rotation from every copy.
Bytes phraseCopies(size_t n, size_t phraseLen, size_t copies, int alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  auto letter = [&] { return (UChar)('a' + (int)(rng() % (unsigned)alphabet)); };
  Bytes phrase(phraseLen);
  for (auto &c : phrase) c = letter();
  Bytes b(n);
  for (auto &c : b) c = letter();
  const size_t gap = n / copies;
  for (size_t k = 0; k < copies; k++)
    std::copy(phrase.begin(), phrase.end(), b.begin() + (long)(k * gap));
  return b;
}

// English-like words.
Bytes text(size_t n, unsigned seed) {
  static const char *const words[] = {"the ",    "quick ", "brown ", "fox ",   "jumps ",
                                      "over ",   "lazy ",  "dog ",   "and ",   "then ",
                                      "sleeps.", "\n",     "a ",     "block ", "sort "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char *w = words[rng() % std::size(words)];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes readCorpus(const std::string &name) {
  std::ifstream in(std::string(VO2_CORPUS_DIR) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Smallest level whose arrays hold n bytes.
int levelFor(size_t n) { return (int)std::max<size_t>(1, (n + 99999) / 100000); }

// --- sorted order against the reference -----------------------------------

struct Case {
  const char *name;
  Bytes data;
  int workFactor;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SortCases : public testing::TestWithParam<Case> {};

TEST_P(SortCases, ValidOrder) {
  const Case &c = GetParam();
  Sorter sorter(levelFor(c.data.size()), c.workFactor);
  ASSERT_TRUE(sorter.ok());
  sorter.sort(c.data);
  EXPECT_TRUE(validSort(c.data, sorter.state()));
  // The last column is the byte before every rotation of that order (equal
  // rotations have equal bytes before them, so any valid order gives it).
  const Int32 n = (Int32)c.data.size();
  Bytes last(n);
  const std::vector<UInt32> order = sorter.order();
  for (Int32 i = 0; i < n; i++) last[i] = c.data[order[i] == 0 ? n - 1 : order[i] - 1];
  const Int32 origPtr = sorter.state()->origPtr;
  EXPECT_EQ(sorter.sortToLastColumn(c.data), last);
  EXPECT_EQ(sorter.state()->origPtr, origPtr);
}

std::vector<Case> generatedCases() {
  std::vector<Case> cases = {
      {"one_byte", {'x'}, 30},
      {"two_bytes_distinct", {'b', 'a'}, 30},
      {"two_bytes_equal", {'a', 'a'}, 30},
      {"three_bytes", {'c', 'a', 'b'}, 30},
      {"binary_zero_and_ff", {0x00, 0xff, 0x00, 0xff, 0xff, 0x00}, 30},
      {"random_17", randomBytes(17, 1), 30},
      {"random_9999", randomBytes(9999, 2), 30},
      {"random_10000", randomBytes(10000, 3), 30},
      {"random_10001", randomBytes(10001, 4), 30},
      {"random_binary_9999", randomBytes(9999, 5, 2), 30},
      {"random_binary_50000", randomBytes(50000, 6, 2), 30},
      {"text_5000", text(5000, 7), 30},
      {"text_60000", text(60000, 8), 30},
      {"all_equal_1000", allEqual(1000), 30},
      {"all_equal_9999", allEqual(9999), 30},
      {"all_equal_10000", allEqual(10000), 30},
      {"all_equal_77777", allEqual(77777, 0), 30},
      {"period_2_9999", periodic(9999, 2, 9), 30},
      {"period_2_30000", periodic(30000, 2, 10), 30},
      {"period_3_20001", periodic(20001, 3, 11), 30},
      {"period_7_50000", periodic(50000, 7, 12), 30},
      {"period_1000_60000", periodic(60000, 1000, 13), 30},
      {"period_4999_9998", periodic(9998, 4999, 14), 30},
      {"period_20000_80000", periodic(80000, 20000, 15), 30},
      {"nearly_period_1_40000", nearlyPeriodic(40000, 1, 16), 30},
      {"nearly_period_5_40000", nearlyPeriodic(40000, 5, 17), 30},
      {"nearly_period_3000_90000", nearlyPeriodic(90000, 3000, 18), 30},
      {"copies_2x_edits", copiesWithEdits(20000, 10000, 100, 4, 46), 100},
      {"copies_3x_edits", copiesWithEdits(30000, 10000, 300, 4, 47), 30},
      {"copies_2x_binary", copiesWithEdits(40001, 20000, 400, 2, 48), 30},
      {"copies_5x_edits", copiesWithEdits(50000, 10000, 1000, 4, 49), 30},
      {"copies_2x_8_letters", copiesWithEdits(50000, 25000, 500, 8, 50), 30},
      // The least rotation starts at one of several equally long runs of the
      // smallest byte, or at a run that wraps round the end of the block.
      {"least_run_many_starts", nearlyPeriodic(60000, 50, 51), 30},
      {"least_run_wraps", [] { Bytes b = text(30000, 52); std::fill(b.begin(), b.begin() + 5, 0);
                               std::fill(b.end() - 5, b.end(), 0); return b; }(), 30},
      {"least_rotation_first", [] { Bytes b = text(30000, 54); b[0] = 0; return b; }(), 30},
      {"least_run_ties_then_wraps", [] { Bytes b = text(30000, 53);
                               for (size_t at : {0, 7000, 15000, 22000}) b[at] = 1;
                               b[29999] = 1; return b; }(), 30},
      // Many short runs of the smallest byte, as in binaries, across the
      // 64-byte steps of the run scan; then two longest runs that both cross
      // a step, one of them round the end of the block.
      {"least_runs_short_many", randomBytes(70001, 55, 3), 30},
      {"least_runs_cross_steps", [] { Bytes b = randomBytes(50000, 56, 200);
                               for (Bytes::value_type &x : b) x = static_cast<Bytes::value_type>(x + 1);
                               std::fill(b.begin() + 20030, b.begin() + 20130, 0);
                               std::fill(b.begin(), b.begin() + 37, 0);
                               std::fill(b.end() - 63, b.end(), 0); return b; }(), 30},
      // Work factors 1 to 3 leave no budget: any comparison past twelve
      // bytes hands the block to the fallback sort.
      {"text_wf1", text(40000, 19), 1},
      {"text_wf2", text(40000, 20), 2},
      {"text_wf3", text(40000, 21), 3},
      {"period_9_wf1", periodic(30000, 9, 22), 1},
      {"nearly_period_wf2", nearlyPeriodic(30000, 700, 23), 2},
      {"random_wf1", randomBytes(30000, 24), 1},
      {"text_wf250", text(40000, 25), 250},
      // Three byte values of about 100000 rotations each: the big buckets
      // finished first record scaled quadrant values (shift 1), and the long
      // agreements between the copies make the later buckets compare them.
      {"three_letters_300000", copiesWithEdits(300000, 100000, 3000, 3, 26), 30},
      // Full arrays at the smallest and largest level.
      {"random_100000", randomBytes(100000, 27), 30},
      {"all_equal_100000", allEqual(100000), 30},
      {"text_900000", text(900000, 28), 30},
      {"all_equal_900000", allEqual(900000, 0xff), 30},
      {"period_3_900000", periodic(900000, 3, 29), 30},
  };
  return cases;
}

std::string caseName(const testing::TestParamInfo<Case> &info) {
  std::string n = info.param.name;
  for (auto &ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Generated, SortCases, testing::ValuesIn(generatedCases()), caseName);

std::vector<Case> corpusCases() {
  static const char *const files[] = {"x",
                                      "xyzzy",
                                      "10x10y",
                                      "64x",
                                      "ukkonooa",
                                      "monkey",
                                      "random_org_10k.bin",
                                      "backward65536",
                                      "alice29.txt",
                                      "kppkn.gtb",
                                      "fireworks.jpeg",
                                      "geo.protodata",
                                      "html",
                                      "html_x_4",
                                      "quickfox_repeated",
                                      "zeros",
                                      "zerosukkanooa",
                                      "paper-100k.pdf",
                                      "plrabn12.txt"};
  std::vector<Case> cases;
  for (const char *f : files) {
    Bytes data = readCorpus(f);
    if (!data.empty()) cases.push_back({f, std::move(data), 30});
  }
  // A piece cut from the middle of a large file.
  Bytes urls = readCorpus("urls.10K");
  if (urls.size() > 400000)
    cases.push_back({"urls_piece", Bytes(urls.begin() + 100000, urls.begin() + 350000), 30});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, SortCases, testing::ValuesIn(corpusCases()), caseName);

// One engine sorts several blocks one after the other; nothing left over
// from an earlier block (ftab flags, quadrant, sentinel bits) may leak.
TEST(BlockSort, ReusedRecord) {
  Sorter sorter(2, 30);
  ASSERT_TRUE(sorter.ok());
  const Bytes blocks[] = {text(150000, 30),           allEqual(20000),
                          randomBytes(5000, 31),      periodic(199000, 11, 32),
                          randomBytes(123456, 33, 4), {'z'}};
  for (const Bytes &b : blocks) {
    sorter.sort(b);
    EXPECT_TRUE(validSort(b, sorter.state())) << "block of " << b.size() << " bytes";
  }
}

// --- exact order of equal rotations ----------------------------------------

// The order of equal rotations is fixed: the fallback sort leaves them as
// bucketed (descending positions), the main sort as placed (ascending), so
// the 10000-byte threshold decides which rotation 0 is reported at.
TEST(BlockSort, EqualRotationsKeepTheAlgorithmsOrder) {
  struct {
    size_t n;
    int workFactor;
    bool ascending;
  } const cases[] = {{1, 30, true},    {2, 30, false},     {4, 30, false},
                     {11, 30, false},  {9999, 30, false},  {10000, 30, true},
                     {10000, 1, true}, {25000, 250, true}, {100000, 30, true}};
  for (const auto &c : cases) {
    Sorter sorter(levelFor(c.n), c.workFactor);
    ASSERT_TRUE(sorter.ok());
    sorter.sort(allEqual(c.n));
    const std::vector<UInt32> got = sorter.order();
    std::vector<UInt32> want(c.n);
    for (size_t i = 0; i < c.n; i++) want[i] = (UInt32)(c.ascending ? i : c.n - 1 - i);
    EXPECT_EQ(got, want) << c.n << " equal bytes";
    EXPECT_EQ(sorter.state()->origPtr, c.ascending ? 0 : (Int32)c.n - 1) << c.n << " equal bytes";
  }
}

TEST(BlockSort, SmallExactResults) {
  struct {
    const char *block;
    std::vector<UInt32> ptr;
    Int32 origPtr;
  } const cases[] = {
      {"x", {0}, 0},
      {"ba", {1, 0}, 1},
      {"banana", {5, 3, 1, 0, 4, 2}, 3},
      {"abab", {2, 0, 3, 1}, 1},  // equal rotations 0 and 2 stand as bucketed
  };
  for (const auto &c : cases) {
    Sorter sorter(1, 30);
    ASSERT_TRUE(sorter.ok());
    const Bytes b(c.block, c.block + std::strlen(c.block));
    sorter.sort(b);
    EXPECT_EQ(sorter.order(), c.ptr) << c.block;
    EXPECT_EQ(sorter.state()->origPtr, c.origPtr) << c.block;
  }
}

const char kFallbackLine[] = "    too repetitive; using fallback sorting algorithm\n";

// --- pinned results ----------------------------------------------------------

// origPtr goes into the compressed stream and the work count into the
// progress text, and both depend on every detail of the two sorts (the order
// in which equal rotations end up, where the budget is charged and checked).
// These values pin them, so that a change to either sort that alters the
// compressed output of repetitive blocks shows up here.
TEST(BlockSort, PinnedOrigPtrAndWork) {
  struct {
    const char *name;
    Bytes data;
    int workFactor;
    const char *workLine;  // the driver's line at verbosity 3
    bool fellBack;
    Int32 origPtr;
  } const cases[] = {
      // whole periods: every rotation has equal partners
      {"period_3_fallback", periodic(5001, 3, 60), 30, "", false, 5000},
      {"period_12_fallback", periodic(9000, 12, 61), 30, "", false, 5249},
      {"period_7_exhausted", periodic(59997, 7, 62), 30,
       "      540072 work, 59997 block, ratio  9.00\n", true, 17141},
      {"period_2_exhausted", periodic(30000, 2, 63), 30,
       "      270144 work, 30000 block, ratio  9.00\n", true, 14999},
      // small alphabets: rotations of different classes share buckets, so
      // the quicksort's pivots decide where equal rotations end up
      {"binary_period_12", copiesWithEdits(9000, 12, 0, 2, 68), 30, "", false, 6999},
      {"ternary_period_30", copiesWithEdits(6000, 30, 0, 3, 69), 30, "", false, 3599},
      {"binary_period_1000", copiesWithEdits(8000, 1000, 0, 2, 71), 30, "", false, 7514},
      {"quaternary_period_256", copiesWithEdits(9984, 256, 0, 4, 72), 30, "", false, 2490},
      {"binary_period_10_exhausted", copiesWithEdits(59990, 10, 0, 2, 70), 30,
       "      540000 work, 59990 block, ratio  9.00\n", true, 3599},
      {"two_copies_main", periodic(20000, 10000, 64), 30,
       "      65918 work, 20000 block, ratio  3.30\n", false, 15396},
      // distinct rotations
      {"text_wf1", text(40000, 40), 1, "      1 work, 40000 block, ratio  0.00\n", true, 10298},
      {"text_wf30", text(100000, 65), 30, "      8 work, 100000 block, ratio  0.00\n", false,
       53767},
      {"copies_2x_edits", copiesWithEdits(20000, 10000, 100, 4, 66), 100,
       "      27852 work, 20000 block, ratio  1.39\n", false, 1327},
      {"three_letters", copiesWithEdits(300000, 100000, 3000, 3, 67), 30,
       "      491924 work, 300000 block, ratio  1.64\n", false, 255338},
      // long shared stretches at every length: the Shell sort's ranges at the
      // depth limit hold 200, 256, 257 and 300 rotations (around the size up
      // to which their leading bytes are kept in a local array)
      {"phrase_40x200", phraseCopies(60000, 40, 200, 26, 81), 30,
       "      603 work, 60000 block, ratio  0.01\n", false, 46167},
      {"phrase_48x256", phraseCopies(80000, 48, 256, 26, 83), 30,
       "      994 work, 80000 block, ratio  0.01\n", false, 31707},
      {"phrase_48x257", phraseCopies(80000, 48, 257, 26, 83), 30,
       "      879 work, 80000 block, ratio  0.01\n", false, 31733},
      {"phrase_64x300", phraseCopies(90000, 64, 300, 26, 82), 30,
       "      10732 work, 90000 block, ratio  0.12\n", false, 33221},
      {"phrase_200x150_binary", phraseCopies(60000, 200, 150, 2, 84), 100,
       "      654356 work, 60000 block, ratio 10.91\n", false, 24080},
      {"phrase_24x2000_wf2", phraseCopies(100000, 24, 2000, 4, 85), 2,
       "      1 work, 100000 block, ratio  0.00\n", true, 51468},
  };
  for (const auto &c : cases) {
    Sorter sorter(levelFor(c.data.size()), c.workFactor, 3);
    ASSERT_TRUE(sorter.ok());
    testing::internal::CaptureStderr();
    sorter.sort(c.data);
    const std::string progress = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(validSort(c.data, sorter.state())) << c.name;
    EXPECT_EQ(progress, std::string(c.workLine) + (c.fellBack ? kFallbackLine : "")) << c.name;
    EXPECT_EQ(sorter.state()->origPtr, c.origPtr) << c.name;
  }
}

// --- the driver's decision and its progress texts --------------------------

struct Outcome {
  std::string err;
  std::vector<UInt32> ptr;
  Int32 origPtr;
};

Outcome sortVerbose(const Bytes &data, int workFactor, int verbosity) {
  Sorter sorter(levelFor(data.size()), workFactor, verbosity);
  EXPECT_TRUE(sorter.ok());
  testing::internal::CaptureStderr();
  sorter.sort(data);
  Outcome r{testing::internal::GetCapturedStderr(), sorter.order(), sorter.state()->origPtr};
  EXPECT_TRUE(validSort(data, sorter.state()));
  return r;
}

TEST(BlockSortDriver, SmallBlocksGoStraightToTheFallback) {
  EXPECT_EQ(sortVerbose(allEqual(9999), 30, 3).err, "");
  EXPECT_EQ(sortVerbose(allEqual(10000), 30, 3).err, "      0 work, 10000 block, ratio  0.00\n");
}

TEST(BlockSortDriver, ZeroBudgetFallsBackOnFirstLongComparison) {
  for (int wf = 1; wf <= 3; wf++) {
    const Outcome r = sortVerbose(text(40000, 40), wf, 3);
    unsigned work = 0, nblock = 0;
    float ratio = 0;
    ASSERT_EQ(
        std::sscanf(r.err.c_str(), "      %u work, %u block, ratio %f\n", &work, &nblock, &ratio),
        3)
        << r.err;
    EXPECT_GE(work, 1u) << "work factor " << wf;
    EXPECT_EQ(nblock, 40000u);
    EXPECT_NE(r.err.find(kFallbackLine), std::string::npos) << "work factor " << wf;
  }
  // Random bytes never need more than twelve bytes to tell rotations apart:
  // no work is charged and the main sort's result stands.
  const Outcome r = sortVerbose(randomBytes(40000, 41), 1, 3);
  EXPECT_EQ(r.err, "      0 work, 40000 block, ratio  0.00\n");
}

TEST(BlockSortDriver, DefaultBudgetKeepsTheMainSortOnText) {
  const Outcome r = sortVerbose(text(100000, 42), 30, 2);
  EXPECT_EQ(r.err, "");
}

TEST(BlockSortDriver, RepetitiveBlockExhaustsDefaultBudget) {
  const Outcome r = sortVerbose(periodic(60000, 7, 43), 30, 2);
  EXPECT_EQ(r.err, kFallbackLine);
}

TEST(BlockSortDriver, WorkFactorAbove100ActsLike100) {
  // Repetitive enough to spend even the largest budget, so the work line
  // shows the budget that was granted.
  const Bytes b = periodic(60000, 7, 44);
  const Outcome at100 = sortVerbose(b, 100, 3);
  for (int wf : {101, 180, 250}) {
    const Outcome r = sortVerbose(b, wf, 3);
    EXPECT_EQ(r.err, at100.err) << "work factor " << wf;
    EXPECT_EQ(r.ptr, at100.ptr) << "work factor " << wf;
    EXPECT_EQ(r.origPtr, at100.origPtr) << "work factor " << wf;
  }
  EXPECT_NE(sortVerbose(b, 99, 3).err, at100.err);
}

TEST(BlockSortDriver, FallbackProgressAtVerbosity4) {
  EXPECT_EQ(sortVerbose(allEqual(4), 30, 4).err,
            "        bucket sorting ...\n"
            "        depth      1 has      4 unresolved strings\n"
            "        depth      2 has      4 unresolved strings\n"
            "        depth      4 has      4 unresolved strings\n"
            "        reconstructing block ...\n");
  // Distinct rotations stop the doubling as soon as nothing is unresolved.
  EXPECT_EQ(sortVerbose({'c', 'a', 'b'}, 30, 4).err,
            "        bucket sorting ...\n"
            "        depth      1 has      0 unresolved strings\n"
            "        reconstructing block ...\n");
}

TEST(BlockSortDriver, MainSortProgressAtVerbosity4) {
  const Outcome r = sortVerbose(text(30000, 45), 30, 4);
  EXPECT_EQ(r.err.rfind("        main sort initialise ...\n        bucket sorting ...\n", 0), 0u)
      << r.err.substr(0, 200);
  EXPECT_NE(r.err.find("        qsort [0x"), std::string::npos);
  const size_t last = r.err.rfind("        ", r.err.rfind("pointers"));
  int nblock = 0, sorted = 0, scanned = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str() + last, "        %d pointers, %d sorted, %d scanned\n",
                        &nblock, &sorted, &scanned),
            3);
  EXPECT_EQ(nblock, 30000);
  EXPECT_GT(sorted, 0);
  EXPECT_EQ(sorted + scanned, nblock);
}

}  // namespace
