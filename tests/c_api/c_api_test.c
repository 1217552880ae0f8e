/*
 * The public header from C: one-shot compression and decompression with the
 * documented room, and a file written and read back through the stdio-like
 * calls.  Argument 1 is the path of a scratch file.  Exits 0 when all checks
 * pass; prints each failed check.
 */
#include "volib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* main makes one buffer of N reproducible bytes and passes it first to one_shot, which works in
   memory, then to stdio_like, which goes through the scratch file. Both compare what comes back
   with that same buffer. Checks add to failures and carry on, so one run can show several faults,
   and the count decides the exit status. */
static int failures = 0;

/* The do/while wrapper makes the macro a single statement. cond is evaluated once, so calls with
   side effects can stand inside it. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                       \
    }                                                                   \
  } while (0)

enum { N = 300000 };

static void make_data(char *p, unsigned n) {
  unsigned x = 12345u, i;
  for (i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    /* a mixture of text-like runs and noise */
    p[i] = (i % 1000 < 600) ? (char)("the quick brown fox "[i % 20]) : (char)(x >> 24);
  }
}

static void one_shot(const char *plain) {
  /* 300000 + 3000 + 600 = 303600 bytes. */
  unsigned room = N + N / 100 + 600;
  char *z = malloc(room);
  char *back = malloc(N);
  unsigned zlen = room, blen = N;
  int ret;
  CHECK(z != NULL && back != NULL);
  if (z == NULL || back == NULL) return;

  ret = VO2_voBuffToBuffCompress(z, &zlen, (char *)plain, N, 9, 0, 0);
  CHECK(ret == VO_OK);
  CHECK(zlen > 14 && zlen < N);
  CHECK(memcmp(z, "VOh9", 4) == 0);

  ret = VO2_voBuffToBuffDecompress(back, &blen, z, zlen, 0, 0);
  CHECK(ret == VO_OK);
  CHECK(blen == N && memcmp(back, plain, N) == 0);

  /* One byte too little must be refused, with blen left as it was given. */
  blen = N - 1;
  CHECK(VO2_voBuffToBuffDecompress(back, &blen, z, zlen, 1, 0) == VO_OUTBUFF_FULL);
  CHECK(blen == N - 1);
  /* Full room again, so that only the halved input can cause the next failure. */
  blen = N;
  CHECK(VO2_voBuffToBuffDecompress(back, &blen, z, zlen / 2, 1, 0) == VO_UNEXPECTED_EOF);
  CHECK(VO2_voBuffToBuffCompress(z, &zlen, (char *)plain, N, 10, 0, 0) == VO_PARAM_ERROR);
  free(z);
  free(back);
}

static void stdio_like(const char *path, const char *plain) {
  VOFILE *b;
  char buf[4096];
  unsigned got = 0;
  int n, err = 1;
  const char *name;

  b = VO2_voopen(path, "w3");
  CHECK(b != NULL);
  if (b == NULL) return;
  CHECK(VO2_vowrite(b, (void *)plain, N / 2) == N / 2);
  CHECK(VO2_vowrite(b, (void *)(plain + N / 2), N - N / 2) == N - N / 2);
  CHECK(VO2_voflush(b) == 0);
  VO2_voclose(b);

  b = VO2_voopen(path, "rs");
  CHECK(b != NULL);
  if (b == NULL) return;
  while ((n = VO2_voread(b, buf, (int)sizeof buf)) > 0) {
    /* The bound is tested first, so memcmp never reads past the end of plain. */
    CHECK(got + (unsigned)n <= N && memcmp(buf, plain + got, (size_t)n) == 0);
    got += (unsigned)n;
  }
  /* Tells a clean end (0) from a read error (negative), since both stop the loop. */
  CHECK(n == 0);
  CHECK(got == N);
  /* err starts at 1, so a 0 here must have been stored by the call. */
  name = VO2_voerror(b, &err);
  CHECK(err == 0 && strcmp(name, "OK") == 0);
  CHECK(VO2_vowrite(b, buf, 1) == -1);
  name = VO2_voerror(b, &err);
  CHECK(err == VO_SEQUENCE_ERROR && strcmp(name, "SEQUENCE_ERROR") == 0);
  VO2_voclose(b);

  CHECK(VO2_voopen(path, NULL) == NULL);
  remove(path);
}

int main(int argc, char **argv) {
  char *plain;
  if (argc != 2) {
    fprintf(stderr, "usage: %s scratch-file\n", argv[0]);
    return 2;
  }
  CHECK(strncmp(VO2_volibVersion(), VO2_VERSION_STRING, strlen(VO2_VERSION_STRING)) == 0);
  plain = malloc(N);
  if (plain == NULL) return 2;
  make_data(plain, N);
  one_shot(plain);
  stdio_like(argv[1], plain);
  free(plain);
  if (failures == 0) printf("c_api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
