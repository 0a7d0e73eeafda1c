// The scan's error texts as the user sees them: each different text once, in
// the order found, with how often it came.

export interface Problem {
  text: string;
  count: number;
}

export function problemList(errors: readonly unknown[] | null | undefined): Problem[] {
  if (!Array.isArray(errors)) return [];
  const byText = new Map<string, Problem>();
  for (const e of errors) {
    if (typeof e !== 'string' || e.trim() === '') continue;
    const known = byText.get(e);
    if (known) known.count += 1;
    else byText.set(e, { text: e, count: 1 });
  }
  return [...byText.values()];
}

/** "1 problem", "3 problems"; counts every text, repeated ones included. */
export function problemsLabel(problems: readonly Problem[]): string {
  const n = problems.reduce((sum, p) => sum + p.count, 0);
  return `${n} problem${n === 1 ? '' : 's'}`;
}
