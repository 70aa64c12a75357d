#!/bin/sh
# Runs the FAT16 fuzzer for a bounded time from seeds made by mkfs.fat and mtools:
# run_fuzz.sh FUZZER SECONDS. The scratch directory is removed afterwards.
set -eu
fuzzer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
seconds=$2
work=$(mktemp -d -t fat16-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
export MTOOLS_SKIP_CHECK=1
mkdir "$work/seeds" "$work/corpus"
cd "$work"
printf 'hello\n' > small.txt
head -c 3000 /dev/zero | tr '\0' 'x' > mid.txt

# Whole-device volumes of two cluster sizes, with files, directories and a label.
for spc in 1 2; do
  rm -f img
  mkfs.fat -C -F 16 -s "$spc" -S 512 -n FUZZ img $((4200 * spc)) > /dev/null
  mmd -i img ::/Docs ::/Docs/Deeper
  mcopy -i img small.txt ::/README.TXT
  mcopy -i img mid.txt "::/A rather long file name.txt"
  mcopy -i img small.txt "::/Docs/Thirteen.char"
  mcopy -i img mid.txt "::/Docs/Deeper/x.bin"
  mdel -i img ::/README.TXT
  mcopy -i img small.txt ::/KEEP.TXT
  head -c 98304 img > "seeds/whole-$spc"
done
# A volume behind a partition table entry at sector 1.
rm -f img
truncate -s 5M img
mkfs.fat -F 16 -s 1 -S 512 --offset 1 img 4500 > /dev/null
mcopy -i img@@512 mid.txt "::/In a partition.txt"
printf '\006' | dd of=img bs=1 seek=450 conv=notrunc status=none
printf '\001\000\000\000\050\043\000\000' | dd of=img bs=1 seek=454 conv=notrunc status=none
head -c 98304 img > seeds/partition

"$fuzzer" -max_total_time="$seconds" -max_len=98304 -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus seeds
