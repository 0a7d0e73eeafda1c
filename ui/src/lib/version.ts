// Update check: is the remote version newer than ours? Only the first three
// dotted parts count. A part that is missing or not a plain number compares
// as false both ways, so a malformed manifest never produces a banner.

function part(parts: string[], i: number): number {
  const p = parts[i];
  return p !== undefined && /^\d+$/.test(p) ? Number(p) : Number.NaN;
}

export function isNewerVersion(remote: string, local: string): boolean {
  const r = remote.split('.');
  const l = local.split('.');
  for (let i = 0; i < 2; i++) {
    const a = part(r, i);
    const b = part(l, i);
    if (a !== b) return a > b;
  }
  return part(r, 2) > part(l, 2);
}
