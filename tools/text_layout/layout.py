#!/usr/bin/env python3
"""Writes the agent's code layout (a linker script) from two callgrind profiles.

The kernel maps a binary's code around each page it faults in (64 KiB at a time), so code that
runs is resident together with whatever the linker put next to it. The packaged gRPC archives are
built without per-function sections, and the code one transfer call runs is spread over most of
their 2 MiB. Putting what runs next to what runs keeps the resident part of the code small:

  steady   what runs after the first transfer call (every collection, delivery and scrape)
  startup  what runs only until then (start-up, gRPC set-up, first channel)
  rest     everything else, in the linker's default order

agent_text_startup_begin marks the end of the steady part; the agent drops its mappings of the
startup part and of the rest from time to time (they are read again from the page cache when
they run).

  layout.py MAP BINARY STARTUP_PROFILE STEADY_PROFILE OUT
"""
import bisect
import re
import subprocess
import sys

SKIP = ('.text.unlikely', '.text.startup', '.text.exit', '.text.hot')


def text_sections(map_path):
    """Input sections of the output sections .text and .text.hot: (name, address, size, file)."""
    out, in_text, pending = [], False, None
    for line in open(map_path):
        if re.match(r'^\.text(\.hot)?(\s|$)', line):
            in_text = True
            continue
        if in_text and re.match(r'^\.\S', line):
            in_text = False
        if not in_text:
            continue
        m = re.match(r'^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$', line)
        if m:
            name, addr, size, f = m.group(1), int(m.group(2), 16), int(m.group(3), 16), m.group(4)
        else:
            m = re.match(r'^ (\.\S+)\s*$', line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$', line)
            if not (m and pending):
                continue
            name, addr, size, f = pending, int(m.group(1), 16), int(m.group(2), 16), m.group(3)
        pending = None
        if addr and size:
            out.append((name, addr, size, f.strip()))
    out.sort(key=lambda s: s[1])
    return out


def symbols(binary):
    syms = {}
    nm = subprocess.run(['nm', '-S', '--defined-only', binary], check=True, capture_output=True,
                        text=True).stdout
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in 'tTWwi':
            syms.setdefault(parts[3], []).append(int(parts[0], 16))
    return syms


def executed(profiles, binary_name):
    """For each of the dumps of one callgrind run (--dump-instr=yes), in order: the instruction
    addresses of binary_name that it saw run, with the names of their functions. Names alone are
    ambiguous (a local function of one name can exist in dozens of objects), and a later dump
    refers to names by the numbers an earlier one gave them."""
    obs, fns, runs = {}, {}, []
    for profile in profiles:
        runs.append(_executed(profile, binary_name, obs, fns))
    return runs


def _executed(profile, binary_name, obs, fns):
    ob, fn, pos, seen = None, None, 0, {}

    def lookup(table, token):
        m = re.match(r'\((\d+)\)(?: (.*))?$', token)
        if not m:
            return token
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    mine = False
    for line in open(profile, errors='replace'):
        if line.startswith('ob='):
            ob = lookup(obs, line[3:].rstrip('\n'))
        elif line.startswith('fn='):
            fn = lookup(fns, line[3:].rstrip('\n'))
            # Callgrind names some of the binary's code as an unknown object.
            mine = bool(ob and (ob.endswith('/' + binary_name) or ob == '???'))
        elif line.startswith(('cfn=', 'cob=')):
            lookup(fns if line.startswith('cfn=') else obs, line[4:].rstrip('\n'))
        elif line[:1] in '0123456789+-*' and line[:1] != '':
            token = line.split(None, 1)[0]
            if token.startswith('0x'):
                pos = int(token, 16)
            elif token[0] in '+-':
                pos += int(token)
            elif token != '*':
                continue
            if mine:
                seen.setdefault((ob, pos), fn)
    return seen


def pattern(section):
    name, _, _, f = section
    if name != '.text':
        return f'*({name})'
    m = re.match(r'^(.*\.a)\((.*)\)$', f)
    if m:
        return f"*{m.group(1).rsplit('/', 1)[-1]}:{m.group(2)}(.text)"
    return f"*{f.rsplit('/', 1)[-1]}(.text)"


def main():
    map_path, binary, startup_profile, steady_profile, out_path = sys.argv[1:6]
    secs = text_sections(map_path)
    starts = [s[1] for s in secs]
    syms = symbols(binary)
    name = binary.rsplit('/', 1)[-1]

    def sections_of(ran):
        # Callgrind gives the binary's addresses relative to it and those of the unknown object
        # as run-time addresses. For each, the shift is the distance between where functions of
        # unique names began to run and where the binary puts them.
        entries = {}
        for (ob, addr), fn in ran.items():
            if fn and len(syms.get(fn, [])) == 1 and addr >= syms[fn][0]:
                d = addr - syms[fn][0]
                entries[(ob, fn)] = min(entries.get((ob, fn), d), d)
        votes = {}
        for (ob, _), d in entries.items():
            votes.setdefault(ob, {}).setdefault(d, 0)
            votes[ob][d] += 1
        shift = {ob: max(v, key=v.get) for ob, v in votes.items()}
        found = set()
        for ob, addr in ran:
            if ob not in shift:
                continue
            a = addr - shift[ob]
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < secs[i][1] + secs[i][2] and not secs[i][0].startswith(SKIP):
                found.add(i)
        return found

    ran_startup, ran_steady = executed([startup_profile, steady_profile], name)
    steady = sections_of(ran_steady)
    startup = sections_of(ran_startup) - steady
    lines, emitted = [], set()

    def emit(indices):
        for i in sorted(indices, key=lambda i: secs[i][1]):
            p = pattern(secs[i])
            if p not in emitted:
                emitted.add(p)
                lines.append(f'    {p}')

    emit(steady)
    lines.append('    PROVIDE_HIDDEN(agent_text_startup_begin = .);')
    emit(startup)
    size = lambda ix: sum(secs[i][2] for i in ix)
    with open(out_path, 'w') as out:
        out.write('/* Generated by tools/text_layout/profile.sh; see tools/text_layout/layout.py.\n')
        out.write(f'   steady {size(steady)} bytes, startup {size(startup)} bytes. */\n')
        out.write('SECTIONS\n{\n  .text.hot :\n  {\n')
        out.write('\n'.join(lines))
        out.write('\n  }\n}\nINSERT BEFORE .text;\n')
    print(f'steady {len(steady)} sections {size(steady)} bytes; '
          f'startup {len(startup)} sections {size(startup)} bytes; {out_path}')


if __name__ == '__main__':
    main()
