import { afterEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/ipc';
import { setStores, sourceLabel, storeList, tabSources } from '../src/lib/sources';
import { summarize } from '../src/lib/rows';
import { loadStores } from '../src/state/stores';
import { fakeBridge, model } from './helpers';
import fixture from './stores.json';

afterEach(() => {
  setBridge(null);
  setStores(fixture.stores);
});

describe('loadStores', () => {
  it('takes the stores get_stores answers, labels, tabs and totals included', async () => {
    const fake = fakeBridge({
      get_stores: () => ({
        stores: [
          ...fixture.stores,
          { id: 'NewTool', label: 'New Tool', tab: 'others', summaryKey: 'newToolBytes', colour: 'others' },
        ],
      }),
    });
    setBridge(fake.bridge);
    expect(await loadStores()).toBe(true);
    expect(fake.commands()).toEqual(['get_stores']);
    expect(storeList()).toHaveLength(fixture.stores.length + 1);
    // A store the core added is labelled, tabbed and summed with no change here.
    expect(sourceLabel('NewTool')).toBe('New Tool');
    expect(tabSources('others')).toContain('NewTool');
    const summary = summarize([model({ source: 'NewTool', sizeBytes: 5 }), model({ source: 'Jan', sizeBytes: 2 })]);
    expect(summary.newToolBytes).toBe(5);
    expect(summary.janBytes).toBe(2);
    expect(summary.totalBytes).toBe(7);
  });

  it.each([
    [
      'fails',
      () => {
        throw 'no such command';
      },
    ],
    ['answers something else', () => [1, 2]],
  ])('keeps the stores it has when the core %s', async (_what, answer) => {
    setBridge(fakeBridge({ get_stores: answer }).bridge);
    expect(await loadStores()).toBe(false);
    expect(storeList()).toHaveLength(fixture.stores.length);
  });
});
