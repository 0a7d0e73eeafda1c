import { describe, expect, it } from 'vitest';
import {
  bannerText,
  copyLine,
  currentName,
  duplicateHolders,
  groupName,
  groupNotes,
  hashingText,
  linkOutcome,
  linkQuestion,
  readGroups,
  scanProgressText,
  summarizeDuplicates,
  winnable,
  type DuplicateGroup,
} from '../src/lib/duplicates';

const HEX = 'a'.repeat(64);

function group(over: Partial<DuplicateGroup> = {}): DuplicateGroup {
  return {
    sha256: HEX,
    sizeBytes: 4_000_000_000,
    copies: [
      {
        path: `/home/alice/.ollama/models/blobs/sha256-${HEX}`,
        modelId: 'ollama-llama3:8b',
        source: 'Ollama',
        device: 1,
        inode: 10,
      },
      {
        path: '/home/alice/.lmstudio/models/org/repo/llama3-8b.Q4_K_M.gguf',
        modelId: 'lmstudio-llama3',
        source: 'LmStudio',
        device: 1,
        inode: 11,
      },
      {
        path: `/home/alice/.cache/huggingface/hub/models--org--repo/blobs/${HEX}`,
        modelId: 'hf-models--org--repo',
        source: 'HuggingFace',
        device: 1,
        inode: 12,
      },
    ],
    alreadyLinked: false,
    sameFileSystem: true,
    reclaimableBytes: 8_000_000_000,
    ...over,
  };
}

describe('reading find_duplicates', () => {
  it('keeps well-formed groups of two copies or more, largest win first', () => {
    const small = group({ sha256: 'b'.repeat(64), reclaimableBytes: 100_000_000 });
    const answer = {
      groups: [
        small,
        group(),
        { sha256: 'c', sizeBytes: 1, copies: [group().copies[0]] },
        { sha256: 5, sizeBytes: 1, copies: [] },
        null,
        { ...group({ sha256: 'd'.repeat(64) }), copies: [{ path: 1 }, group().copies[0]] },
      ],
    };
    expect(readGroups(answer).map((g) => g.sha256)).toEqual([HEX, 'b'.repeat(64)]);
  });

  it.each([[null], [undefined], [{}], [{ groups: 'x' }], ['text']])('reads %j as no groups', (answer) => {
    expect(readGroups(answer)).toEqual([]);
  });

  it('takes missing flags as the safe reading', () => {
    const { alreadyLinked, sameFileSystem, reclaimableBytes, ...bare } = group();
    void alreadyLinked;
    void sameFileSystem;
    void reclaimableBytes;
    expect(readGroups({ groups: [bare] })[0]).toMatchObject({
      alreadyLinked: false,
      sameFileSystem: true,
      reclaimableBytes: 0,
    });
  });
});

describe('what the window says', () => {
  it('sums the groups worth linking for the banner', () => {
    const linked = group({ sha256: 'e'.repeat(64), alreadyLinked: true, reclaimableBytes: 0 });
    const summary = summarizeDuplicates([group(), linked]);
    expect(summary).toEqual({ bytes: 12_000_000_000, places: 3, reclaimableBytes: 8_000_000_000, groups: 1 });
    expect(bannerText(summary)).toBe('12.00 GB of identical model files in 3 places');
    expect(winnable([group(), linked])).toHaveLength(1);
  });

  it('names a group by a copy whose name reads as a model', () => {
    expect(groupName(group())).toBe('llama3-8b.Q4_K_M.gguf');
    const blobsOnly = group({ copies: [group().copies[0]!, group().copies[2]!] });
    expect(groupName(blobsOnly)).toBe(`sha256-${HEX}`);
  });

  it('writes one line per copy with its source', () => {
    expect(copyLine(group().copies[1]!)).toBe('LM Studio · ~/.lmstudio/models/org/repo/llama3-8b.Q4_K_M.gguf');
  });

  it.each([
    [{}, []],
    [{ alreadyLinked: true }, ['Already linked: the copies share one file on disk']],
    [{ sameFileSystem: false }, ['Copies on another file system are left as they are']],
  ])('notes %j', (over, notes) => {
    expect(groupNotes(group(over))).toEqual(notes);
  });

  it('asks before linking one group, listing its copies', () => {
    const q = linkQuestion([group()]);
    expect(q.title).toBe('Link the 3 copies of llama3-8b.Q4_K_M.gguf?');
    expect(q.message).toContain('which frees 8.00 GB');
    expect(q.message).toContain('Each tool still finds its file where it was');
    expect(q.details).toEqual(group().copies.map(copyLine));
  });

  it('asks before linking several groups, listing the groups', () => {
    const other = group({ sha256: 'f'.repeat(64), reclaimableBytes: 1_000_000_000 });
    const q = linkQuestion([group(), other]);
    expect(q.title).toBe('Link the copies of 2 files?');
    expect(q.message).toContain('which frees 9.00 GB');
    expect(q.details).toEqual([
      'llama3-8b.Q4_K_M.gguf: 3 copies, frees 8.00 GB',
      'llama3-8b.Q4_K_M.gguf: 3 copies, frees 1.00 GB',
    ]);
  });

  it.each([
    [{ linked: ['/a', '/b'], skipped: [], freedBytes: 8_000_000_000 }, 'Linked 2 copies · freed 8.00 GB', false],
    [{ linked: ['/a'], skipped: [], freedBytes: 4_000_000_000 }, 'Linked 1 copy · freed 4.00 GB', false],
    [
      {
        linked: ['/a'],
        skipped: [
          { path: '/home/alice/b.gguf', reason: 'The file changed since it was hashed' },
          { path: '/c', reason: 'x' },
        ],
        freedBytes: 4_000_000_000,
      },
      'Linked 1 copy · freed 4.00 GB. ~/b.gguf: The file changed since it was hashed (and 1 more left as they were)',
      true,
    ],
    [
      { linked: [], skipped: [{ path: '/m/c', reason: 'On another file system' }], freedBytes: 0 },
      '/m/c: On another file system',
      true,
    ],
  ])('reports a link result', (result, text, failed) => {
    expect(linkOutcome(result)).toEqual({ text, failed });
  });

  it('marks the records holding a copy worth linking', () => {
    const linked = group({
      sha256: 'e'.repeat(64),
      alreadyLinked: true,
      copies: [{ ...group().copies[0]!, modelId: 'gone' }],
    });
    const holders = duplicateHolders([group(), linked]);
    expect([...holders.ids].sort()).toEqual(['hf-models--org--repo', 'lmstudio-llama3', 'ollama-llama3:8b']);
    expect(holders.paths.size).toBe(3);
  });

  it('writes the progress lines', () => {
    expect(hashingText('Hashing', 1_200_000_000, 8_400_000_000)).toBe('Hashing… 1.20 GB of 8.40 GB');
    expect(hashingText('Checking and linking', 0, 0)).toBe('Checking and linking…');
    expect(currentName('/home/alice/models/a.gguf')).toBe('a.gguf');
    expect(currentName(null)).toBe('');
    expect(scanProgressText(12_345, 'lmstudio')).toBe('Scanning… 12,345 folders · LM Studio');
    expect(scanProgressText(1, 'loose')).toBe('Scanning… 1 folder · Downloads, Documents & Desktop');
    expect(scanProgressText(7, 'newstore')).toBe('Scanning… 7 folders · newstore');
    expect(scanProgressText(7, 'constructor')).toBe('Scanning… 7 folders · constructor');
    expect(scanProgressText(0, null)).toBe('Scanning… 0 folders');
  });
});
