/*
 * vo2.hpp - header-only C++17 layer over the C interface of libvo2.
 *
 * Everything here is built on the public calls of volib.h and nothing else, so
 * it works the same against the shared and the static library.  It offers:
 *
 *   vo2::error                       exception carrying a status code and its name
 *   vo2::compress / vo2::decompress  whole buffers in, whole buffers out
 *   vo2::compressor / decompressor   move-only owners of one engine, driven
 *                                    step by step through caller buffers
 *   vo2::ostream / vo2::istream      standard streams that compress into, or
 *                                    decompress from, another stream buffer
 *
 * Design notes.
 *
 * - An engine keeps a back pointer to its vo_stream and refuses a record that
 *   has moved, so each owner holds the record on the heap; moving an owner
 *   moves only the pointer.  The record's deleter runs the engine's end call.
 *
 * - The C interface counts buffer sizes in unsigned int.  Every step offers at
 *   most UINT_MAX bytes of input and of output room and reports what it used
 *   as std::size_t, so spans of any size work.  A flush or finish asked for
 *   with more than UINT_MAX bytes of input takes the surplus in ordinary
 *   steps first, because the engine fixes the input count of a flush or
 *   finish when it begins.
 *
 * - Failure codes become vo2::error; progress codes never do.  The engine
 *   also answers a compression step that can make no progress (nothing to
 *   take, or no output room) with a failure code; the compressor recognises
 *   those answers from its own record of the engine's mode and reports them
 *   as a step that used nothing, so a caller's loop needs no special case.
 *
 * - The whole-buffer calls write into a std::string or vector, which can only
 *   be written where it is already sized, and sizing zero-fills.  So they
 *   reserve capacity ahead and advance the size through it in pieces, each
 *   filled by the engine right after its zero-fill, while it is in cache.  A
 *   piece is as large as the result so far, from 4 to 64 KiB, so a small
 *   result does not zero-fill far past its end either.  Capacity not yet
 *   reached is never touched, so for a large result the system gives it no
 *   memory until it is used, and the engine writes where the bytes stay, as
 *   into a caller's buffer under the C calls.  Growing the capacity copies
 *   what is there, so decompression, whose result size is unknown, grows it
 *   to what the whole input would give at the ratio of the blocks decoded
 *   so far.
 *
 * - Decompression of a buffer or a std::istream decodes every compressed
 *   stream stored back to back.  Anything after the last stream that is not
 *   a complete stream is an error: bytes that do not start a stream give
 *   DATA_ERROR_MAGIC, the start of a stream cut short gives UNEXPECTED_EOF.
 *   An empty input is not a compressed stream either (UNEXPECTED_EOF).
 *   Callers that keep other data after a stream drive vo2::decompressor,
 *   which reports exactly how much input each stream used.
 *
 * - vo2::ostream compresses into whole blocks: std::flush and std::endl pass
 *   on what the engine has produced so far but do not end the block (that
 *   would cost compression on every line).  Even an ended block is not
 *   decodable on its own until the stream goes on or finishes, because the
 *   format packs blocks without byte alignment and the last bits of a block
 *   wait for the next field, so the stream offers no block flush.  Closing or
 *   destroying the stream finishes it; close() reports failures, the
 *   destructor cannot.
 *
 * - The stream classes report failures the standard way: the operation sets
 *   badbit, and when the caller enabled exceptions for badbit the vo2::error
 *   that caused it propagates.  last_error() tells the code either way.
 */
#ifndef VO2_VO2_HPP
#define VO2_VO2_HPP

#if __cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#error "vo2.hpp needs C++17 or later (for example -std=c++17); C programs use volib.h"
#else

#include "volib.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vo2 {

/* ---------------------------------------------------------------------------
 * Status codes and errors
 * ------------------------------------------------------------------------- */

/* The library's error-name table, indexed by the negated status code. */
inline constexpr std::array<const char *, 16> error_names = {
    "OK",         "SEQUENCE_ERROR",   "PARAM_ERROR", "MEM_ERROR",
    "DATA_ERROR", "DATA_ERROR_MAGIC", "IO_ERROR",    "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR",   "???",         "???",
    "???",        "???",              "???",         "???"};

/* Name of a status code as VO2_voerror gives it: progress codes count as
 * "OK", codes outside the table are "???". */
constexpr const char *error_name(int code) noexcept {
  if (code >= 0) return error_names[0];
  if (code < -static_cast<int>(error_names.size() - 1)) return "???";
  return error_names[static_cast<std::size_t>(-code)];
}

/* A failure reported by the library, or by this layer in the library's terms
 * (for example IO_ERROR when a target stream buffer refuses bytes). */
class error : public std::runtime_error {
 public:
  explicit error(int code, std::string_view context = {})
      : std::runtime_error(message(code, context)), code_(code) {}

  int code() const noexcept { return code_; }
  const char *name() const noexcept { return error_name(code_); }

 private:
  static std::string message(int code, std::string_view context) {
    std::string m = "vo2: ";
    if (!context.empty()) {
      m.append(context.data(), context.size());
      m += ": ";
    }
    m += error_name(code);
    return m;
  }

  int code_;
};

/* Throws vo2::error for a failure code; returns progress codes unchanged. */
inline int check(int status, std::string_view context = {}) {
  if (status < 0) throw error(status, context);
  return status;
}

/* The library's version text, "1.0.6, 6-Sept-2010". */
inline const char *version() noexcept { return VO2_volibVersion(); }

/* ---------------------------------------------------------------------------
 * Byte spans
 * ------------------------------------------------------------------------- */

namespace detail {

template <class C, class = void>
struct byte_range : std::false_type {};

/* A contiguous container of one-byte elements: a member data() giving a
 * pointer and a member size(). */
template <class C>
struct byte_range<C, std::void_t<decltype(std::declval<C &>().data()),
                                 decltype(std::declval<C &>().size())>>
    : std::bool_constant<std::is_pointer_v<decltype(std::declval<C &>().data())> &&
                         sizeof(*std::declval<C &>().data()) == 1> {};

template <class C>
constexpr bool writable_range_v =
    byte_range<C>::value &&
    !std::is_const_v<std::remove_pointer_t<decltype(std::declval<C &>().data())>>;

constexpr unsigned int clamp_uint(std::size_t n) noexcept {
  return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n);
}

constexpr std::uint64_t total(unsigned int lo, unsigned int hi) noexcept {
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

/* Capacity for a whole-buffer result that is full: twice as much (at least
 * 4096), never past limit. */
constexpr std::size_t doubled(std::size_t now, std::size_t limit) noexcept {
  return now < limit / 2 ? std::min(std::max<std::size_t>(2 * now, 4096), limit) : limit;
}

/* Capacity for a decompressed result that is full, never past limit.  The
 * engine takes a block's whole input before it gives the block's output, so
 * the ratio that tells is the one at the last block boundary: out_done plain
 * bytes from in_done input bytes (zero before the first boundary).  The want
 * is the whole input at that ratio, an eighth more for safety, kept between
 * two and sixty-four times the present capacity.  Before any boundary it is
 * four and a half times as much below 1 MiB (a small input is mostly one
 * block, and not a power of two times, which sizes of data often just
 * exceed), twice as much above. */
inline std::size_t projected(std::size_t now, std::size_t out_done, std::size_t in_done,
                             std::size_t total, std::size_t limit) noexcept {
  if (now > limit / 8) return doubled(now, limit);
  const std::size_t least = std::max<std::size_t>(now < (1u << 20) ? now * 9 / 2 : 2 * now, 4096);
  std::size_t want = least;
  if (in_done > 0 && out_done > 0) {
    const std::size_t most = now <= limit / 64 ? std::max<std::size_t>(64 * now, least) : limit;
    const double guess = static_cast<double>(out_done) / static_cast<double>(in_done) *
                         static_cast<double>(total) * 1.125;
    if (guess > static_cast<double>(2 * now))
      want = guess >= static_cast<double>(most) ? most : static_cast<std::size_t>(guess);
    else
      want = std::max<std::size_t>(2 * now, 4096);
  }
  return std::min(want, limit);
}

}  // namespace detail

/* Read-only bytes: a pointer and a length, made from a string, a string view,
 * a C string or any contiguous container of one-byte elements. */
class input_span {
 public:
  constexpr input_span() noexcept = default;
  input_span(const void *data, std::size_t size) noexcept
      : data_(static_cast<const char *>(data)), size_(size) {}
  input_span(const char *text) noexcept
      : input_span(text, text != nullptr ? std::char_traits<char>::length(text) : 0) {}
  template <class C, std::enable_if_t<detail::byte_range<const C>::value, int> = 0>
  input_span(const C &c) noexcept : input_span(c.data(), c.size()) {}

  const char *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  input_span subspan(std::size_t offset) const noexcept {
    return offset >= size_ ? input_span(data_ + size_, 0)
                           : input_span(data_ + offset, size_ - offset);
  }

 private:
  const char *data_ = nullptr;
  std::size_t size_ = 0;
};

/* Writable room: a pointer and a length, made from any non-const contiguous
 * container of one-byte elements. */
class output_span {
 public:
  constexpr output_span() noexcept = default;
  output_span(void *data, std::size_t size) noexcept
      : data_(static_cast<char *>(data)), size_(size) {}
  template <class C, std::enable_if_t<detail::writable_range_v<C>, int> = 0>
  output_span(C &c) noexcept : output_span(c.data(), c.size()) {}

  char *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  output_span subspan(std::size_t offset) const noexcept {
    return offset >= size_ ? output_span(data_ + size_, 0)
                           : output_span(data_ + offset, size_ - offset);
  }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
};

/* What one step used: input bytes taken, output bytes written, and the
 * engine's progress code (VO_RUN_OK ... VO_STREAM_END for compression, VO_OK
 * or VO_STREAM_END for decompression). */
struct step_result {
  std::size_t consumed;
  std::size_t produced;
  int status;
};

/* ---------------------------------------------------------------------------
 * Engines
 * ------------------------------------------------------------------------- */

namespace detail {

struct compress_end {
  void operator()(vo_stream *s) const noexcept {
    if (s->state != nullptr) VO2_voCompressEnd(s);
    delete s;
  }
};

struct decompress_end {
  void operator()(vo_stream *s) const noexcept {
    if (s->state != nullptr) VO2_voDecompressEnd(s);
    delete s;
  }
};

/* The engine record of one whole-buffer call, ended on the way out.  It
 * never moves, so it stays on the stack; the engine owners keep theirs on the
 * heap only so that they can move. */
class local_stream {
 public:
  explicit local_stream(int (*end)(vo_stream *)) noexcept : end_(end) {}
  local_stream(const local_stream &) = delete;
  local_stream &operator=(const local_stream &) = delete;
  ~local_stream() { close(); }

  vo_stream &get() noexcept { return s_; }

  /* Ends the engine, if any, and leaves a blank record. */
  void close() noexcept {
    if (s_.state != nullptr) end_(&s_);
    s_ = vo_stream{};
  }

 private:
  vo_stream s_{};
  int (*end_)(vo_stream *);
};

}  // namespace detail

enum class action : int { run = VO_RUN, flush = VO_FLUSH, finish = VO_FINISH };

namespace detail {

/* A compression engine's steps on its record, and the engine's mode as they
 * leave it, by which steps that could make no progress are recognised (see
 * compressor). */
class compress_steps {
 public:
  step_result step(vo_stream &s, input_span in, output_span out, action a) {
    // The engine fixes the input count when a flush or finish begins; take a
    // surplus beyond its counter's range in ordinary steps first.
    const bool surplus = mode_ == mode::running && a != action::run && in.size() > UINT_MAX;
    const action asked = surplus ? action::run : a;

    s.next_in = const_cast<char *>(in.data());
    s.avail_in = clamp_uint(in.size());
    s.next_out = out.data();
    s.avail_out = clamp_uint(out.size());
    const unsigned int in0 = s.avail_in, out0 = s.avail_out;
    int rc = VO2_voCompress(&s, static_cast<int>(asked));
    const step_result r{in0 - s.avail_in, out0 - s.avail_out, rc};

    if (rc < 0) {
      if (!stalled(rc, asked, in.size())) throw error(rc, "compressor");
      // No progress was possible; a finish has nevertheless begun.
      if (asked == action::finish) enter(mode::finishing, in.size());
      return {0, 0, under_way(a)};
    }
    switch (rc) {
      case VO_FLUSH_OK: enter(mode::flushing, in.size() - r.consumed); break;
      case VO_FINISH_OK: enter(mode::finishing, in.size() - r.consumed); break;
      case VO_STREAM_END: mode_ = mode::ended; break;
      default: mode_ = mode::running; break;
    }
    if (surplus) rc = under_way(a);
    return {r.consumed, r.produced, rc};
  }

 private:
  enum class mode { running, flushing, finishing, ended };

  static int under_way(action a) {
    return a == action::run ? VO_RUN_OK : a == action::flush ? VO_FLUSH_OK : VO_FINISH_OK;
  }

  void enter(mode m, std::size_t expect) {
    mode_ = m;
    expect_ = expect;
  }

  /* Whether a failure code only says that a well-formed step could make no
   * progress: a run with nothing to take or hand out (PARAM_ERROR), or a
   * finish without output room (SEQUENCE_ERROR). */
  bool stalled(int rc, action asked, std::size_t offered) const {
    if (asked == action::run) return rc == VO_PARAM_ERROR && mode_ == mode::running;
    if (asked == action::finish && rc == VO_SEQUENCE_ERROR)
      return mode_ == mode::running || (mode_ == mode::finishing && offered == expect_);
    return false;
  }

  mode mode_ = mode::running;
  std::size_t expect_ = 0;
};

/* One decompression step on an engine's record. */
inline step_result decompress_step(vo_stream &s, input_span in, output_span out) {
  s.next_in = const_cast<char *>(in.data());
  s.avail_in = clamp_uint(in.size());
  s.next_out = out.data();
  s.avail_out = clamp_uint(out.size());
  const unsigned int in0 = s.avail_in, out0 = s.avail_out;
  const int rc = check(VO2_voDecompress(&s), "decompressor");
  return {in0 - s.avail_in, out0 - s.avail_out, rc};
}

}  // namespace detail

/*
 * One compression engine.  Construction sets it up (level 1..9, work factor
 * 0..250 where 0 means 30; vo2::error with PARAM_ERROR, MEM_ERROR or
 * CONFIG_ERROR otherwise); destruction releases it.  Move-only; a moved-from
 * compressor throws PARAM_ERROR from every call but reset().
 *
 * step() offers input and output room and tells how much of each it used.
 * action::run takes input; action::flush ends the current block after the
 * input offered and delivers it (repeat until the status is VO_RUN_OK),
 * except for up to 31 bits that reach the output with what follows;
 * action::finish ends the stream (repeat until VO_STREAM_END).  During a
 * flush or finish each repeat must offer exactly the input the previous one
 * left (SEQUENCE_ERROR otherwise), as must any call after the end.
 */
class compressor {
 public:
  explicit compressor(int level = 9, int work_factor = 30, int verbosity = 0)
      : level_(level), work_factor_(work_factor), verbosity_(verbosity) {
    reset();
  }

  /* Ends the current stream, if any, and sets up a fresh engine with the
   * same settings. */
  void reset() {
    std::unique_ptr<vo_stream, detail::compress_end> s(new vo_stream{});
    check(VO2_voCompressInit(s.get(), level_, verbosity_, work_factor_), "compressor");
    strm_ = std::move(s);
    steps_ = {};
  }

  step_result step(input_span in, output_span out, action a = action::run) {
    return steps_.step(record(), in, out, a);
  }

  /* Plain bytes taken and compressed bytes produced since set-up. */
  std::uint64_t total_in() const { return detail::total(record().total_in_lo32, record().total_in_hi32); }
  std::uint64_t total_out() const { return detail::total(record().total_out_lo32, record().total_out_hi32); }

  /* The engine's record, for calling the C interface directly.  Only
   * VO2_voCompress may be called on it, and steps taken that way are not seen
   * by step()'s no-progress tracking. */
  vo_stream *native_handle() noexcept { return strm_.get(); }

 private:
  vo_stream &record() const {
    if (!strm_) throw error(VO_PARAM_ERROR, "compressor has been moved from");
    return *strm_;
  }

  std::unique_ptr<vo_stream, detail::compress_end> strm_;
  int level_, work_factor_, verbosity_;
  detail::compress_steps steps_;
};

/*
 * One decompression engine for one compressed stream.  small selects the
 * slower layout that needs about 2.5 instead of 4 bytes per block position.
 * step() returns VO_OK while it needs more input or more output room and
 * VO_STREAM_END once the stream has ended with both CRCs matched; the input
 * after the stream is then not consumed.  reset() starts the next stream.
 * Damaged data throw vo2::error (DATA_ERROR, DATA_ERROR_MAGIC, MEM_ERROR);
 * bytes already delivered before a CRC failure are not taken back.
 */
class decompressor {
 public:
  explicit decompressor(bool small = false, int verbosity = 0)
      : small_(small), verbosity_(verbosity) {
    reset();
  }

  void reset() {
    std::unique_ptr<vo_stream, detail::decompress_end> s(new vo_stream{});
    check(VO2_voDecompressInit(s.get(), verbosity_, small_ ? 1 : 0), "decompressor");
    strm_ = std::move(s);
  }

  step_result step(input_span in, output_span out) {
    return detail::decompress_step(record(), in, out);
  }

  /* Compressed bytes taken and plain bytes produced since set-up. */
  std::uint64_t total_in() const { return detail::total(record().total_in_lo32, record().total_in_hi32); }
  std::uint64_t total_out() const { return detail::total(record().total_out_lo32, record().total_out_hi32); }

  vo_stream *native_handle() noexcept { return strm_.get(); }

 private:
  vo_stream &record() const {
    if (!strm_) throw error(VO_PARAM_ERROR, "decompressor has been moved from");
    return *strm_;
  }

  std::unique_ptr<vo_stream, detail::decompress_end> strm_;
  bool small_;
  int verbosity_;
};

/* ---------------------------------------------------------------------------
 * Whole buffers
 * ------------------------------------------------------------------------- */

namespace detail {

template <class Out>
void check_output_type() {
  static_assert(sizeof(typename Out::value_type) == 1, "output elements must be bytes");
}

template <class Out>
char *room(Out &out, std::size_t used) {
  return reinterpret_cast<char *>(out.data()) + used;
}

/* Extends out, whose size is used (below limit), by the next piece of its
 * capacity, none past limit.  A full capacity is first grown to want or,
 * should that much memory be refused, to the smaller fallback. */
template <class Out>
void extend(Out &out, std::size_t used, std::size_t limit, std::size_t want,
            std::size_t fallback) {
  if (used == out.capacity()) {
    try {
      out.reserve(want);
    } catch (const std::bad_alloc &) {
      if (want <= fallback) throw;
      out.reserve(fallback);
    }
  }
  const std::size_t piece = std::clamp<std::size_t>(used, 4096, 64 * 1024);
  out.resize(std::min(out.capacity(), used + std::min(piece, limit - used)));
}

}  // namespace detail

/* Compresses input into one complete stream; the result is the same as that
 * of VO2_voBuffToBuffCompress with the same level and work factor.  Out is
 * std::string (the default) or a vector of one-byte elements. */
template <class Out = std::string>
Out compress(input_span input, int level = 9, int work_factor = 30) {
  detail::check_output_type<Out>();
  detail::local_stream engine(VO2_voCompressEnd);
  check(VO2_voCompressInit(&engine.get(), level, 0, work_factor), "compressor");
  detail::compress_steps steps;
  // Most data shrink: start below the worst case, go to it when that is
  // not enough, and past it should the engine still ask for room.
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  const std::size_t n = input.size();
  const std::size_t worst = n < most / 2 ? n + n / 100 + 600 : most;
  Out out;
  out.reserve(std::min(worst, n / 2 + 1024));
  std::size_t pos = 0, used = 0;
  for (;;) {
    if (used == out.size()) {
      const std::size_t want = used < worst ? worst : detail::doubled(used, most);
      detail::extend(out, used, most, want, want);
    }
    const step_result r =
        steps.step(engine.get(), input.subspan(pos),
                   output_span(detail::room(out, used), out.size() - used), action::finish);
    pos += r.consumed;
    used += r.produced;
    if (r.status == VO_STREAM_END) break;
  }
  out.resize(used);
  return out;
}

/*
 * Decompresses every compressed stream stored back to back in input and
 * returns the plain bytes of all of them.  Throws vo2::error: DATA_ERROR for
 * damaged data, DATA_ERROR_MAGIC when input (or what follows a stream) is
 * not compressed data, UNEXPECTED_EOF when input ends inside a stream or is
 * empty, OUTBUFF_FULL when the result would exceed max_size bytes.
 */
template <class Out = std::string>
Out decompress(input_span input, bool small = false,
               std::size_t max_size = std::numeric_limits<std::size_t>::max()) {
  detail::check_output_type<Out>();
  detail::local_stream engine(VO2_voDecompressEnd);
  const auto begin = [&] {
    check(VO2_voDecompressInit(&engine.get(), 0, small ? 1 : 0), "decompressor");
  };
  begin();
  Out out;
  // The first step gets no room: it takes the stream header and the first
  // block, or the whole of an empty stream, which then allocates nothing.
  // Then comes a first guess that a result of one block fits; from there the
  // capacity grows by what the blocks decoded so far say about the whole.
  const std::size_t first = input.size() < (1u << 19) ? 2 * input.size() + 256 : std::size_t{1} << 20;
  std::size_t pos = 0, used = 0;
  std::size_t out_done = 0, in_done = 0; /* at the last block boundary */
  bool later_stream = false;
  for (bool started = false;; started = true) {
    if (started && used == out.size() && used < max_size) {
      if (used == 0) out.reserve(std::min(max_size, first));
      detail::extend(out, used, max_size,
                     detail::projected(used, out_done, in_done, input.size(), max_size),
                     detail::doubled(used, max_size));
    }
    const std::size_t used_before = used, pos_before = pos;
    step_result r;
    try {
      r = detail::decompress_step(engine.get(), input.subspan(pos),
                                  output_span(detail::room(out, used), out.size() - used));
    } catch (const error &e) {
      if (later_stream && e.code() == VO_DATA_ERROR_MAGIC)
        throw error(VO_DATA_ERROR_MAGIC, "decompress: data after a compressed stream");
      throw;
    }
    pos += r.consumed;
    used += r.produced;
    // A step that takes input has begun a block: all output before it
    // belongs to blocks whose input is all taken.
    if (r.consumed > 0 && pos_before > 0) {
      out_done = used_before;
      in_done = pos_before;
    }
    if (r.status == VO_STREAM_END) {
      if (pos == input.size()) break;
      engine.close();
      begin();
      later_stream = true;
    } else if (used < out.size()) {
      // Room was left, so the engine wanted more input.
      if (pos == input.size()) throw error(VO_UNEXPECTED_EOF, "decompress");
    } else if (out.size() == max_size && r.consumed == 0 && r.produced == 0) {
      throw error(VO_OUTBUFF_FULL, "decompress");
    }
  }
  out.resize(used);
  return out;
}

/* ---------------------------------------------------------------------------
 * Standard streams
 * ------------------------------------------------------------------------- */

/*
 * Stream buffer that compresses what is written to it into a target stream
 * buffer.  sync() (std::flush) passes on what the engine has produced and
 * syncs the target; close() finishes the stream.  After a failure every
 * further write fails with the same error, and after close() every write
 * fails with SEQUENCE_ERROR.  The target must outlive this buffer.
 */
class ostreambuf : public std::streambuf {
 public:
  explicit ostreambuf(std::streambuf &target, int level = 9, int work_factor = 30)
      : target_(&target), comp_(level, work_factor), plain_(new char[buffer_size]),
        packed_(new char[buffer_size]) {
    setp(plain_.get(), plain_.get() + buffer_size);
  }
  ostreambuf(const ostreambuf &) = delete;
  ostreambuf &operator=(const ostreambuf &) = delete;

  /* Finishes the stream unless that was done or failed; errors are lost. */
  ~ostreambuf() override {
    if (state_ == state::open) {
      try {
        close();
      } catch (...) {
      }
    }
  }

  /* Finishes the stream and syncs the target.  Closing twice does nothing. */
  void close() {
    if (state_ == state::closed) return;
    drive(action::finish, true);
    state_ = state::closed;
    setp(nullptr, nullptr);
  }

  bool is_open() const noexcept { return state_ == state::open; }

  /* VO_OK, or the code of the failure that stopped this buffer. */
  int last_error() const noexcept { return err_; }

  std::uint64_t total_in() const { return comp_.total_in(); }
  std::uint64_t total_out() const { return comp_.total_out(); }

 protected:
  int_type overflow(int_type ch) override {
    drive(action::run, false);
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override {
    if (state_ == state::closed) return 0;
    if (close_on_sync_) {
      close_on_sync_ = false;
      close();
    } else {
      drive(action::run, true);
    }
    return 0;
  }

 private:
  friend class ostream;
  static constexpr std::size_t buffer_size = 1 << 16;
  enum class state { open, closed, failed };

  /* Compresses the bytes waiting in the put area with action a and writes
   * what the engine produces to the target: for a run until the engine holds
   * nothing more it could hand out, for a finish until the stream is
   * complete.  Then syncs the target if asked to. */
  void drive(action a, bool sync_target) {
    if (state_ != state::open)
      throw error(state_ == state::failed ? err_ : VO_SEQUENCE_ERROR,
                  state_ == state::failed ? "ostream" : "ostream is closed");
    try {
      input_span in(pbase(), static_cast<std::size_t>(pptr() - pbase()));
      for (;;) {
        const step_result r = comp_.step(in, output_span(packed_.get(), buffer_size), a);
        in = in.subspan(r.consumed);
        put(r.produced);
        if (a == action::run ? in.empty() && r.produced < buffer_size
                             : r.status == VO_STREAM_END)
          break;
      }
      setp(plain_.get(), plain_.get() + buffer_size);
      if (sync_target && target_->pubsync() == -1)
        throw error(VO_IO_ERROR, "ostream: target sync failed");
    } catch (const error &e) {
      fail(e.code());
      throw;
    } catch (...) {
      fail(VO_IO_ERROR);
      throw;
    }
  }

  void put(std::size_t n) {
    if (n == 0) return;
    const auto want = static_cast<std::streamsize>(n);
    if (target_->sputn(packed_.get(), want) != want)
      throw error(VO_IO_ERROR, "ostream: target write failed");
  }

  void fail(int code) {
    state_ = state::failed;
    err_ = code;
    setp(nullptr, nullptr);
  }

  std::streambuf *target_;
  compressor comp_;
  std::unique_ptr<char[]> plain_, packed_;
  state state_ = state::open;
  int err_ = VO_OK;
  bool close_on_sync_ = false;  // set by vo2::ostream::close()
};

/*
 * Stream buffer that decompresses from a source stream buffer every
 * compressed stream stored back to back until the source ends.  Damaged data,
 * a source that ends inside a stream, or data after a stream that are not a
 * stream throw vo2::error from the reading call (a std::istream turns that
 * into badbit) and every later read repeats the error.  The source must
 * outlive this buffer; it is read ahead in pieces, up to its end.
 */
class istreambuf : public std::streambuf {
 public:
  explicit istreambuf(std::streambuf &source, bool small = false)
      : source_(&source), dec_(small), packed_(new char[buffer_size]),
        plain_(new char[buffer_size]) {}
  istreambuf(const istreambuf &) = delete;
  istreambuf &operator=(const istreambuf &) = delete;

  int last_error() const noexcept { return err_; }

  /* Number of compressed streams read to their end so far. */
  std::size_t streams() const noexcept { return streams_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = decode(plain_.get(), buffer_size);
    if (n == 0) return traits_type::eof();
    setg(plain_.get(), plain_.get(), plain_.get() + n);
    return traits_type::to_int_type(*gptr());
  }

  /* Large reads are decoded straight into the caller's buffer, without
   * passing through the get area. */
  std::streamsize xsgetn(char *s, std::streamsize count) override {
    std::streamsize done = 0;
    while (done < count) {
      const std::size_t want = static_cast<std::size_t>(count - done);
      std::size_t n = static_cast<std::size_t>(egptr() - gptr());
      if (n > 0) {
        n = std::min(n, want);
        std::memcpy(s + done, gptr(), n);
        gbump(static_cast<int>(n));
      } else if (want >= buffer_size / 4) {
        n = decode(s + done, want);
      } else if (underflow() == traits_type::eof()) {
        break;
      } else {
        continue;
      }
      if (n == 0) break;
      done += static_cast<std::streamsize>(n);
    }
    return done;
  }

 private:
  static constexpr std::size_t buffer_size = 1 << 16;

  /* Decodes the next plain bytes into out (room bytes, at least one) and
   * returns how many, 0 at the end of the last stream.  Failures throw and
   * are kept for every later call. */
  std::size_t decode(char *out, std::size_t room) {
    if (err_ != VO_OK) throw error(err_, "istream");
    if (at_end_) return 0;
    try {
      for (;;) {
        if (between_) {
          if (avail_ == 0 && !refill()) {
            at_end_ = true;
            return 0;
          }
          dec_.reset();
          between_ = false;
        }
        if (avail_ == 0) refill();
        step_result r;
        try {
          r = dec_.step(input_span(next_, avail_), output_span(out, room));
        } catch (const error &e) {
          if (streams_ > 0 && e.code() == VO_DATA_ERROR_MAGIC)
            throw error(VO_DATA_ERROR_MAGIC, "istream: data after a compressed stream");
          throw;
        }
        next_ += r.consumed;
        avail_ -= r.consumed;
        if (r.status == VO_STREAM_END) {
          ++streams_;
          between_ = true;
        } else if (r.produced == 0 && avail_ == 0 && source_end_) {
          throw error(VO_UNEXPECTED_EOF, "istream");
        }
        if (r.produced > 0) return r.produced;
      }
    } catch (const error &e) {
      err_ = e.code();
      throw;
    } catch (...) {
      err_ = VO_IO_ERROR;
      throw;
    }
  }

  bool refill() {
    if (source_end_) return false;
    const std::streamsize n = source_->sgetn(packed_.get(), static_cast<std::streamsize>(buffer_size));
    if (n <= 0) {
      source_end_ = true;
      return false;
    }
    next_ = packed_.get();
    avail_ = static_cast<std::size_t>(n);
    return true;
  }

  std::streambuf *source_;
  decompressor dec_;
  std::unique_ptr<char[]> packed_, plain_;
  const char *next_ = nullptr;
  std::size_t avail_ = 0;
  bool source_end_ = false;
  bool between_ = false;  // a stream has ended; the next one, if any, is not begun
  bool at_end_ = false;
  std::size_t streams_ = 0;
  int err_ = VO_OK;
};

namespace detail {

inline std::streambuf &buffer_of(std::ios &s) {
  if (s.rdbuf() == nullptr) throw error(VO_PARAM_ERROR, "stream without a buffer");
  return *s.rdbuf();
}

}  // namespace detail

/*
 * Output stream that compresses into a stream buffer or another output
 * stream (its buffer is written directly).  close() finishes the compressed
 * stream; the destructor does so too but cannot report a failure.  Not
 * copyable or movable.
 */
class ostream : public std::ostream {
 public:
  explicit ostream(std::streambuf &target, int level = 9, int work_factor = 30)
      : std::ostream(nullptr), buf_(target, level, work_factor) {
    std::ios::rdbuf(&buf_);
  }
  explicit ostream(std::ostream &target, int level = 9, int work_factor = 30)
      : ostream(detail::buffer_of(target), level, work_factor) {}

  /* Finishes the stream; closing twice does nothing.  A failure sets badbit
   * and, if exceptions are enabled for badbit, throws the vo2::error.
   *
   * It runs through flush(), an unformatted output function, which turns an
   * exception from the buffer into badbit and rethrows it when the caller
   * asked for that.  When the stream is not good, flush() does nothing, so
   * the buffer is closed directly and a failure only sets badbit. */
  void close() {
    if (!buf_.is_open()) return;
    buf_.close_on_sync_ = true;
    if (good()) flush();
    if (buf_.close_on_sync_) {
      buf_.close_on_sync_ = false;
      try {
        buf_.close();
      } catch (...) {
        setstate(badbit);
      }
    }
  }

  bool is_open() const noexcept { return buf_.is_open(); }
  int last_error() const noexcept { return buf_.last_error(); }
  ostreambuf *rdbuf() const noexcept { return const_cast<ostreambuf *>(&buf_); }

 private:
  ostreambuf buf_;
};

/*
 * Input stream that decompresses from a stream buffer or another input
 * stream, reading back-to-back compressed streams as one.  Damaged or
 * truncated data set badbit (and throw vo2::error when exceptions are
 * enabled for badbit); last_error() gives the code.  Not copyable or
 * movable.
 */
class istream : public std::istream {
 public:
  explicit istream(std::streambuf &source, bool small = false)
      : std::istream(nullptr), buf_(source, small) {
    std::ios::rdbuf(&buf_);
  }
  explicit istream(std::istream &source, bool small = false)
      : istream(detail::buffer_of(source), small) {}

  int last_error() const noexcept { return buf_.last_error(); }
  istreambuf *rdbuf() const noexcept { return const_cast<istreambuf *>(&buf_); }

 private:
  istreambuf buf_;
};

}  // namespace vo2

#endif /* C++17 */
#endif /* VO2_VO2_HPP */
