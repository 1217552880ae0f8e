#!/usr/bin/env bash
# Fails when the shared library exports any symbol that is not one of its
# external names (stray inline or template symbols are the usual leak).
set -euo pipefail
lib=$1
allowed="VO2_blockSort VO2_bsInitWrite VO2_compressBlock VO2_crc32Table VO2_decompress
VO2_hbAssignCodes VO2_hbCreateDecodeTables VO2_hbMakeCodeLengths VO2_indexIntoF VO2_rNums
VO2_voBuffToBuffCompress VO2_voBuffToBuffDecompress VO2_voCompress VO2_voCompressEnd
VO2_voCompressInit VO2_voDecompress VO2_voDecompressEnd VO2_voDecompressInit VO2_voRead
VO2_voReadClose VO2_voReadGetUnused VO2_voReadOpen VO2_voWrite VO2_voWriteClose
VO2_voWriteClose64 VO2_voWriteOpen VO2_vo__AssertH__fail VO2_voclose VO2_vodopen VO2_voerror
VO2_voflush VO2_volibVersion VO2_voopen VO2_voread VO2_vowrite
VO2_voWriteOpenMT VO2_voReadOpenMT"
status=0
# Sanitizer builds add their own bookkeeping symbols (__odr_asan.*, __asan_*).
for sym in $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^(__odr_asan\.|__asan_|__ubsan_|__tsan_)'); do
  case " $(echo $allowed) " in
    *" $sym "*) ;;
    *) echo "unexpected exported symbol: $sym"; status=1 ;;
  esac
done
# Every external name of the base interface must be there.
for sym in VO2_voCompressInit VO2_voDecompress VO2_voReadOpen VO2_voBuffToBuffCompress \
           VO2_voerror VO2_volibVersion VO2_crc32Table VO2_rNums VO2_blockSort; do
  nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx "$sym" || { echo "missing export: $sym"; status=1; }
done
exit $status
