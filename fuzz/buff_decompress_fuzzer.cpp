// One-shot decompression of arbitrary bytes into a destination of
// input-chosen size (at most 1 MiB), held in an allocation of exactly that
// size so that any write past it faults.  The outcome is checked against a
// streaming decompression of the same bytes with the small layout (which
// counts every byte it writes, also those before a failure):
//   the stream ends within the room      -> VO_OK, the same bytes, destLen set;
//   more output than the room            -> VO_OUTBUFF_FULL, also when a
//                                           failure would follow;
//   the input ends inside the stream     -> VO_UNEXPECTED_EOF;
//   a failure                            -> the same failure;
// where output that exactly fills the room may also give VO_OUTBUFF_FULL.
// On every outcome other than VO_OK destLen is left unchanged.
//
// Parameter bytes: 0 bit 0 the layout, bits 1-2 how bytes 1-2 (a 16-bit
// number) give the room: as is, times 16, its low byte, or the 1 MiB cap.
#include "fuzz_common.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vo2fuzz;
  if (size > (1u << 20)) return 0;
  const Params p(data, size, 3);
  const int small = p.byte(0) & 1;
  const unsigned number = (unsigned)p.byte(1) << 8 | p.byte(2);
  unsigned room = 0;
  switch ((p.byte(0) >> 1) & 3) {
    case 0: room = number; break;
    case 1: room = number * 16; break;
    case 2: room = number & 0xFF; break;
    default: room = 1u << 20; break;
  }

  const Decoded ref = decodeStream(p.rest(), p.restSize(), 1, 0, Schedule(0), Schedule(0), room);

  std::unique_ptr<char[]> dest(new char[room == 0 ? 1 : room]);
  unsigned destLen = room;
  const int ret = VO2_voBuffToBuffDecompress(dest.get(), &destLen, (char *)p.rest(),
                                             (unsigned)p.restSize(), small, 0);
  if (ret == VO_OK) {
    FUZZ_CHECK(ref.status == VO_STREAM_END);
    FUZZ_CHECK(destLen == ref.out.size());
    FUZZ_CHECK(destLen == 0 || std::memcmp(dest.get(), ref.out.data(), destLen) == 0);
    return 0;
  }
  FUZZ_CHECK(destLen == room);
  const bool full = ref.out.size() == room;
  if (ref.out.size() > room) {
    FUZZ_CHECK(ret == VO_OUTBUFF_FULL);
    return 0;
  }
  switch (ref.status) {
    case VO_STREAM_END:
      FUZZ_CHECK(false);
      break;
    case kCapped:
      FUZZ_CHECK(ret == VO_OUTBUFF_FULL);
      break;
    case kRanOut:
      FUZZ_CHECK(ret == VO_UNEXPECTED_EOF || (full && ret == VO_OUTBUFF_FULL));
      break;
    default:
      FUZZ_CHECK(ret == ref.status || (full && ret == VO_OUTBUFF_FULL));
      break;
  }
  return 0;
}
