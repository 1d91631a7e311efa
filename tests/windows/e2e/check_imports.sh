#!/bin/sh
# Fails when a program file imports a DLL that is not part of Windows itself (a compiler's run time such
# as libstdc++-6.dll or libwinpthread-1.dll, or any other library that would have to ship beside it).
# Usage: check_imports.sh OBJDUMP PROGRAM.exe
set -e
system="advapi32.dll comctl32.dll crypt32.dll dwmapi.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll
oleaut32.dll shcore.dll shell32.dll user32.dll uxtheme.dll version.dll windowscodecs.dll winhttp.dll ws2_32.dll"
imports=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || { echo "$2: no imports read" >&2; exit 1; }
status=0
for dll in $imports; do
  case " $(echo $system) " in
    *" $dll "*) ;;
    *) echo "$2 imports $dll, which is not part of Windows" >&2; status=1 ;;
  esac
done
echo "$2 imports: $(echo $imports)"
exit $status
