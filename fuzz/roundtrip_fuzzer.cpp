// Round trip: the data are compressed through the streaming engine with an
// input-chosen level, work factor, buffer cuts and flush points, then
// decompressed and compared.  Compression must be deterministic and must not
// depend on how the buffers are cut: a second compression with the whole
// input and output at once (flushing at the same offsets) gives the same
// bytes, and without flushes so does the one-shot call, within its stated
// room.
//
// Parameter bytes: 0 level; 1 work factor; 2, 3 input and output cuts of the
// compression; 4 flush spacing (0: none); 5 expansion of the data by
// repetition (0xF0 and above: 8 KiB to 128 KiB, to fill level-1 blocks and
// stress the sort; kept rare and small, repetitive blocks sort slowly); 6 small layout (bit 0) and input cuts of the decompression
// (the rest); 7 bit 0: the input before each flush or finish is handed in
// with that action instead of with VO_RUN.
#include "fuzz_common.h"

#include <vector>

namespace {

using namespace vo2fuzz;

struct Settings {
  int level;
  int workFactor;
  size_t flushSpacing;  // 0: no flushes
  bool inputWithAction;
};

// Hands out fresh output room and keeps what the previous call produced.
class Sink {
 public:
  explicit Sink(Schedule sched) : sched_(sched) {}

  void lend(vo_stream &s) {
    const size_t n = sched_.next();
    lent_ = n > kMaxRoom ? kMaxRoom : n;
    // One spare byte behind the room, to see writes past avail_out.
    if (room_.size() < lent_ + 1) room_.resize(lent_ + 1);
    room_[lent_] = 0xA5;
    s.next_out = (char *)room_.data();
    s.avail_out = (unsigned)lent_;
  }
  size_t take(vo_stream &s) {
    FUZZ_CHECK(s.avail_out <= lent_ && room_[lent_] == 0xA5);
    const size_t n = lent_ - s.avail_out;
    FUZZ_CHECK(s.next_out == (char *)room_.data() + n);
    out.insert(out.end(), room_.begin(), room_.begin() + n);
    return n;
  }

  std::vector<uint8_t> out;

 private:
  static constexpr size_t kMaxRoom = 1u << 16;
  Schedule sched_;
  size_t lent_ = 0;
  std::vector<uint8_t> room_;
};

// Repeats a flush or finish until it reports completion; the input left in
// the stream is not touched meanwhile.
void complete(vo_stream &s, Sink &sink, int action) {
  const int pending = action == VO_FLUSH ? VO_FLUSH_OK : VO_FINISH_OK;
  const int done = action == VO_FLUSH ? VO_RUN_OK : VO_STREAM_END;
  for (int calls = 0;; calls++) {
    FUZZ_CHECK(calls < (1 << 24));
    sink.lend(s);
    const int ret = VO2_voCompress(&s, action);
    sink.take(s);
    if (ret == done) break;
    FUZZ_CHECK(ret == pending);
  }
  FUZZ_CHECK(s.avail_in == 0);
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &data, const Settings &set, Schedule in,
                              Schedule outSched) {
  vo_stream s;
  std::memset(&s, 0, sizeof s);
  FUZZ_CHECK(VO2_voCompressInit(&s, set.level, 0, set.workFactor) == VO_OK);
  Sink sink(outSched);
  size_t pos = 0;

  // Hands in the data up to end, taken with VO_RUN except, when asked, the
  // last piece, which stays offered for the flush or finish that follows.
  auto feed = [&](size_t end) {
    s.avail_in = 0;
    while (pos < end) {
      size_t n = in.next();
      if (n > end - pos) n = end - pos;
      s.next_in = (char *)data.data() + pos;
      s.avail_in = (unsigned)n;
      pos += n;
      if (pos == end && set.inputWithAction) return;
      while (s.avail_in > 0) {
        sink.lend(s);
        const unsigned before = s.avail_in;
        FUZZ_CHECK(VO2_voCompress(&s, VO_RUN) == VO_RUN_OK);
        FUZZ_CHECK(sink.take(s) > 0 || s.avail_in < before);
      }
    }
  };

  if (set.flushSpacing != 0) {
    for (size_t end = set.flushSpacing; end <= data.size(); end += set.flushSpacing) {
      feed(end);
      complete(s, sink, VO_FLUSH);
    }
  }
  feed(data.size());
  complete(s, sink, VO_FINISH);
  FUZZ_CHECK(totalIn(s) == data.size());
  FUZZ_CHECK(totalOut(s) == sink.out.size());
  FUZZ_CHECK(VO2_voCompress(&s, VO_FINISH) == VO_SEQUENCE_ERROR);
  FUZZ_CHECK(VO2_voCompressEnd(&s) == VO_OK);
  return sink.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 8);
  Settings set;
  set.level = 1 + p.byte(0) % 9;
  set.workFactor = p.byte(1) % 251;
  set.inputWithAction = (p.byte(7) & 1) != 0;

  std::vector<uint8_t> plain(p.rest(), p.rest() + p.restSize());
  if (p.byte(5) >= 0xF0 && p.restSize() != 0) {
    const size_t target = ((p.byte(5) & 0x0Fu) + 1) * 8192;
    while (plain.size() < target)
      plain.insert(plain.end(), p.rest(), p.rest() + std::min(p.restSize(), target - plain.size()));
  }
  set.flushSpacing = 0;
  if (p.byte(4) != 0) {
    set.flushSpacing = (size_t)p.byte(4) * p.byte(4);
    if (set.flushSpacing < plain.size() / 64) set.flushSpacing = plain.size() / 64 + 1;
  }

  const std::vector<uint8_t> packed = compress(plain, set, Schedule(p.byte(2)), Schedule(p.byte(3)));
  const std::vector<uint8_t> again = compress(plain, set, Schedule(0), Schedule(0));
  FUZZ_CHECK(packed == again);

  if (set.flushSpacing == 0) {
    // The one-shot call promises to fit within this room.
    const unsigned bound = (unsigned)(plain.size() + plain.size() / 100 + 600);
    std::vector<char> dest(bound);
    unsigned destLen = bound;
    char none = 0;
    FUZZ_CHECK(VO2_voBuffToBuffCompress(dest.data(), &destLen,
                                        plain.empty() ? &none : (char *)plain.data(),
                                        (unsigned)plain.size(), set.level, 0,
                                        set.workFactor) == VO_OK);
    FUZZ_CHECK(destLen == packed.size());
    FUZZ_CHECK(std::memcmp(dest.data(), packed.data(), destLen) == 0);
  }

  const Decoded back = decodeStream(packed.data(), packed.size(), p.byte(6) & 1, 0,
                                    Schedule((uint8_t)(p.byte(6) >> 1)), Schedule(p.byte(3)),
                                    plain.size() + 1);
  FUZZ_CHECK(back.status == VO_STREAM_END);
  FUZZ_CHECK(back.consumed == packed.size());
  FUZZ_CHECK(back.out == plain);
  return 0;
}
