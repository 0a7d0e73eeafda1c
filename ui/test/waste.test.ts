import { describe, expect, it } from 'vitest';
import { groupWaste, itemLabel, pruneDetails, pruneOutcome, wasteText, type WasteItem } from '../src/lib/waste';

function item(over: Partial<WasteItem> = {}): WasteItem {
  return {
    id: 'waste:detachedRevision:models--org--model@3f2a9c1b07de11aa22bb',
    modelId: 'hf-models--org--model',
    kind: 'detachedRevision',
    diskBytes: 1_200_000_000,
    paths: ['/h/.cache/huggingface/hub/models--org--model/snapshots/3f2a9c1b07de11aa22bb'],
    ...over,
  };
}

const incomplete = item({
  id: 'waste:incompleteDownload:models--org--model/abcd.incomplete',
  kind: 'incompleteDownload',
  diskBytes: 900_000_000,
});
const partial = item({
  id: 'waste:partialPull:sha256-dd',
  modelId: 'ollama-orphan-sha256-dd-partial',
  kind: 'partialPull',
  diskBytes: 40_000,
});

describe('groupWaste', () => {
  it('groups items by the row they belong to, in the order found, with their bytes', () => {
    const groups = groupWaste({ items: [item(), partial, incomplete] });
    expect([...groups.keys()]).toEqual(['hf-models--org--model', 'ollama-orphan-sha256-dd-partial']);
    expect(groups.get('hf-models--org--model')).toEqual({ items: [item(), incomplete], bytes: 2_100_000_000 });
    expect(groups.get('ollama-orphan-sha256-dd-partial')?.bytes).toBe(40_000);
  });

  it.each([null, undefined, 'x', {}, { items: 'no' }])('finds nothing in %j', (answer) => {
    expect(groupWaste(answer).size).toBe(0);
  });

  it('leaves out malformed items', () => {
    expect(groupWaste({ items: [{ id: 'x' }, null, item({ diskBytes: 5 })] }).get('hf-models--org--model')?.bytes).toBe(
      5,
    );
  });
});

describe('texts', () => {
  it.each([
    [[item({ diskBytes: 2_100_000_000 })], '2.10 GB in old revisions'],
    [[incomplete], '900.0 MB in unfinished downloads'],
    [[partial], '40.0 KB in partial pulls'],
    [[item({ kind: 'orphanBlob', diskBytes: 10 })], '10 B in unused blobs'],
    [[item(), incomplete, item()], '3.30 GB in old revisions and unfinished downloads'],
    [[item({ kind: 'somethingNew', diskBytes: 1 })], '1 B in leftovers'],
  ])('%#: %s', (items, text) => {
    const summary = { items, bytes: items.reduce((s, i) => s + i.diskBytes, 0) };
    expect(wasteText(summary)).toBe(text);
  });

  it.each([
    [item(), 'Old revision 3f2a9c1b07de (1.20 GB)'],
    [incomplete, 'Unfinished download abcd.incomplete (900.0 MB)'],
    [partial, 'Partial pull sha256-dd (40.0 KB)'],
    [item({ id: 'waste:orphanBlob:sha256-cc', kind: 'orphanBlob', diskBytes: 3 }), 'Unused blob sha256-cc (3 B)'],
  ])('labels %j', (i, label) => {
    expect(itemLabel(i)).toBe(label);
  });

  it('lists eight items, then how many more', () => {
    const items = Array.from({ length: 10 }, () => partial);
    const lines = pruneDetails({ items, bytes: 0 });
    expect(lines).toHaveLength(9);
    expect(lines[8]).toBe('and 2 more');
    expect(pruneDetails({ items: [partial], bytes: 0 })).toEqual(['Partial pull sha256-dd (40.0 KB)']);
  });

  it.each([
    [
      { pruned: ['a', 'b'], skipped: [], freedBytes: 2_000_000, entryIds: ['e'] },
      'Pruned 2.0 MB from org/model',
      false,
    ],
    [
      { pruned: ['a'], skipped: [{ id: 'b', reason: 'Not found in a fresh scan' }], freedBytes: 1000, entryIds: ['e'] },
      'Pruned 1 of 2 items (1.0 KB) from org/model. Not found in a fresh scan',
      true,
    ],
    [
      { pruned: [], skipped: [{ id: 'a', reason: 'Could not trash x: busy' }], freedBytes: 0, entryIds: [] },
      'Could not trash x: busy',
      true,
    ],
  ])('tells the outcome %#', (result, text, failed) => {
    expect(pruneOutcome(result, 2, 'org/model')).toEqual({ text, failed });
  });
});
