/*
 * stream_engine: compresses a file with the streaming engine, then
 * decompresses the result with the streaming engine, through small buffers
 * of its own, and checks that the original comes back.
 *
 *   stream_engine INPUT OUTPUT.vo2
 *
 * Build: cc stream_engine.c -lvo2
 */
#include <stdio.h>
#include <string.h>
#include <volib.h>

enum { CHUNK = 4096 };

/* Compresses in to out.  Returns VO_OK or a failure code. */
static int compress_file(FILE *in, FILE *out, int level) {
  char inbuf[CHUNK], outbuf[CHUNK];
  vo_stream strm;
  int rc, action = VO_RUN;

  memset(&strm, 0, sizeof strm); /* null hooks: the standard allocator */
  rc = VO2_voCompressInit(&strm, level, 0, 0);
  if (rc != VO_OK) return rc;
  do {
    /* Offer the next piece of input; at the end of the file, finish. */
    strm.avail_in = (unsigned)fread(inbuf, 1, CHUNK, in);
    strm.next_in = inbuf;
    if (ferror(in)) {
      rc = VO_IO_ERROR;
      break;
    }
    if (feof(in)) action = VO_FINISH;
    /* Drain the engine until it has taken the whole piece (VO_RUN) or
     * written the end of the stream (VO_FINISH). */
    do {
      strm.next_out = outbuf;
      strm.avail_out = CHUNK;
      rc = VO2_voCompress(&strm, action);
      if (rc < 0) break;
      if (fwrite(outbuf, 1, CHUNK - strm.avail_out, out) != CHUNK - strm.avail_out) {
        rc = VO_IO_ERROR;
        break;
      }
    } while (action == VO_FINISH ? rc != VO_STREAM_END : strm.avail_in > 0);
  } while (rc >= 0 && rc != VO_STREAM_END);
  VO2_voCompressEnd(&strm); /* in any state */
  return rc == VO_STREAM_END ? VO_OK : rc;
}

/* Decompresses one stream from in and compares it with orig.  Returns VO_OK
 * or a failure code; -100 when the bytes differ. */
static int check_file(FILE *in, FILE *orig) {
  char inbuf[CHUNK], outbuf[CHUNK], want[CHUNK];
  vo_stream strm;
  int rc;

  memset(&strm, 0, sizeof strm);
  rc = VO2_voDecompressInit(&strm, 0, 0);
  if (rc != VO_OK) return rc;
  for (;;) {
    size_t n;
    if (strm.avail_in == 0) {
      strm.avail_in = (unsigned)fread(inbuf, 1, CHUNK, in);
      strm.next_in = inbuf;
      if (strm.avail_in == 0) {
        rc = ferror(in) ? VO_IO_ERROR : VO_UNEXPECTED_EOF; /* ended inside the stream */
        break;
      }
    }
    strm.next_out = outbuf;
    strm.avail_out = CHUNK;
    rc = VO2_voDecompress(&strm);
    if (rc < 0) break; /* damaged data: VO_DATA_ERROR, VO_DATA_ERROR_MAGIC, ... */
    n = CHUNK - strm.avail_out;
    if (fread(want, 1, n, orig) != n || memcmp(want, outbuf, n) != 0) {
      rc = -100;
      break;
    }
    if (rc == VO_STREAM_END) {
      /* Both CRCs matched.  strm.avail_in bytes after the stream are left. */
      rc = fgetc(orig) == EOF ? VO_OK : -100;
      break;
    }
  }
  VO2_voDecompressEnd(&strm);
  return rc;
}

int main(int argc, char **argv) {
  FILE *in, *out;
  int rc;

  if (argc != 3) {
    fprintf(stderr, "usage: stream_engine INPUT OUTPUT.vo2\n");
    return 2;
  }
  in = fopen(argv[1], "rb");
  out = fopen(argv[2], "wb");
  if (in == NULL || out == NULL) {
    perror("stream_engine: open");
    return 1;
  }
  rc = compress_file(in, out, 9);
  if (fclose(out) != 0 && rc == VO_OK) rc = VO_IO_ERROR;
  if (rc != VO_OK) {
    fprintf(stderr, "stream_engine: compression failed (%d)\n", rc);
    return 1;
  }

  rewind(in);
  out = fopen(argv[2], "rb");
  if (out == NULL) {
    perror("stream_engine: reopen");
    return 1;
  }
  rc = check_file(out, in);
  fclose(out);
  fclose(in);
  if (rc != VO_OK) {
    fprintf(stderr, "stream_engine: decompression %s (%d)\n",
            rc == -100 ? "differs from the input" : "failed", rc);
    return 1;
  }
  printf("%s: round trip through %s ok\n", argv[1], argv[2]);
  return 0;
}
