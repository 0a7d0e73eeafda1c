import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// Every text of the page stands out from what is behind it by at least 4.5:1,
// in the dark scheme and in the light one. The colours are the style sheet's
// variables: :root holds the dark ones, html[data-scheme='light'] what the
// light scheme changes. Each rule that colours text is paired with its own
// background when it has one (a translucent one laid over the page), and
// otherwise with every surface a text can stand on.

const CSS = readFileSync(new URL('../src/styles.css', import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

type Rgba = [number, number, number, number];

interface Rule {
  selector: string;
  decls: Map<string, string>;
}

function rules(css: string): Rule[] {
  const out: Rule[] = [];
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const decls = new Map<string, string>();
    for (const d of m[2]!.split(';')) {
      const at = d.indexOf(':');
      if (at > 0) decls.set(d.slice(0, at).trim(), d.slice(at + 1).trim());
    }
    out.push({ selector: m[1]!.trim().replace(/\s+/g, ' '), decls });
  }
  return out;
}

const RULES = rules(CSS);

function variablesOf(selector: string): Map<string, string> {
  const vars = new Map<string, string>();
  for (const r of RULES) {
    if (r.selector !== selector) continue;
    for (const [k, v] of r.decls) if (k.startsWith('--')) vars.set(k, v);
  }
  return vars;
}

const DARK = variablesOf(':root');
const LIGHT = new Map([...DARK, ...variablesOf("html[data-scheme='light']")]);
const SCHEMES = { dark: DARK, light: LIGHT } as const;

function parseColour(text: string, vars: Map<string, string>, depth = 0): Rgba | null {
  const value = text.trim();
  const ref = /^var\((--[\w-]+)\)$/.exec(value);
  if (ref) {
    const next = vars.get(ref[1]!);
    return next === undefined || depth > 8 ? null : parseColour(next, vars, depth + 1);
  }
  const hex = /^#([0-9a-f]{3,8})$/i.exec(value);
  if (hex) {
    let h = hex[1]!;
    if (h.length === 3 || h.length === 4) h = [...h].map((c) => c + c).join('');
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
  }
  const rgb = /^rgba?\(([^)]*)\)$/.exec(value);
  if (rgb) {
    const [r, g, b, a = 1] = rgb[1]!
      .split(/[\s,/]+/)
      .filter(Boolean)
      .map(Number);
    return [r!, g!, b!, a];
  }
  return null;
}

/** A translucent colour laid over an opaque one. */
function over(top: Rgba, base: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + base[i]! * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const f = (v: number) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

export function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

// The surfaces a text without a background of its own can stand on.
const SURFACES = ['--bg', '--surface', '--row-hover', '--row-selected', '--input-bg'];

interface Pair {
  what: string;
  fg: string;
  bg: string;
}

function backgroundOf(rule: Rule): string | null {
  const bg = rule.decls.get('background') ?? rule.decls.get('background-color');
  if (!bg) return null;
  const simple = /^var\(--[\w-]+\)$/.exec(bg);
  if (simple) return bg;
  // A tint laid over a surface, as `linear-gradient(var(--x), var(--x)), var(--bg)`.
  const layered = /^linear-gradient\((var\(--[\w-]+\)), \1\), (var\(--[\w-]+\))$/.exec(bg);
  return layered ? `${layered[1]} over ${layered[2]}` : null;
}

function pairs(): Pair[] {
  const out: Pair[] = [];
  for (const rule of RULES) {
    const fg = rule.decls.get('color');
    if (!fg || !fg.startsWith('var(')) continue;
    const bg = backgroundOf(rule);
    // A translucent background shows the surface under it.
    for (const s of SURFACES) out.push({ what: rule.selector, fg, bg: bg ? `${bg} over var(${s})` : `var(${s})` });
  }
  // The focus ring is drawn around controls on every surface.
  for (const s of SURFACES) out.push({ what: 'focus ring', fg: 'var(--focus)', bg: `var(${s})` });
  return out;
}

function ratioOf(pair: Pair, vars: Map<string, string>): number {
  const page = parseColour('var(--bg)', vars)!;
  const layers = pair.bg.split(' over ').reverse();
  let bg = page;
  for (const layer of layers) {
    const c = parseColour(layer, vars);
    if (!c) throw new Error(`${pair.what}: cannot read ${layer}`);
    bg = over(c, bg);
  }
  const fg = parseColour(pair.fg, vars);
  if (!fg) throw new Error(`${pair.what}: cannot read ${pair.fg}`);
  return contrast(over(fg, bg), bg);
}

describe('contrast of the two colour schemes', () => {
  const all = pairs();

  it('finds the texts of the style sheet', () => {
    expect(all.length).toBeGreaterThan(100);
    expect(all.some((p) => p.what === '.toast--success' && p.bg.startsWith('var(--toast-success-bg) over'))).toBe(true);
  });

  it('gives the light scheme the page colour the window paints first', () => {
    expect(DARK.get('--bg')).toBe('#0f0f0f');
    expect(LIGHT.get('--bg')).toBe('#fafafa');
  });

  it('changes every colour in the light scheme that the dark one sets', () => {
    const kept = [...DARK]
      .filter(([, v]) => parseColour(v, DARK) !== null && !v.startsWith('var('))
      .filter(([k]) => LIGHT.get(k) === DARK.get(k))
      .map(([k]) => k)
      // The stores' own colours and white are the same in both.
      .filter((k) => !k.startsWith('--src-') && k !== '--white');
    expect(kept).toEqual([]);
  });

  it.each(Object.entries(SCHEMES))('%s: every text is at least 4.5:1 against its background', (_, vars) => {
    const low = all
      .map((p) => ({ ...p, ratio: Math.round(ratioOf(p, vars) * 100) / 100 }))
      .filter((p) => p.ratio < 4.5)
      .map((p) => `${p.what}: ${p.fg} on ${p.bg} is ${p.ratio}:1`);
    expect(low).toEqual([]);
  });

  it('tells a low contrast', () => {
    const grey = new Map([
      ['--bg', '#777777'],
      ['--t', '#888888'],
    ]);
    expect(ratioOf({ what: 'x', fg: 'var(--t)', bg: 'var(--bg)' }, grey)).toBeLessThan(1.5);
    expect(contrast([0, 0, 0, 1], [255, 255, 255, 1])).toBeCloseTo(21, 5);
  });
});
