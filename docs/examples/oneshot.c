/*
 * oneshot: compresses a whole file in memory with one call and decompresses
 * it again with one call, growing the output buffer when its size is not
 * known in advance.
 *
 *   oneshot INPUT
 *
 * Build: cc oneshot.c -lvo2
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <volib.h>

static char *read_all(const char *path, unsigned int *len) {
  FILE *f = fopen(path, "rb");
  char *data = NULL;
  long n;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = malloc((size_t)n + 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
      free(data);
      data = NULL;
    }
    *len = (unsigned int)n;
  }
  fclose(f);
  return data;
}

int main(int argc, char **argv) {
  unsigned int plainLen = 0, packedLen, room, outLen;
  char *plain, *packed, *out = NULL;
  int rc;

  if (argc != 2) {
    fprintf(stderr, "usage: oneshot INPUT\n");
    return 2;
  }
  plain = read_all(argv[1], &plainLen);
  if (plain == NULL) {
    perror(argv[1]);
    return 1;
  }

  /* Compressed data are never larger than this bound. */
  packedLen = plainLen + plainLen / 100 + 600;
  packed = malloc(packedLen);
  if (packed == NULL) return 1;
  rc = VO2_voBuffToBuffCompress(packed, &packedLen, plain, plainLen, 9, 0, 0);
  if (rc != VO_OK) {
    fprintf(stderr, "compression failed (%d)\n", rc);
    return 1;
  }

  /* The plain size is not stored in the stream.  Start with a guess and
   * double it while the call answers VO_OUTBUFF_FULL (which leaves outLen
   * as it was).  A real program would also stop at a size limit: block-sorted
   * data can expand a great deal. */
  for (room = packedLen * 4 + 1024;; room *= 2) {
    free(out);
    out = malloc(room);
    if (out == NULL) return 1;
    outLen = room;
    rc = VO2_voBuffToBuffDecompress(out, &outLen, packed, packedLen, 0, 0);
    if (rc != VO_OUTBUFF_FULL) break;
  }
  if (rc != VO_OK) {
    /* VO_DATA_ERROR, VO_DATA_ERROR_MAGIC, VO_UNEXPECTED_EOF, ... */
    fprintf(stderr, "decompression failed (%d)\n", rc);
    return 1;
  }
  if (outLen != plainLen || memcmp(out, plain, plainLen) != 0) {
    fprintf(stderr, "the round trip differs\n");
    return 1;
  }

  /* A cut-short stream is reported, not decoded in part. */
  outLen = room;
  rc = VO2_voBuffToBuffDecompress(out, &outLen, packed, packedLen / 2, 0, 0);
  printf("%s: %u -> %u bytes and back; half the stream gives %d\n", argv[1], plainLen,
         packedLen, rc);
  free(plain);
  free(packed);
  free(out);
  return rc == VO_UNEXPECTED_EOF ? 0 : 1;
}
