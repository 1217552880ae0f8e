/*
 * file_streams: writes a file as several compressed streams one after
 * another (as `cat a.vo2 b.vo2` would give), then reads every stream back
 * through the buffered file interface, handing the bytes read past the end
 * of each stream to the next read handle, and checks the result.
 *
 *   file_streams INPUT OUTPUT.vo2
 *
 * Build: cc file_streams.c -lvo2
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <volib.h>

enum { PIECE = 5000 };

/* Appends one compressed stream holding len bytes of data to f. */
static int write_stream(FILE *f, char *data, size_t len, int level) {
  int err;
  unsigned int in_lo, in_hi, out_lo, out_hi;
  VOFILE *w = VO2_voWriteOpen(&err, f, level, 0, 0);
  if (w == NULL) return err;
  while (len > 0 && err == VO_OK) {
    int n = len < PIECE ? (int)len : PIECE;
    VO2_voWrite(&err, w, data, n);
    data += n;
    len -= (size_t)n;
  }
  if (err != VO_OK) {
    int ignored;
    VO2_voWriteClose(&ignored, w, 1, NULL, NULL); /* abandon: no end of stream */
    return err;
  }
  VO2_voWriteClose64(&err, w, 0, &in_lo, &in_hi, &out_lo, &out_hi);
  if (err != VO_OK) {
    /* The handle is still open; release it without finishing. */
    VO2_voWriteClose(NULL, w, 1, NULL, NULL);
    return err;
  }
  printf("  stream at level %d: %u -> %u bytes\n", level, in_lo, out_lo);
  return VO_OK;
}

/* Reads every stream in f, in order, into out (room for cap bytes).  Returns
 * VO_OK with *len set, or a failure code. */
static int read_streams(FILE *f, char *out, size_t cap, size_t *len, int *streams) {
  char unused[VO_MAX_UNUSED];
  int nUnused = 0, err;
  *len = 0;
  *streams = 0;
  for (;;) {
    void *tail;
    int nTail;
    VOFILE *r = VO2_voReadOpen(&err, f, 0, 0, unused, nUnused);
    if (r == NULL) return err;
    do {
      char buf[PIECE];
      int n = VO2_voRead(&err, r, buf, sizeof buf);
      if (err != VO_OK && err != VO_STREAM_END) break;
      if ((size_t)n > cap - *len) {
        err = VO_OUTBUFF_FULL;
        break;
      }
      memcpy(out + *len, buf, (size_t)n);
      *len += (size_t)n;
    } while (err == VO_OK);
    if (err != VO_STREAM_END) {
      /* VO_DATA_ERROR_MAGIC here, after a first stream, means that the bytes
       * after the last stream are not compressed data. */
      VO2_voReadClose(NULL, r);
      return err;
    }
    ++*streams;
    /* The handle read ahead: the bytes after this stream that it already
     * took from f must be handed to the next handle.  Copy them before the
     * close, which frees them. */
    VO2_voReadGetUnused(&err, r, &tail, &nTail);
    if (err != VO_OK) {
      VO2_voReadClose(NULL, r);
      return err;
    }
    memcpy(unused, tail, (size_t)nTail);
    nUnused = nTail;
    VO2_voReadClose(&err, r);
    if (nUnused == 0) {
      /* Nothing carried over: done if the file has nothing more either. */
      int c = fgetc(f);
      if (c == EOF) return ferror(f) ? VO_IO_ERROR : VO_OK;
      ungetc(c, f);
    }
  }
}

int main(int argc, char **argv) {
  FILE *in, *f;
  char *data, *back;
  size_t len, third, got;
  long size;
  int rc, streams;

  if (argc != 3) {
    fprintf(stderr, "usage: file_streams INPUT OUTPUT.vo2\n");
    return 2;
  }
  in = fopen(argv[1], "rb");
  if (in == NULL || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0) {
    perror(argv[1]);
    return 1;
  }
  rewind(in);
  len = (size_t)size;
  data = malloc(len + 1);
  back = malloc(len + 1);
  if (data == NULL || back == NULL || fread(data, 1, len, in) != len) return 1;
  fclose(in);

  /* Three streams, each at its own level, in one file. */
  f = fopen(argv[2], "wb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  third = len / 3;
  rc = write_stream(f, data, third, 1);
  if (rc == VO_OK) rc = write_stream(f, data + third, third, 5);
  if (rc == VO_OK) rc = write_stream(f, data + 2 * third, len - 2 * third, 9);
  if (fclose(f) != 0 && rc == VO_OK) rc = VO_IO_ERROR;
  if (rc != VO_OK) {
    fprintf(stderr, "writing failed (%d)\n", rc);
    return 1;
  }

  f = fopen(argv[2], "rb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  rc = read_streams(f, back, len, &got, &streams);
  fclose(f);
  if (rc != VO_OK) {
    fprintf(stderr, "reading failed (%d)\n", rc);
    return 1;
  }
  if (got != len || memcmp(back, data, len) != 0) {
    fprintf(stderr, "the streams read back differ from the input\n");
    return 1;
  }
  printf("%s: %d streams read back, %lu bytes\n", argv[2], streams, (unsigned long)got);
  free(data);
  free(back);
  return 0;
}
