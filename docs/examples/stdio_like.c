/*
 * stdio_like: the small stdio-like calls.  Writes a compressed file by name,
 * reads it back, and shows how a failure is told apart and named.
 *
 *   stdio_like OUTPUT.vo2
 *
 * Build: cc stdio_like.c -lvo2
 */
#include <stdio.h>
#include <string.h>
#include <volib.h>

int main(int argc, char **argv) {
  static char line[] = "A line of text that the example writes many times over.\n";
  char buf[4096];
  long total = 0;
  int i, n, errnum;
  VOFILE *b;
  FILE *f;

  if (argc != 2) {
    fprintf(stderr, "usage: stdio_like OUTPUT.vo2\n");
    return 2;
  }

  /* "w" writes, a digit sets the level. */
  b = VO2_voopen(argv[1], "w6");
  if (b == NULL) {
    fprintf(stderr, "cannot open %s for writing\n", argv[1]);
    return 1;
  }
  for (i = 0; i < 1000; i++) {
    if (VO2_vowrite(b, line, (int)strlen(line)) < 0) {
      fprintf(stderr, "write failed: %s\n", VO2_voerror(b, &errnum));
      VO2_voclose(b);
      return 1;
    }
  }
  VO2_voclose(b); /* finishes the stream and closes the file; reports nothing */

  /* "r" reads ("rs" would use the small decoding layout). */
  b = VO2_voopen(argv[1], "r");
  if (b == NULL) {
    fprintf(stderr, "cannot open %s for reading\n", argv[1]);
    return 1;
  }
  while ((n = VO2_voread(b, buf, sizeof buf)) > 0) total += n;
  if (n < 0) {
    fprintf(stderr, "read failed: %s\n", VO2_voerror(b, &errnum));
    VO2_voclose(b);
    return 1;
  }
  VO2_voclose(b);
  if (total != 1000L * (long)strlen(line)) {
    fprintf(stderr, "read back %ld bytes\n", total);
    return 1;
  }

  /* A file that is not compressed data: the read fails, VO2_voerror names
   * the reason. */
  f = fopen(argv[1], "wb");
  if (f == NULL || fputs(line, f) == EOF || fclose(f) != 0) return 1;
  b = VO2_voopen(argv[1], "r");
  if (b == NULL) return 1;
  n = VO2_voread(b, buf, sizeof buf);
  printf("%s: %ld bytes back; plain text read as compressed gives %d, %s (%d)\n", argv[1],
         total, n, VO2_voerror(b, &errnum), errnum);
  VO2_voclose(b);
  return n == -1 && errnum == VO_DATA_ERROR_MAGIC ? 0 : 1;
}
