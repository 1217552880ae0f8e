/*
 * file_probe.h - whether a FILE has another byte to read, leaving its
 * position as it was: the one probe of the read handles (fileio.cpp,
 * parallel_reader.cpp).  Header-only and free of the library's other
 * headers, so that a program built with the library can use the same one.
 * A FILE that fails answers "no more bytes" too: a caller tests the error
 * indicator after the probe, so that a failing disk is not taken for the
 * end of the data.
 */
#ifndef VO2_FILE_PROBE_H
#define VO2_FILE_PROBE_H

#include <cstdio>

inline bool myfeof(FILE *f) {
  const int c = std::fgetc(f);
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

#endif /* VO2_FILE_PROBE_H */
