// @vitest-environment happy-dom
// Nothing moves under the pointer: rows that leave the table keep their
// places until the hand leaves the table or rests, and a click on a row that
// just came to the place under the pointer is ignored. The page has no
// layout here, so the rows stand on a fake screen: row i of the body at
// y = TOP + i * 52, its Trash button at x >= 800.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/ipc';
import { ROW_GUARD_MS } from '../src/lib/clickGuard';
import { HOLD_STILL_MS } from '../src/lib/rowHold';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeDisk } from './fakeDisk';
import { fakeBridge, LINUX_UA, model } from './helpers';

const TOP = 100;
const ROW = 52;
const BUTTON_X = 850;

const names = ['hub-repo', 'llama3:8b', 'qwen.gguf', 'phi3', 'mistral'];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setBridge(null);
});

/**
 * Lets time pass, with the page's answers and redraws in between: act()
 * holds redraws back until it ends, so time goes by in short steps.
 */
async function wait(ms = 0) {
  let left = ms;
  do {
    const step = Math.min(left, 25);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(step);
    });
    left -= step;
  } while (left > 0);
}

async function mount() {
  const models = names.map((name, i) => model({ id: `m${i}`, name, sizeBytes: (100 - i) * 1_000_000 }));
  const disk = fakeDisk(models);
  const fake = fakeBridge(disk.handlers);
  setBridge(fake.bridge);
  const store = createStore({ userAgent: LINUX_UA });
  const view = render(<Root store={store} />);
  await act(() => store.actions.scan());
  await wait();
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const body = () => [...view.container.querySelectorAll<HTMLElement>('tbody tr')];
  // What is at a point of the fake screen.
  const at = (x: number, y: number): Element | null => {
    const tr = body()[Math.floor((y - TOP) / ROW)];
    if (!tr) return null;
    if (x < 800) return tr.querySelector('td') ?? tr;
    return (
      tr.querySelector('.col-actions .action-btn--trash') ?? tr.querySelector('.col-actions') ?? tr.lastElementChild
    );
  };
  document.elementFromPoint = at as typeof document.elementFromPoint;
  const spot = (i: number) => ({ x: BUTTON_X, y: TOP + i * ROW + ROW / 2 });
  const hand = {
    moveTo(i: number) {
      const { x, y } = spot(i);
      fireEvent.pointerMove(at(x, y)!, { clientX: x, clientY: y });
    },
    click(i: number) {
      const { x, y } = spot(i);
      fireEvent.pointerDown(at(x, y)!, { clientX: x, clientY: y });
      fireEvent.click(at(x, y)!, { clientX: x, clientY: y, detail: 1 });
    },
    leave() {
      fireEvent.pointerLeave($('.table-wrap')!);
    },
  };
  // The table's rows, placeholders as "gone:<id>", without the trash rows at the end.
  const shown = () =>
    body()
      .map((tr) => tr.dataset.id!)
      .filter((id) => !/^(gone:)?trash-display-/.test(id));
  const trashed = () => fake.callsOf('move_to_trash').map((c) => c.args.modelName);
  return { store, fake, disk, $, body, hand, shown, trashed };
}

describe('a row that leaves the table', () => {
  it('keeps its place as a placeholder of one line until the pointer rests for 2 s', async () => {
    const { $, body, hand, shown } = await mount();
    hand.click(1);
    await wait(50);
    expect(shown()).toEqual(['m0', 'gone:m1', 'm2', 'm3', 'm4']);
    const place = body()[1]!;
    expect(place.className).toBe('row row--gone');
    expect(place.textContent).toBe('llama3:8b moved to Trash · Undo');
    // Undo sits at the left, where no button of the row was.
    expect(place.querySelector('.col-actions')).toBeNull();
    expect(place.querySelector('td')!.className).toBe('row-gone');
    // A whole row's height (the model's trash row is added at the end): nothing below it moved.
    expect($('tbody')!.style.height).toBe(`${(names.length + 1) * ROW}px`);
    expect($('.table-wrap')!.style.getPropertyValue('--row-h')).toBe('52px');

    await wait(HOLD_STILL_MS - 100);
    expect(shown()).toEqual(['m0', 'gone:m1', 'm2', 'm3', 'm4']);
    await wait(100);
    expect(shown()).toEqual(['m0', 'm2', 'm3', 'm4']);
  });

  it('stays while the hand keeps moving over the table, and closes up when it leaves', async () => {
    const { hand, shown } = await mount();
    hand.click(0);
    await wait(50);
    for (let i = 0; i < 4; i++) {
      await wait(1500);
      hand.moveTo(i % 3);
    }
    expect(shown()).toEqual(['gone:m0', 'm1', 'm2', 'm3', 'm4']);
    hand.leave();
    await wait();
    expect(shown()).toEqual(['m1', 'm2', 'm3', 'm4']);
  });

  it('closes up at once when the pointer was not over the table', async () => {
    const { store, shown } = await mount();
    await act(() => store.actions.trashOne(store.derived().rows[2]!));
    await wait();
    expect(shown()).toEqual(['m0', 'm1', 'm3', 'm4']);
  });

  it('puts its own row back with the placeholder Undo, into the same place', async () => {
    const { $, body, fake, hand, shown } = await mount();
    hand.click(1);
    await wait(50);
    hand.moveTo(0);
    await wait(ROW_GUARD_MS);
    fireEvent.click(body()[1]!.querySelector('.row-gone__undo')!);
    await wait(50);
    expect(fake.callsOf('restore_many_from_trash').map((c) => c.args)).toEqual([{ entryIds: ['e-m1'] }]);
    expect(shown()).toEqual(['m0', 'm1', 'm2', 'm3', 'm4']);
    expect($('.toast')!.textContent).toBe('✓Restored successfully');
  });
});

describe('clicks aimed at a row', () => {
  it('trash the row aimed at when the second click follows within 250 ms', async () => {
    const { $, fake, hand, shown, trashed } = await mount();
    hand.click(0);
    await wait(100);
    hand.moveTo(1);
    await wait(150);
    hand.click(1);
    await wait(50);
    expect(trashed()).toEqual(['hub-repo', 'llama3:8b']);
    expect(shown()).toEqual(['gone:m0', 'gone:m1', 'm2', 'm3', 'm4']);
    // One action: the toast's Undo puts both back.
    expect($('.toast .toast__message')!.textContent).toBe('Moved 2 models to Trash');
    fireEvent.click($('.toast__action')!);
    await wait(50);
    expect(fake.callsOf('restore_many_from_trash').map((c) => c.args)).toEqual([{ entryIds: ['e-m0', 'e-m1'] }]);
    expect(shown()).toEqual(['m0', 'm1', 'm2', 'm3', 'm4']);
  });

  it('trash one row for four clicks 250 ms apart on one spot', async () => {
    const { hand, shown, trashed } = await mount();
    for (let i = 0; i < 4; i++) {
      hand.click(0);
      await wait(250);
    }
    expect(trashed()).toEqual(['hub-repo']);
    expect(shown()).toEqual(['gone:m0', 'm1', 'm2', 'm3', 'm4']);
  });

  it('are ignored on a row that came to the place under the pointer less than 600 ms ago', async () => {
    const { hand, shown, trashed } = await mount();
    hand.click(0);
    await wait(HOLD_STILL_MS + 50);
    // The rows closed up under the resting hand: m1 is now where m0 was.
    expect(shown()).toEqual(['m1', 'm2', 'm3', 'm4']);
    hand.click(0);
    await wait(50);
    // Moving on to the next row, which also slid up, does not help.
    hand.moveTo(1);
    hand.click(1);
    await wait(50);
    expect(trashed()).toEqual(['hub-repo']);
    await wait(ROW_GUARD_MS);
    hand.click(1);
    await wait(50);
    expect(trashed()).toEqual(['hub-repo', 'qwen.gguf']);
  });

  it('act at once on a row that kept its place', async () => {
    const { hand, trashed } = await mount();
    hand.moveTo(3);
    hand.click(3);
    await wait(50);
    expect(trashed()).toEqual(['phi3']);
  });
});
