/*
 * common.cpp - what every part of the library shares at run time: the
 * version text, the internal-error report, the default memory hooks and the
 * names of the status codes.
 */
#include "volib_private.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

const char *VO2_volibVersion(void) { return "1.0.6, 6-Sept-2010"; }

// Does not return: the report goes to stderr and the process ends, so code after a failed check
// can rely on the checked condition.
void VO2_vo__AssertH__fail(int errcode) {
  std::fprintf(stderr,
               "\n\nvorp2/libvorp2: internal error number %d.\n"
               "This is a bug in vorp2/libvorp2, %s.\n"
               "Please report it to the maintainers of vorp2/libvorp2 through the\n"
               "project's issue tracker.  If this happened when you were using a\n"
               "program that uses libvorp2 as a component, you should also report\n"
               "this bug to the authors of that program.  Please make an effort to\n"
               "report this bug; timely and accurate bug reports eventually lead\n"
               "to higher quality software.  Thanks.\n\n",
               errcode, VO2_volibVersion());

  if (errcode == 1007) {
    std::fprintf(stderr,
                 "\n*** A special note about internal error number 1007 ***\n\n"
                 "Experience suggests that a common cause of i.e. 1007 is unreliable\n"
                 "memory or other hardware.  The 1007 assertion cross-checks the\n"
                 "results of a great many memory reads and writes, and so acts as\n"
                 "a stress test of the memory system.\n\n"
                 "Please try to compress the file again, possibly following its\n"
                 "progress in detail with the -vv flag.\n\n"
                 "* If the error cannot be reproduced, or it appears at a different\n"
                 "  point in the compression, you may have a flaky memory system.\n"
                 "  Try a memory-test program.\n\n"
                 "* If the error can be reproduced reliably, it is most likely a\n"
                 "  defect of this software.  Please report it, together with a copy\n"
                 "  of the file that causes it.\n\n");
  }

  // Status 3 marks an internal error. Exit handlers still run, but no status code reaches the
  // calling program and its streams are not ended first.
  std::exit(3);
}

}  // extern "C"

namespace {

void *default_voalloc(void *opaque, Int32 items, Int32 size) {
  (void)opaque;
  // The product is formed in Int32 before it is widened, so items * size must stay below 2^31; the
  // 65537 four-byte entries of ftab, for example, come to 262148 bytes. The memory is not cleared,
  // and a failed malloc comes back as null.
  return std::malloc(static_cast<size_t>(static_cast<Int32>(items * size)));
}

void default_vofree(void *opaque, void *addr) {
  (void)opaque;
  if (addr != nullptr) std::free(addr);
}

}  // namespace

// Must run before the first allocation, as in VO2_voCompressInit. The defaults are stored in the
// caller's stream, so later frees find the same pair. Each hook is tested separately: a caller who
// sets just one gets the default for the other, and the two must then work together.
void prepare_hooks(vo_stream *strm) {
  if (strm->voalloc == nullptr) strm->voalloc = default_voalloc;
  if (strm->vofree == nullptr) strm->vofree = default_vofree;
}

namespace {

/* Names of the status codes, indexed by the negated code. */
constexpr const char *voerrorstrings[16] = {
    "OK",         "SEQUENCE_ERROR",   "PARAM_ERROR", "MEM_ERROR",
    "DATA_ERROR", "DATA_ERROR_MAGIC", "IO_ERROR",    "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR",   "???",         "???",
    "???",        "???",              "???",         "???"};

}  // namespace

const char *vo_status_name(int code) {
  const int index = -code;
  return (index >= 0 && index < 16) ? voerrorstrings[index] : "???";
}
