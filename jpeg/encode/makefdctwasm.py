"""Writes the per-group code of the WebAssembly SIMD forward DCT (fdctEightLanes in
jpeg/encode/wasmkernels.cpp) to standard output.

    python3 makefdctwasm.py          print the groups (they follow the fold in fdctEightLanes)

The groups in wasmkernels.cpp must be this output as it is: a test of the
suite (tests/generated_code_check.py) runs the script and compares.

The transform is makefdct.py's, read from the loops that script writes for
fdctlanes.h, so that both kernels follow one derivation: the same signed sums t
of the samples, the same constants, the same rounding. Here the eight lanes of
a 16-bit vector hold the same value of eight blocks. The sums are exact in 16
bits: each is a signed sum of samples (-128..127) whose weights add up to at
most 255 in size (64 at most, as it turns out), which this script checks for
every value it names and every partial sum, so no sum can pass +-32767. The
products are 32-bit: the constants of two sums
interleaved with the sums of four blocks go to one dot product of 16-bit lanes
(i32x4.dot_i16x8_s), and the results of blocks 0-3 and 4-7 are rounded,
shifted and narrowed back to 16 bits. For the coefficients rounded by >> 18 the
factor 181 is folded into the constants (128 * 181 still fits 16 bits), which
gives the same 32-bit sum as multiplying the sum by 181. A coefficient of a
single sum times 128 is rounded in 16 bits: (128 t + 512) >> 10 = (t + 4) >> 3.

The script works out the exact range of every accumulator over all blocks of
samples -128..127 (its weights per sample, each at the end that makes the sum
largest): each must stay within 32 bits, and only a coefficient that can leave
-1023..1023 is limited (the DC coefficient alone: a block of -128 gives -1024).
"""
import re

import makefdct

NAME = r'[A-Za-z_][A-Za-z0-9_]*'


def terms(expression):
    """'-a + 2 * b - c' -> [(-1, 'a'), (2, 'b'), (-1, 'c')]"""
    out = []
    for sign, factor, name in re.findall(r'\s*([+-]?)\s*(?:(\d+)\s*\*\s*)?(' + NAME + ')', expression):
        out.append(((-1 if sign == '-' else 1) * int(factor or 1), name))
    assert ''.join(expression.split()) == ''.join(
        ('-' if m < 0 else '+' if i else '') + (f'{abs(m)}*' if abs(m) != 1 else '') + n
        for i, (m, n) in enumerate(out)), expression
    return out


def fold_weights():
    """The group inputs as weights of the 64 samples, as fdctEightLanes folds them."""
    def sample(i):
        return {i: 1}

    def add(a, b, sign=1):
        r = dict(a)
        for k, v in b.items():
            r[k] = r.get(k, 0) + sign * v
        return {k: v for k, v in r.items() if v}
    groups = {}
    for x in range(4):
        for y in range(4):
            n = 8 * x + y
            s0 = add(sample(n), sample(63 - n))
            s1 = add(sample(n + 7 - 2 * y), sample(56 - 8 * x + y))
            d0 = add(sample(n), sample(63 - n), -1)
            d1 = add(sample(n + 7 - 2 * y), sample(56 - 8 * x + y), -1)
            for g, value in enumerate((add(s0, s1), add(s0, s1, -1), add(d0, d1), add(d0, d1, -1))):
                groups[(g, 4 * x + y)] = value
    return groups, add


def emit():
    lines = makefdct.emit_body()
    groups, add = fold_weights()
    weights = {}  # name -> sample weights, to bound every 16-bit value

    def bound(name, w):
        size = sum(abs(v) for v in w.values())
        assert size <= 255, f'{name}: weights of {size} could pass 16 bits'
        weights[name] = w
    out = []
    w = out.append
    pairs = {}  # (a, b) -> name of the interleaved pair, per group
    for line in lines:
        line = line.strip()
        m = re.fullmatch(r'for \(int l = 0; l < lanes; l\+\+\) \{  // (.*)', line)
        if m:
            w(f'    {{  // {m.group(1)}')
            pairs = {}
            continue
        if line == '}':
            w('    }')
            continue
        m = re.fullmatch(r'const int32_t (' + NAME + r') = groups\[(\d)\]\[(\d+)\]\[l\];', line)
        if m:
            name, g, k = m.group(1), int(m.group(2)), int(m.group(3))
            bound(name, groups[(g, k)])
            w(f'        const Lanes {name} = groups[{g}][{k}];')
            continue
        m = re.fullmatch(r'const int32_t (' + NAME + r') = (.*);', line)
        if m:
            name, expression = m.group(1), m.group(2)
            total = {}
            for factor, term in terms(expression):
                for _ in range(abs(factor)):  # every partial sum stays bounded too
                    total = add(total, weights[term], 1 if factor > 0 else -1)
                    bound(name, total)
            w(f'        const Lanes {name} = {expression};')
            continue
        m = re.fullmatch(r'out\[(\d+)\]\[l\] = (descale|descale181)\((.*)\);', line)
        assert m, line
        k, scaled = int(m.group(1)), m.group(2) == 'descale181'
        shift = 18 if scaled else 10
        products = sorted(terms(m.group(3)), key=lambda p: int(p[1][1:]))
        if scaled:
            products = [(181 * f, t) for f, t in products]
        # The accumulator as weights of the samples, for its exact range over
        # samples of -128..127: every product sum must stay within 32 bits, and
        # a coefficient that cannot leave -1023..1023 needs no limit.
        accumulator = {}
        for f, t in products:
            for _ in range(abs(f)):
                accumulator = add(accumulator, weights[t], 1 if f > 0 else -1)
        high = sum(127 * v if v > 0 else -128 * v for v in accumulator.values())
        low = sum(-128 * v if v > 0 else 127 * v for v in accumulator.values())
        assert max(high + (1 << (shift - 1)), -low) < 1 << 31, f'{line}: the products could pass 32 bits'
        unlimited = -1023 <= (low + (1 << (shift - 1))) >> shift and (high + (1 << (shift - 1))) >> shift <= 1023
        if len(products) == 1:
            factor, t = products[0]
            assert abs(factor) == 128 and not scaled, line
            value = f'({t} + 4) >> 3' if factor > 0 else f'(4 - {t}) >> 3'
        else:
            assert len(products) in (2, 4), line
            arguments = []
            for i in range(0, len(products), 2):
                (fa, a), (fb, b) = products[i], products[i + 1]
                if (a, b) not in pairs:
                    pairs[(a, b)] = f'{a}_{b}'
                    w(f'        const Pair {a}_{b} = interleaved({a}, {b});')
                arguments.append(f'{pairs[(a, b)]}, {fa}, {fb}')
            value = f'descaled<{shift}>({", ".join(arguments)})'
        w(f'        out[{k}] = {value};' if unlimited else f'        out[{k}] = limited({value});')
    return out


if __name__ == '__main__':
    print('\n'.join(emit()))
