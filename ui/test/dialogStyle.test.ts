import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// The declarations of every rule of the style sheet whose selector list names `selector`.
function rulesOf(css: string, selector: string): string[] {
  const out: string[] = [];
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of plain.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selectors = m[1]!.split(',').map((s) => s.trim());
    if (selectors.includes(selector)) out.push(m[2]!);
  }
  return out;
}

function colourOf(css: string, selector: string): string | undefined {
  let colour: string | undefined;
  for (const body of rulesOf(css, selector)) {
    const m = /(?:^|;)\s*color:\s*([^;]+)/.exec(body);
    if (m) colour = m[1]!.trim();
  }
  return colour;
}

describe('confirmation dialogs', () => {
  const css = readFileSync(new URL('../src/styles.css', import.meta.url), 'utf8');

  it('list their items in the normal text colour', () => {
    expect(colourOf(css, '.dialog__detail')).toBe('var(--text)');
  });

  it('keep red for the destructive button only', () => {
    const dialogRules = [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)].filter((m) =>
      m[1]!.includes('.dialog'),
    );
    const red = dialogRules.filter((m) => /var\(--(red|risky)[\w-]*\)/.test(m[2]!)).map((m) => m[1]!.trim());
    expect(red).toEqual(['.dialog__confirm--danger', '.dialog__confirm--danger:hover']);
  });
});
