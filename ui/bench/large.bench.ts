// The table's interactions at 100,000 rows, each as the store does it for a
// click or a key: the derived rows the view draws are worked out afresh. The
// view draws only the rows in sight (about twenty), so these are the costs
// that grow with the scan.

import { bench, describe } from 'vitest';
import { setBridge } from '../src/ipc';
import { createStore } from '../src/state/store';
import { syntheticScan } from './synthetic';

const ROWS = 100_000;
const scan = syntheticScan(ROWS);

async function scannedStore() {
  setBridge(async (command) => {
    if (command === 'scan_all') return scan;
    if (command === 'scan_trash' || command === 'get_custom_paths') return [];
    throw `no ${command}`;
  });
  const store = createStore({ userAgent: 'Linux' });
  await store.actions.scan();
  store.derived();
  // What the page does while the user reads the new result.
  await new Promise((resolve) => setTimeout(resolve, 400));
  return store;
}

const store = await scannedStore();
const { actions } = store;

describe(`${ROWS.toLocaleString('en-US')} rows`, () => {
  bench('a new scan result: duplicates, counts, default sort by size', async () => {
    await actions.scan();
    store.derived();
  });

  bench(
    'sort by name, either direction (order known)',
    () => {
      actions.sort('name');
      store.derived();
    },
    {
      setup: () => {
        actions.sort('name');
        store.derived();
      },
    },
  );

  bench('sort by size, either direction', () => {
    actions.sort('sizeBytes');
    store.derived();
  });

  bench('sort by date, either direction', () => {
    actions.sort('lastModified');
    store.derived();
  });

  let typed = 0;
  const needles = ['l', 'll', 'lla', 'llam', 'llama', 'llama-', 'qwen', 'q4', 'model-99', ''];
  bench('filter: one key stroke in the search field', () => {
    actions.setFilter(needles[typed++ % needles.length]!);
    store.derived();
  });

  bench('select all, then none (the header checkbox)', () => {
    actions.setFilter('');
    actions.toggleVisible();
    store.derived();
  });

  bench('untick one row after select all, then tick it again', () => {
    const id = store.derived().visibleRows[5]!.id;
    actions.toggleOne(id);
    store.derived();
    actions.toggleOne(id);
    store.derived();
  });

  bench('switch tab', () => {
    actions.setTab(store.getState().activeTab === 'all' ? 'huggingface' : 'all');
    store.derived();
  });
});

describe(`${ROWS.toLocaleString('en-US')} rows, first sort by name of a scan`, () => {
  bench('collation order worked out once, then kept', async () => {
    await actions.scan();
    actions.sort('name');
    store.derived();
    actions.sort('sizeBytes');
  });
});
