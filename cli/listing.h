/*
 * listing.h - vorp2 -l: what the compressed inputs hold, on standard output.
 */
#ifndef VORP2_LISTING_H
#define VORP2_LISTING_H

#include <cstdio>

namespace vorp2 {

/* Lists the streams (and at -v the blocks) of zStream and closes it.  False
 * when it is damaged, truncated or not compressed data, which is then
 * reported as -t reports it. */
bool listStream(FILE *zStream);

/* The line of totals, after the last of several inputs. */
void listTotals();

}  // namespace vorp2

#endif /* VORP2_LISTING_H */
