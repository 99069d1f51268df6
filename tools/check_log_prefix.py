#!/usr/bin/env python3
"""Every log literal in src/common/**/<unit>.cpp starts with "<unit>: " so a line greps back
to its call. The web-server adapter's lines start with "%s: " (the module name)."""
import pathlib
import re
import sys

CALL = re.compile(r'\b(VX_(?:ERROR|WARN|STATS|DETAIL|DEBUG|TRACE|PLUGIN)|log(?:Error|Warn|Stats|Detail|Debug|Trace))\s*\(\s*(?:[A-Za-z_][\w>.-]*\s*,\s*)?"((?:[^"\\]|\\.)*)"')
# Units whose lines may also carry another name: the ARM loader's lines name the loader.
EXTRA_PREFIXES = {'vx_arm': ('lib_arm: ',)}
bad = []
for path in sorted(pathlib.Path('src/common').rglob('*.cpp')):
    unit = path.stem
    # A unit may split its source by area (vx_common_select.cpp, vx_transport_queue.cpp):
    # the unit is the longest leading part of the name that has its own header.
    parts = unit.split('_')
    for n in range(len(parts), 1, -1):
        candidate = '_'.join(parts[:n])
        if (path.parent / (candidate + '.h')).exists():
            unit = candidate
            break
    text = path.read_text(errors='replace')
    for m in CALL.finditer(text):
        literal = m.group(2)
        if m.group(1).startswith('log') and not m.group(1).startswith('VX_'):
            # direct writer calls pass the log first; the pattern above skipped it
            pass
        # request failure lines name the client and URL first: "[%s:/%s] unit: ..."
        if literal.startswith('[%s:/%s] '):
            literal = literal[len('[%s:/%s] '):]
        allowed = (unit + ': ', '%s') + EXTRA_PREFIXES.get(unit, ())
        if not literal.startswith(allowed):
            line = text.count('\n', 0, m.start()) + 1
            bad.append(f'{path}:{line}: log literal does not start with "{unit}: ": "{literal[:60]}"')
for b in bad:
    print(b)
if bad:
    print('lint: log lines must begin with their unit name')
sys.exit(1 if bad else 0)
