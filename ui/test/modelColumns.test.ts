// The records of a long scan cross the bridge as columns; the page makes of
// them the same records the list form gives, with every field.
import { describe, expect, it } from 'vitest';
import { modelsFromColumns, scanFromAnswer, type ModelColumns, type SentModel } from '../src/lib/modelColumns';

const full: SentModel = {
  id: 'ollama-a-b',
  name: 'a:b',
  source: 'Ollama',
  sizeBytes: 20,
  reclaimableBytes: 5,
  primaryPath: '/p',
  allPaths: ['/p', '/q'],
  lastModified: 7,
  deleteRisk: 'Risky',
  quantization: 'Q4_K_M',
  description: 'Shares 1 layer',
  isLarge: false,
  partialHash: '00000000000000ff',
  diskBytes: 4096,
  lastUsed: 1_700_000_000,
  usedBy: [{ kind: 'link', path: '/l/x', name: 'x' }],
};
const plain: SentModel = {
  ...full,
  id: 'loose-x',
  primaryPath: '/h/x.gguf',
  allPaths: ['/h/x.gguf'],
  quantization: null,
  description: null,
  partialHash: null,
  lastUsed: null,
  usedBy: [],
};

/** Columns as the core writes them (its to_columns). */
function columnsOf(models: SentModel[]): ModelColumns {
  const keys = Object.keys(full) as (keyof ModelColumns)[];
  const out = Object.fromEntries(keys.map((k) => [k, models.map((m) => m[k])])) as unknown as ModelColumns;
  out.allPaths = models.map((m) => (m.allPaths.length === 1 && m.allPaths[0] === m.primaryPath ? null : m.allPaths));
  return out;
}

describe('records sent as columns', () => {
  it('are the records of the list form, every field included', () => {
    const models = modelsFromColumns(columnsOf([full, plain]));
    expect(models).toEqual([full, plain]);
    expect(models!.map((m) => Object.keys(m))).toEqual([Object.keys(full), Object.keys(full)]);
  });

  it('make a scan result like the list form; the list form passes as it is', () => {
    const answer = {
      summary: { totalBytes: 25 },
      errors: ['oops'],
      placesLooked: ['/h'],
      modelColumns: columnsOf([full, plain]),
    };
    expect(scanFromAnswer(answer)).toEqual({
      summary: { totalBytes: 25 },
      errors: ['oops'],
      placesLooked: ['/h'],
      models: [full, plain],
    });
    const listed = { models: [full], summary: { totalBytes: 20 }, errors: [] };
    expect(scanFromAnswer(listed)).toBe(listed);
    expect(scanFromAnswer({ ...answer, scannedAt: 9 })).toMatchObject({ scannedAt: 9, models: [full, plain] });
    expect(scanFromAnswer(null)).toBeNull();
  });

  it('of unequal lengths or a missing field are no records', () => {
    const short = { ...columnsOf([full, plain]), name: ['a:b'] };
    const missing: Partial<ModelColumns> = columnsOf([full]);
    delete missing.usedBy;
    expect(modelsFromColumns(short)).toBeNull();
    expect(modelsFromColumns(missing as ModelColumns)).toBeNull();
    // The scan slice then refuses the answer, which has no list of records.
    expect(scanFromAnswer({ summary: { totalBytes: 0 }, errors: [], modelColumns: short })).not.toHaveProperty(
      'models',
    );
  });
});
