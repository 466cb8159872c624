#!/usr/bin/env bash
# Both import libraries of one edition, as a linker of each kind takes them.
#   implib_check.sh EDITION ARCH PREFIX WORK
# From PREFIX (an install or the distribution folder): ARCH/EDITION.lib,
# ARCH/libEDITION.dll.a, ARCH/EDITION.def, ARCH/EDITION.dll, include/EDITION.h.
#  1. EDITION.lib is in the short import format MSVC's link.exe reads: one
#     import member per export of the .def, with the symbol a caller's
#     compiler emits (x86: __imp__Name@N, imported by the undecorated name).
#  2. A program that imports every export through the header's declarations
#     is linked the MSVC way (clang for *-windows-msvc, lld-link, no C
#     runtime) against EDITION.lib, and the MinGW way against the .dll.a. Each
#     runs under Wine and checks that every import is the function that the
#     DLL exports under that name and under the .def's ordinal. Its exit code
#     is 0, or the position in the .def of the first export that is wrong.
# The Wine prefix is the caller's (WINEPREFIX).
set -euo pipefail
edition=${1:?edition} arch=${2:?arch} prefix=$(cd "${3:?prefix}" && pwd) work=${4:?work}
dir=$prefix/$arch
case "$arch" in
  x86) machine=i386 triple=i686-pc-windows-msvc cc=i686-w64-mingw32-gcc imp=__imp__ ;;
  x64) machine=i386:x86-64 triple=x86_64-pc-windows-msvc cc=x86_64-w64-mingw32-gcc imp=__imp_ ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
tool() { command -v "$1" || command -v "$1-14" || { echo "$1 not found" >&2; exit 1; }; }
readobj=$(tool llvm-readobj) dlltool=$(tool llvm-dlltool) clang=$(tool clang) lldlink=$(tool lld-link)
rm -rf "$work"
mkdir -p "$work"

# "name ordinal" per export of the .def, in its order; name as the .def has it
exports=$(awk '{ sub(/;.*/, "") } /^EXPORTS/ { on = 1; next }
               on && NF { n = $1; sub(/=.*/, "", n)
                          for (i = 2; i <= NF; i++) if ($i ~ /^@[0-9]+$/) print n, substr($i, 2) }' \
          "$dir/$edition.def")

# 1. import members: "symbol name-type"
if [ "$arch" = x86 ]; then type=undecorate; else type=name; fi
want=$(awk -v p="$imp" -v t="$type" '{ print p $1, t }' <<<"$exports" | sort)
have=$("$readobj" "$dir/$edition.lib" |
       awk '/^Format: / { imp = ($2 == "COFF-import-file") }
            imp && /^Name type: / { t = $3 }
            imp && /^Symbol: __imp_/ { print $2, t }' | sort)
if [ "$want" != "$have" ]; then
  echo "$edition.lib: import members differ from $edition.def (want / have):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi

# 2. the program
{
  echo '#define TAVRO_API __declspec(dllimport)'
  echo "#include \"$edition.h\""
  cat <<'EOF'
typedef void (*fn)(void);
#ifdef _MSC_VER
/* No SDK here: the three kernel32 functions this program needs. */
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) fn __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
#else
#include <windows.h>
#endif
static int same(void* dll, const char* name, unsigned ordinal, fn imported) {
  return imported == (fn)GetProcAddress(dll, name) &&
         imported == (fn)GetProcAddress(dll, (const char*)(uintptr_t)ordinal);
}
static int check(void) {
EOF
  echo "  void* dll = GetModuleHandleA(\"$edition.dll\");"
  echo '  if (!dll) return 255;'
  awk '{ n = $1; sub(/@.*/, "", n); printf "  if (!same(dll, \"%s\", %s, (fn)&%s)) return %d;\n", n, $2, n, NR }' <<<"$exports"
  cat <<'EOF'
  return 0;
}
#ifdef _MSC_VER
void entry(void) { ExitProcess((unsigned)check()); }
#else
int main(void) { return check(); }
#endif
EOF
} >"$work/imports.c"

# MSVC way: kernel32.lib made here too, the way EDITION.lib is made.
printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetModuleHandleA@4\n  GetProcAddress@8\n  ExitProcess@4\n' >"$work/kernel32.def"
if [ "$arch" = x64 ]; then sed -i 's/@[0-9]*$//' "$work/kernel32.def"; k=; else k=-k; fi
"$dlltool" -m "$machine" $k -d "$work/kernel32.def" -l "$work/kernel32.lib"
"$clang" --target="$triple" -ffreestanding -Wall -Wextra -Werror -O1 -I "$prefix/include" \
         -c "$work/imports.c" -o "$work/imports.obj"
"$lldlink" -nologo -entry:entry -subsystem:console -nodefaultlib -out:"$work/msvc.exe" \
           "$work/imports.obj" "$dir/$edition.lib" "$work/kernel32.lib"
# MinGW way
"$cc" -Wall -Wextra -Werror -I "$prefix/include" "$work/imports.c" -L "$dir" -l"$edition" \
      -o "$work/mingw.exe"

cp "$dir/$edition.dll" "$work/"
cd "$work"
for exe in msvc.exe mingw.exe; do
  rc=0
  wine "$exe" || rc=$?
  if [ "$rc" -ne 0 ]; then
    bad=$(sed -n "${rc}p" <<<"$exports")
    echo "$exe: import check failed with $rc${bad:+ (export: $bad)}"
    exit 1
  fi
done
echo "$edition ($arch): $(wc -l <<<"$exports") exports imported through $edition.lib (lld-link) and lib$edition.dll.a (MinGW)"
