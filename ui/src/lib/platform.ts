// The few words that differ between desktops, chosen once from the web
// view's user agent. On Linux the last case applies.

export interface PlatformWords {
  trashWord: string;
  revealTooltip: string;
  rowTrashButton: string;
}

export function platformWords(userAgent: string): PlatformWords {
  if (userAgent.includes('Windows')) {
    return { trashWord: 'Recycle Bin', revealTooltip: 'Show in File Explorer', rowTrashButton: 'Delete' };
  }
  if (userAgent.includes('Macintosh')) {
    return { trashWord: 'Trash', revealTooltip: 'Reveal in Finder', rowTrashButton: 'Trash' };
  }
  return { trashWord: 'Trash', revealTooltip: 'Show in file manager', rowTrashButton: 'Trash' };
}
