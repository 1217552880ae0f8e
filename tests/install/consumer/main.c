/* A user's program: compresses a buffer, decompresses it again and checks
 * the result, through the installed header and library. */
#include <stdio.h>
#include <string.h>
#include <volib.h>

int main(void) {
  char text[4096];
  char packed[8192];
  char unpacked[4096];
  unsigned int packedLen = sizeof packed, unpackedLen = sizeof unpacked;
  int i, rc;

  for (i = 0; i < (int)sizeof text; i++) text[i] = (char)("abcabd"[i % 6] + (i / 1000));

  rc = VO2_voBuffToBuffCompress(packed, &packedLen, text, sizeof text, 9, 0, 0);
  if (rc != VO_OK) {
    fprintf(stderr, "compress failed: %d\n", rc);
    return 1;
  }
  rc = VO2_voBuffToBuffDecompress(unpacked, &unpackedLen, packed, packedLen, 0, 0);
  if (rc != VO_OK || unpackedLen != sizeof text || memcmp(text, unpacked, sizeof text) != 0) {
    fprintf(stderr, "decompress failed: %d\n", rc);
    return 1;
  }
  printf("libvo2 %s: %u -> %u bytes and back\n", VO2_volibVersion(), (unsigned)sizeof text,
         packedLen);
  return 0;
}
