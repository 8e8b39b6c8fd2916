#!/usr/bin/env python3
"""Writes a C++ source holding each ui/strings/<code>.json verbatim as a string literal.
Usage: embed_tables.py OUT.cpp TABLE.json..."""
import os, sys

out, paths = sys.argv[1], sorted(sys.argv[2:])
parts = ['// Generated from ui/strings by embed_tables.py; do not edit.',
         '#include "app/words/table_sources.h"', '',
         'namespace quindrel_desktop::words::detail {', 'namespace {']
entries = []
for i, path in enumerate(paths):
    code = os.path.basename(path)[:-len('.json')]
    data = open(path, 'rb').read()
    # Bytes as octal escapes where needed keep any content, UTF-8 included, exact.
    lines, line = [], []
    for b in data:
        c = chr(b)
        if c == '"' or c == '\\':
            line.append('\\' + c)
        elif 0x20 <= b < 0x7f and c != '?':
            line.append(c)
        else:
            line.append('\\%03o' % b)
        if b == 0x0a:
            lines.append('"' + ''.join(line) + '"')
            line = []
    if line:
        lines.append('"' + ''.join(line) + '"')
    parts.append(f'constexpr char kTable{i}[] =')
    parts.extend('    ' + l for l in lines or ['""'])
    parts.append('    ;')
    entries.append(f'    {{"{code}", std::string_view(kTable{i}, sizeof kTable{i} - 1)}},')
parts.append(f'constexpr std::pair<std::string_view, std::string_view> kSources[] = {{')
parts.extend(entries or ['    {"", ""},'])
parts.append('};')
parts.append('}  // namespace')
parts.append('')
parts.append('std::span<const std::pair<std::string_view, std::string_view>> table_sources() {')
parts.append(f'  return std::span(kSources).first({len(entries)});')
parts.append('}')
parts.append('')
parts.append('}  // namespace quindrel_desktop::words::detail')
tmp = out + '.tmp'
with open(tmp, 'w') as f:
    f.write('\n'.join(parts) + '\n')
os.replace(tmp, out)
