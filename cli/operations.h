/*
 * operations.h - the per-file operations of vorp2, each run once for
 * standard input (name null) or once per file name.
 */
#ifndef VORP2_OPERATIONS_H
#define VORP2_OPERATIONS_H

namespace vorp2 {

void compress(const char *name);
void uncompress(const char *name);
void testf(const char *name);
void listf(const char *name);

}  // namespace vorp2

#endif /* VORP2_OPERATIONS_H */
