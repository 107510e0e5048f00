"""Writes the per-group loops of fdctLanes() (jpeg/encode/fdctlanes.h) to standard output.

    python3 makefdct.py          print the loops (they follow the fold loop in fdctLanes)
    python3 makefdct.py check    compare the integer transform with the exact one

The derivation is explained at the top of fdct.cpp: fold, row butterflies,
butterflies along even frequencies, then every coefficient as a sum of 7-bit
cosine constants times shared signed sums of the inputs. Each group (ee, oo, oe,
eo) is one loop over the lanes, reading its 16 inputs from groups[][][l].

The loops in fdctlanes.h must be this output as it is: a test of the suite
(tests/generated_code_check.py) runs the script and compares.
"""
import math
import random
import sys

C = {0:128, 1:126, 2:118, 3:106, 4:91, 5:71, 6:49, 7:25, 8:0}
FLAG = {(0,1),(0,7),(1,0),(1,4),(1,6),(2,3),(2,5),(3,6),(4,1),(4,7),(5,6),(6,3),(6,5),(7,0),(7,4),(7,6)}
def chat(k):
    """(sign, index) with 128*cos(k*pi/16) ~ sign*C[index]"""
    k %= 32
    if k > 16: k = 32 - k
    if k > 8: return (-1, 16 - k)
    return (1, k)
def weights(u, v, x, y):
    """dict const index -> integer multiplier for g(x,y) in coefficient (u,v)"""
    A = (2*x+1)*u; B = (2*y+1)*v
    flagged = (u, v) in FLAG
    terms = []
    if u == 0 and v == 0:
        terms = [(1, 0)]
    elif u == 0 or v == 0:
        K = A if v == 0 else B
        if flagged: terms = [chat(K), chat(K)]
        else: terms = [chat(K+4), chat(K-4)]
    else:
        if flagged: terms = [chat(A+B+4), chat(A+B-4), chat(A-B+4), chat(A-B-4)]
        else: terms = [chat(A+B), chat(A-B)]
    w = {}
    for s, i in terms:
        if i == 8: continue
        w[i] = w.get(i, 0) + s
    return {i: m for i, m in w.items() if m != 0}
def exact(f):
    F = {}
    for u in range(8):
        for v in range(8):
            cu = 1/math.sqrt(2) if u == 0 else 1
            cv = 1/math.sqrt(2) if v == 0 else 1
            t = sum(f[x][y]*math.cos((2*x+1)*u*math.pi/16)*math.cos((2*y+1)*v*math.pi/16) for x in range(8) for y in range(8))
            F[(u, v)] = 0.25*cu*cv*t
    return F

# Straight-line fdct generator: fold, row butterflies, even-dimension butterflies,
# then every coefficient as a sum of (7-bit constant) x (signed sum of terms).
GROUPS = [('ee', 0, 0), ('oo', 1, 1), ('oe', 1, 0), ('eo', 0, 1)]
def evenvar(freq, i):
    # frequency 0: (g0+g3)+(g1+g2) ('p'); 4: (g0+g3)-(g1+g2) ('m');
    # 2, 6: g(i)-g(3-i) ('b0', 'b1')
    if freq == 0: return 'p' if i == 0 else None
    if freq == 4: return 'm' if i == 0 else None
    return 'b' + str(i)
def plan():
    out = []
    for gname, pu, pv in GROUPS:
        for u in range(pu, 8, 2):
            for v in range(pv, 8, 2):
                per = {}
                xs = range(2) if pu == 0 else range(4)
                ys = range(2) if pv == 0 else range(4)
                for x in xs:
                    for y in ys:
                        xn = evenvar(u, x) if pu == 0 else str(x)
                        yn = evenvar(v, y) if pv == 0 else str(y)
                        if xn is None or yn is None: continue
                        name = gname + '_' + xn + yn
                        for i, m in weights(u, v, x, y).items():
                            per.setdefault(i, []).append((m, name))
                out.append((u, v, per))
    return out
P = plan()
def values(f):
    s = [[f[x][y] + f[7-x][7-y] for y in range(8)] for x in range(4)]
    d = [[f[x][y] - f[7-x][7-y] for y in range(8)] for x in range(4)]
    g = {'ee': [[s[x][y] + s[x][7-y] for y in range(4)] for x in range(4)],
         'oo': [[s[x][y] - s[x][7-y] for y in range(4)] for x in range(4)],
         'oe': [[d[x][y] + d[x][7-y] for y in range(4)] for x in range(4)],
         'eo': [[d[x][y] - d[x][7-y] for y in range(4)] for x in range(4)]}
    val = {}
    def ev(arr, name):  # butterflies along one dim
        if name == 'p': return arr(0) + arr(3) + arr(1) + arr(2)
        if name == 'm': return arr(0) + arr(3) - arr(1) - arr(2)
        i = int(name[1]); return arr(i) - arr(3-i)
    for gname, pu, pv in GROUPS:
        G = g[gname]
        xk = ['p', 'm', 'b0', 'b1'] if pu == 0 else [str(i) for i in range(4)]
        yk = ['p', 'm', 'b0', 'b1'] if pv == 0 else [str(i) for i in range(4)]
        for xn in xk:
            for yn in yk:
                def col(x):  # value along y for fixed x
                    if pv == 0: return ev(lambda y: G[x][y], yn)
                    return G[x][int(yn)]
                if pu == 0: v = ev(col, xn)
                else: v = col(int(xn))
                val[gname + '_' + xn + yn] = v
    return val
def simulate(f):
    val = values(f); F = {}
    for u, v, per in P:
        acc = sum(C[i] * sum(m * val[n] for m, n in l) for i, l in per.items())
        if (u, v) in FLAG: r = (acc * 181 + 131072) >> 18
        else: r = (acc + 512) >> 10
        F[(u, v)] = max(-1023, min(1023, r))
    return F


def emit_body():
    L = []
    w = L.append
    used = set(n for _, _, per in P for l in per.values() for _, n in l)
    def bfly(src):  # src(i) -> expression name of g(i); returns dict name->expr
        return {'p': f'{src(0)} + {src(3)} + {src(1)} + {src(2)}', 'm': f'{src(0)} + {src(3)} - {src(1)} - {src(2)}',
                'b0': f'{src(0)} - {src(3)}', 'b1': f'{src(1)} - {src(2)}'}
    defs = []  # (name, expr)
    # ee: y first (per x), then x
    ee_y_needed = set()
    for n in sorted(used):
        g, rest = n.split('_')
        if g == 'ee':
            xn = rest[:1] if rest[0] in 'pm' else rest[:2]
            yn = rest[len(xn):]
            ee_y_needed.add(yn)
    for yn in sorted(ee_y_needed):
        for x in range(4):
            defs.append((f'ee{x}_{yn}', bfly(lambda i, x=x: f'ee{x}{i}')[yn]))
    for n in sorted(used):
        g, rest = n.split('_')
        if g == 'ee':
            xn = rest[:1] if rest[0] in 'pm' else rest[:2]
            yn = rest[len(xn):]
            defs.append((f'ee_{xn}{yn}', bfly(lambda i: f'ee{i}_{yn}')[xn]))
        elif g == 'oe':  # x odd (plain index), y even
            x = rest[0]; yn = rest[1:]
            defs.append((f'oe{x}_{yn}', bfly(lambda i: f'oe{x}{i}')[yn]))
        elif g == 'eo':  # x even, y odd
            xn = rest[:-1]; y = rest[-1]
            defs.append((f'eo_{xn}{y}', bfly(lambda i: f'eo{i}{y}')[xn]))
    def group_of_def(name):
        return name[:2]
    def varname(n):
        g, rest = n.split('_')
        if g == 'ee': return n
        if g == 'eo': return n
        if g == 'oe': return f'oe{rest[0]}_{rest[1:]}'
        return f'oo{rest}'
    sums = {}; order = []
    for u, v, per in P:
        for i, l in per.items():
            key = tuple(sorted((n, m) for m, n in l)); neg = tuple(sorted((n, -m) for m, n in l))
            k = min(key, neg)
            if k not in sums:
                sums[k] = f't{len(sums)}'; order.append(k)

    def term(n, m, first):
        v = varname(n); mag = abs(m)
        t = v if mag == 1 else f'{mag} * {v}'
        if first: return ('-' if m < 0 else '') + t
        return (' - ' if m < 0 else ' + ') + t
    def group_of_sum(k):
        return k[0][0][:2]
    GROUP_OF = {}
    for u, v, per in P:
        GROUP_OF[(u, v)] = ('ee' if u % 2 == 0 and v % 2 == 0 else 'oo' if u % 2 and v % 2 else 'oe' if u % 2 else 'eo')
    def coefficient_line(u, v, per):
        parts = []
        for i in sorted(per):
            l = per[i]
            key = tuple(sorted((n, m) for m, n in l)); neg = tuple(sorted((n, -m) for m, n in l))
            k = min(key, neg); sign = 1 if k == key else -1
            parts.append((sign, C[i], sums[k]))
        expr = ''
        for j, (sign, c, t) in enumerate(parts):
            expr += (('-' if sign < 0 else '') if j == 0 else (' - ' if sign < 0 else ' + ')) + f'{c} * {t}'
        fn = 'descale181' if (u, v) in FLAG else 'descale'
        return f'        out[{8 * u + v}][l] = {fn}({expr});'
    TITLES = {'ee': 'u and v even', 'oo': 'u and v odd', 'oe': 'u odd, v even', 'eo': 'u even, v odd'}
    # The fold and the row butterflies are the same for every group: a loop fills
    # the 64 group inputs; each group is then a loop of its own, short enough for
    # its values to stay in registers.
    for gi, g in enumerate(('ee', 'oo', 'oe', 'eo')):
        w(f'    for (int l = 0; l < lanes; l++) {{  // {TITLES[g]}')
        for k in range(16):
            w(f'        const int32_t {g}{k // 4}{k % 4} = groups[{gi}][{k}][l];')
        for name, expr in defs:
            if group_of_def(name) == g: w(f'        const int32_t {name} = {expr};')
        done = set()
        for u, v, per in sorted(P, key=lambda p: (p[0], p[1])):
            if GROUP_OF[(u, v)] != g: continue
            for i, l in per.items():
                key = tuple(sorted((n, m) for m, n in l)); neg = tuple(sorted((n, -m) for m, n in l))
                k = min(key, neg)
                if k in done: continue
                done.add(k)
                w(f'        const int32_t {sums[k]} = ' + ''.join(term(n, m, j == 0) for j, (n, m) in enumerate(k)) + ';')
            w(coefficient_line(u, v, per))
        w('    }')
    return L


def check():
    random.seed(1)
    worst = {0: 0.0, 1: 0.0}
    for t in range(2000):
        extreme = t % 2
        f = [[(random.choice((-128, 127)) if extreme else random.randint(-128, 127)) for _ in range(8)] for _ in range(8)]
        F, E = simulate(f), exact(f)
        for k in F:
            worst[extreme] = max(worst[extreme], abs(F[k] - max(-1023, min(1023, E[k]))))
    print('largest error: uniform blocks %.2f, extreme blocks %.2f' % (worst[0], worst[1]))


if __name__ == '__main__':
    if sys.argv[1:] == ['check']:
        check()
    else:
        print('\n'.join(emit_body()))
