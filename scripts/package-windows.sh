#!/usr/bin/env bash
# Makes Korvalo's Windows installer, build/windows/korvalo-setup-<version>.exe, with NSIS from the
# Windows build (scripts/build-windows.sh): korvalo-transfer.exe, korvalo.exe with Qt once the
# window is built, the DLLs they load, the example settings, the manual and Korvalo's icon.
# Prints windows_installer_mb.
#   scripts/package-windows.sh [--version V --extra DIR --out FILE]
# The options make an installer that stands for another version (scripts/test-windows.sh makes an
# "older" one that ships the files in DIR as well, to test an upgrade).
#   KORVALO_WINDOWS_DEPS  the dependency cache (default: the newest under /var/cache/korvalo/windows-deps)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
win="$root/build/windows"
triple=x86_64-w64-mingw32
deps="${KORVALO_WINDOWS_DEPS:-$(ls -d /var/cache/korvalo/windows-deps/qt*-openssl*-mariadb*-gcc* 2> /dev/null | sort -V | tail -n 1)}"
version=$(sed -n 's/^project(Korvalo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
extra=
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --extra) extra=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "package-windows.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -f "$win/src/cli/korvalo-transfer.exe" ] || { echo "package-windows.sh: build first (scripts/build-windows.sh)" >&2; exit 1; }

package="$win/package"
[ -z "$out" ] || package="$win/package-$version"
stage="$package/Korvalo"
rm -rf "$package"
mkdir -p "$stage"

# The programs without their debugging sections, which only a debugger reads.
programs=("$win/src/cli/korvalo-transfer.exe")
[ -f "$win/src/app/korvalo.exe" ] && programs+=("$win/src/app/korvalo.exe")
for exe in "${programs[@]}"; do
  "$triple-strip" -o "$stage/$(basename "$exe")" "$exe"
done

# Every DLL the programs load that Windows does not have, found by following their imports.
gcc_dir=$(dirname "$("$triple-g++-posix" -print-libgcc-file-name)")
dll_dirs=("$deps/mariadb-connector-c/bin" "$deps/qt6/bin" "$gcc_dir" "/usr/$triple/lib")
imports() { "$triple-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
find_dll() {
  local d
  for d in "${dll_dirs[@]}"; do
    [ -f "$d/$1" ] && { echo "$d/$1"; return 0; }
  done
  return 1
}
queue=("${programs[@]}")
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for dll in $(imports "$file"); do
    [ -f "$stage/$dll" ] && continue
    if path=$(find_dll "$dll"); then
      "$triple-strip" -o "$stage/$dll" "$path"
      queue+=("$path")
    fi
  done
done
# Qt's platform and style plugins are loaded by name, not imported.
if [ -f "$stage/korvalo.exe" ]; then
  for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll; do
    [ -f "$deps/qt6/plugins/$plugin" ] || continue
    mkdir -p "$stage/$(dirname "$plugin")"
    "$triple-strip" -o "$stage/$plugin" "$deps/qt6/plugins/$plugin"
  done
fi

cp "$root/packaging/windows/korvalo.ini" "$stage/korvalo.ini.example"
cp "$root/packaging/windows/korvalo-task-5min.xml" "$stage/korvalo-task-5min.xml"
cp "$root/README.md" "$stage/README.txt"
cp "$root/packaging/copyright" "$stage/COPYRIGHT.txt"
# Notepad reads either line ending; CRLF keeps the older ones happy too.
sed -i 's/$/\r/' "$stage/korvalo.ini.example" "$stage/README.txt" "$stage/COPYRIGHT.txt"

# The Start menu entry and the apps list show Korvalo's icon from this file.
"$root/packaging/windows/make-icon.sh" "$stage/korvalo.ico"

[ -z "$extra" ] || cp -r "$extra/." "$stage/"

# What the installer puts down and the uninstaller takes away again, file by file.
files="$package/files.nsh"
unfiles="$package/unfiles.nsh"
: > "$files"
: > "$unfiles"
(cd "$stage" && find . -type d ! -name . | sort) | while read -r d; do
  echo "CreateDirectory \"\$INSTDIR\\${d#./}\"" | tr '/' '\\' >> "$files"
done
(cd "$stage" && find . -type f | sort) | while read -r f; do
  rel=${f#./}
  dir=$(dirname "$rel")
  echo "SetOutPath \"\$INSTDIR$( [ "$dir" = . ] || echo "\\$dir" | tr '/' '\\')\"" >> "$files"
  echo "File \"$stage/$rel\"" >> "$files"
  echo "Delete \"\$INSTDIR\\$rel\"" | tr '/' '\\' >> "$unfiles"
done
echo 'SetOutPath "$INSTDIR"' >> "$files"
(cd "$stage" && find . -type d ! -name . | sort -r) | while read -r d; do
  echo "RMDir \"\$INSTDIR\\${d#./}\"" | tr '/' '\\' >> "$unfiles"
done

# The scheduled tasks' definitions (packaging/windows/*-task.xml.in), each written at install time
# for the folder chosen then: the template's lines become NSIS lines that write it in UTF-16, with
# the install folder and ProgramData XML-escaped by the installer ($R8, $R7). The uninstaller
# removes the files and, unless an upgrade runs it, the tasks registered under each one's URI.
: > "$package/tasks.nsh"
: > "$package/untasks.nsh"
for template in "$root"/packaging/windows/*-task.xml.in; do
  name=$(basename "$template" .in)
  # Task Scheduler's name for it, without the leading backslash, as schtasks /TN takes it.
  task=$(sed -n 's|^ *<URI>\\\(.*\)</URI> *$|\1|p' "$template")
  [ -n "$task" ] || { echo "package-windows.sh: $template names no task (<URI>\\...</URI>)" >&2; exit 1; }
  bom=/BOM
  {
    echo "FileOpen \$0 \"\$INSTDIR\\$name\" w"
    # Its comment is for whoever edits the template.
    sed '/<!--/,/-->/d' "$template" | while IFS= read -r line; do
      line=${line//\$/\$\$}
      line=${line//\'/\$\\\'}
      line=${line//@INSTALL_DIR@/\$R8}
      line=${line//@PROGRAM_DATA@/\$R7}
      echo "FileWriteUTF16LE $bom \$0 '$line\$\\r\$\\n'"
      bom=
    done
    echo "FileClose \$0"
  } >> "$package/tasks.nsh"
  {
    echo "\${If} \$R9 == \"uninstall\""
    echo "  nsExec::Exec 'schtasks /Delete /TN \"$task\" /F'"
    echo "  Pop \$0"
    echo "\${EndIf}"
    echo "Delete \"\$INSTDIR\\$name\""
  } >> "$package/untasks.nsh"
done

size_kb=$(du -sk "$stage" | cut -f1)
[ -n "$out" ] || out="$win/korvalo-setup-$version.exe"
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DFILES="$files" -DUNFILES="$unfiles" \
  -DTASKS="$package/tasks.nsh" -DUNTASKS="$package/untasks.nsh" -DSIZE_KB="$size_kb" \
  -DOUTFILE="$out" "$root/packaging/windows/korvalo.nsi"
echo "installer: $out ($(ls "$stage" | wc -l) files, $((size_kb / 1024)) MB installed)"
echo "windows_installer_mb: $(echo "scale=1; $(stat -c %s "$out") / 1048576" | bc)"
