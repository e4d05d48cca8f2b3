#!/usr/bin/env bash
# Korvalo's Windows icon from its own artwork (packaging/korvalo.svg): one PNG for each size that
# Windows asks for (16 in lists, 32 and 48 on the desktop, 256 for large views), in an .ico.
# Windows Vista and later read PNG images inside an icon; the resource compiler copies them as
# they are. Used by the build (korvalo.exe's icon resource) and by the installer.
#   packaging/windows/make-icon.sh OUT.ico [SVG]
set -euo pipefail
out=$1
svg=${2:-$(cd "$(dirname "$0")/.." && pwd)/korvalo.svg}
pngs=$(mktemp -d)
trap 'rm -rf "$pngs"' EXIT
sizes=(16 24 32 48 64 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$pngs/$size.png"
done
python3 - "$pngs" "$out" "${sizes[@]}" <<'PY'
import pathlib, struct, sys
folder, out, sizes = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), [int(s) for s in sys.argv[3:]]
images = [(size, (folder / f"{size}.png").read_bytes()) for size in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = data = b""
for size, png in images:
    # 256 is written as 0: the field is one byte.
    entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset + len(data))
    data += png
out.write_bytes(header + entries + data)
PY
