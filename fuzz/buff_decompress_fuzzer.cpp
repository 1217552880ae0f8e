// One-shot decompression of arbitrary bytes into a destination of
// input-chosen size (at most 1 MiB), held in an allocation of exactly that
// size so that any write past it faults.  The outcome is checked against a
// streaming decompression of the same bytes with the small layout (which
// counts every byte it writes, also those before a failure), let run up to
// 1 MiB beyond the room:
//   the stream ends within the room        -> VO_OK, the same bytes, destLen;
//   the stream ends beyond the room        -> VO_OUTBUFF_FULL;
//   the input ends inside the stream       -> VO_UNEXPECTED_EOF;
//   a failure within the room              -> the same failure;
//   otherwise, output that fills the room  -> VO_OUTBUFF_FULL, or
//     VO_UNEXPECTED_EOF when the call took all the input before the room was
//     full (no trailer can follow then, so a larger room would not help);
// where output that exactly fills the room may also give what a larger room
// would.  On every outcome other than VO_OK destLen is left unchanged.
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

  const Decoded ref =
      decodeStream(p.rest(), p.restSize(), 1, 0, Schedule(0), Schedule(0), room + (1u << 20));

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
  const bool fills = ref.out.size() >= room;
  const bool filledUp = ret == VO_OUTBUFF_FULL || ret == VO_UNEXPECTED_EOF;
  switch (ref.status) {
    case VO_STREAM_END:
      FUZZ_CHECK(ref.out.size() > room && ret == VO_OUTBUFF_FULL);
      break;
    case kCapped:
      FUZZ_CHECK(filledUp);
      break;
    case kRanOut:
      FUZZ_CHECK(ret == VO_UNEXPECTED_EOF || (fills && filledUp));
      break;
    default:
      FUZZ_CHECK(ret == ref.status || (fills && filledUp));
      break;
  }
  return 0;
}
