// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { setBridge, type Bridge, type ProgressListener } from '../src/ipc';
import type { DuplicateGroup, LinkResult } from '../src/lib/duplicates';
import { Root } from '../src/Root';
import { createStore } from '../src/state/store';
import { fakeBridge, type Handler, LINUX_UA, model, scanResult } from './helpers';

afterEach(() => {
  cleanup();
  setBridge(null);
});

const HEX = '3'.repeat(64);
const ollama = model({
  id: 'ollama-llama3:8b',
  name: 'llama3:8b',
  source: 'Ollama',
  sizeBytes: 4_000_010_000,
  primaryPath: '/home/alice/.ollama/models/manifests/registry.ollama.ai/library/llama3/8b',
  allPaths: [`/home/alice/.ollama/models/blobs/sha256-${HEX}`],
});
const lmstudio = model({
  id: 'lmstudio-llama3',
  name: 'llama3-8b.gguf',
  sizeBytes: 4_000_000_000,
  primaryPath: '/home/alice/.lmstudio/models/org/repo/llama3-8b.gguf',
});
const hub = model({ id: 'hf-models--org--repo', name: 'org/repo', source: 'HuggingFace', sizeBytes: 4_100_000_000 });
const plain = model({ id: 'lmstudio-plain', name: 'plain' });

const GROUP: DuplicateGroup = {
  sha256: HEX,
  sizeBytes: 4_000_000_000,
  copies: [
    {
      path: `/home/alice/.ollama/models/blobs/sha256-${HEX}`,
      modelId: 'other-id',
      source: 'Ollama',
      device: 1,
      inode: 1,
    },
    { path: lmstudio.primaryPath, modelId: lmstudio.id, source: 'LmStudio', device: 1, inode: 2 },
    {
      path: `/home/alice/.cache/huggingface/hub/models--org--repo/blobs/${HEX}`,
      modelId: hub.id,
      source: 'HuggingFace',
      device: 1,
      inode: 3,
    },
  ],
  alreadyLinked: false,
  sameFileSystem: true,
  reclaimableBytes: 8_000_000_000,
};

// A bridge whose long commands are driven by the test: each call waits for
// `finish`, and `report` sends its progress.
interface Held {
  command: string;
  args: Record<string, unknown>;
  report: ProgressListener;
  finish: (value: unknown) => void;
  fail: (reason: unknown) => void;
  cancelled: boolean;
}

function heldBridge(held: string[], handlers: Record<string, Handler>) {
  const fake = fakeBridge(handlers);
  const calls: Held[] = [];
  const bridge: Bridge = (command, args, onProgress) => {
    if (!held.includes(command)) return fake.bridge(command, args, onProgress);
    fake.calls.push({ command, args });
    let finish!: (value: unknown) => void;
    let fail!: (reason: unknown) => void;
    const promise = new Promise<unknown>((resolve, reject) => {
      finish = resolve;
      fail = reject;
    }) as Promise<unknown> & { cancel?: () => void };
    const call: Held = { command, args, report: onProgress ?? (() => {}), finish, fail, cancelled: false };
    promise.cancel = () => {
      call.cancelled = true;
    };
    calls.push(call);
    return promise;
  };
  return { ...fake, bridge, held: calls };
}

async function mount(handlers: Record<string, Handler> = {}, held: string[] = []) {
  const fake = heldBridge(held, {
    scan_all: () => scanResult([ollama, lmstudio, hub, plain]),
    find_duplicates: () => ({ groups: [GROUP] }),
    ...handlers,
  });
  setBridge(fake.bridge);
  let clock = 1_000_000;
  const store = createStore({ userAgent: LINUX_UA, clock: () => clock });
  const view = render(<Root store={store} />);
  const $ = (sel: string) => view.container.querySelector<HTMLElement>(sel);
  const $$ = (sel: string) => [...view.container.querySelectorAll<HTMLElement>(sel)];
  await act(() => store.actions.init());
  const later = () => (clock += 10_000);
  return { fake, store, $, $$, later };
}

describe('identical model files', () => {
  it('are looked for after a scan, shown in a banner and marked on their rows', async () => {
    const { fake, $, $$ } = await mount();
    fireEvent.click($('.topbar__scan-btn')!);
    await waitFor(() => expect($('.dup-banner')).not.toBeNull());
    expect(fake.callsOf('find_duplicates')[0]!.args).toEqual({ includeLoose: false });
    expect($('.dup-banner__text')!.textContent).toBe(
      '12.00 GB of identical model files in 3 places · linking the copies frees 8.00 GB',
    );
    // By path (the Ollama tag holds the blob) and by model id.
    for (const m of [ollama, lmstudio, hub]) expect($(`tr[data-id="${m.id}"] .badge--dup`)).not.toBeNull();
    expect($(`tr[data-id="${plain.id}"] .badge--dup`)).toBeNull();
    expect($('.dup-panel')).toBeNull();

    fireEvent.click($('.dup-banner__open')!);
    await waitFor(() => expect($('.dup-panel')).not.toBeNull());
    const item = $(`.dup-group[data-sha256="${HEX}"]`)!;
    expect(item.querySelector('.cell-name__text')!.textContent).toBe('llama3-8b.gguf');
    expect(item.querySelector('.dup-group__meta')!.textContent).toBe('3 copies of 4.00 GB');
    expect([...item.querySelectorAll('.cell-name__path')].map((e) => e.textContent)).toEqual([
      `Ollama · ~/.ollama/models/blobs/sha256-${HEX}`,
      'LM Studio · ~/.lmstudio/models/org/repo/llama3-8b.gguf',
      `HuggingFace · ~/.cache/huggingface/hub/models--org--repo/blobs/${HEX}`,
    ]);
    expect(item.querySelector('.dup-group__win')!.textContent).toBe('Frees 8.00 GB');
    // One group: no button for all.
    expect($('.dup-panel__link-all')).toBeNull();
    fireEvent.keyDown(document, { key: 'Escape' });
    await waitFor(() => expect($('.dup-panel')).toBeNull());
    expect($$('.dup-banner')).toHaveLength(1);
  });

  it('shows no banner when nothing is to win, and notes linked groups in the list', async () => {
    const linked = { ...GROUP, sha256: 'e'.repeat(64), alreadyLinked: true, reclaimableBytes: 0 };
    const { $, store } = await mount({ find_duplicates: () => ({ groups: [linked] }) });
    await act(() => store.actions.scan());
    await waitFor(() => expect(store.getState().duplicates).toHaveLength(1));
    expect($('.dup-banner')).toBeNull();
    expect($('.badge--dup')).toBeNull();
  });

  it('shows the hashing with its file and stops it on Cancel, keeping quiet about the groups', async () => {
    const { $, store, fake } = await mount({}, ['find_duplicates']);
    await act(() => store.actions.scan());
    await waitFor(() => expect(fake.held).toHaveLength(1));
    const find = fake.held[0]!;
    act(() => find.report(1_200_000_000, 8_400_000_000, '/home/alice/.lmstudio/models/org/repo/llama3-8b.gguf'));
    await waitFor(() => expect($('.dup-banner--working')).not.toBeNull());
    expect($('.dup-banner__text')!.textContent).toBe('Hashing… 1.20 GB of 8.40 GB · llama3-8b.gguf');
    expect($('.dup-banner__text')!.title).toBe('/home/alice/.lmstudio/models/org/repo/llama3-8b.gguf');
    expect($('.dup-banner--working [role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('1200000000');
    // A report without a file keeps the one named before.
    act(() => find.report(2_400_000_000, 8_400_000_000));
    await waitFor(() =>
      expect($('.dup-banner__text')!.textContent).toBe('Hashing… 2.40 GB of 8.40 GB · llama3-8b.gguf'),
    );

    fireEvent.click($('.dup-banner .footer__cancel-btn')!);
    expect(find.cancelled).toBe(true);
    await waitFor(() => expect($('.dup-banner__text')!.textContent).toBe('Stopping after the current file…'));
    await act(async () => find.fail('Cancelled'));
    await waitFor(() => expect($('.dup-banner')).toBeNull());
    expect(store.getState().toast?.message).toBe(
      'Stopped hashing · the files hashed so far are remembered for the next scan',
    );
  });

  it('a new scan stops the search before and only the newest counts', async () => {
    const { store, fake } = await mount({}, ['find_duplicates']);
    await act(() => store.actions.scan());
    await act(() => store.actions.scan());
    await waitFor(() => expect(fake.held).toHaveLength(2));
    expect(fake.held[0]!.cancelled).toBe(true);
    await act(async () => fake.held[1]!.finish({ groups: [GROUP] }));
    await act(async () => fake.held[0]!.finish({ groups: [] }));
    expect(store.getState().duplicates.map((g) => g.sha256)).toEqual([HEX]);
    expect(store.getState().toast).toBeNull();
  });

  it('links a group after asking, tells what was freed and scans again', async () => {
    const result: LinkResult = {
      linked: [GROUP.copies[1]!.path, GROUP.copies[2]!.path],
      skipped: [],
      freedBytes: 8_000_000_000,
    };
    const { $, store, fake, later } = await mount({}, ['link_duplicates']);
    await act(() => store.actions.scan());
    await waitFor(() => expect($('.dup-banner')).not.toBeNull());
    fireEvent.click($('.dup-banner__open')!);
    await waitFor(() => expect($('.dup-group .action-btn--prune')).not.toBeNull());
    fireEvent.click($('.dup-group .action-btn--prune')!);
    await waitFor(() => expect($('.dialog__title')?.textContent).toBe('Link the 3 copies of llama3-8b.gguf?'));
    expect($('.dialog__confirm')!.textContent).toBe('Link copies');
    later();
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect(fake.held).toHaveLength(1));
    const link = fake.held[0]!;
    expect(link.args).toEqual({ sha256s: [HEX], includeLoose: false });
    act(() => link.report(4_000_000_000, 12_000_000_000, '/home/alice/x.gguf'));
    await waitFor(() =>
      expect($('.dup-banner__text')!.textContent).toBe('Checking and linking… 4.00 GB of 12.00 GB · x.gguf'),
    );
    expect(store.getState().working).toBe(true);
    const scansBefore = fake.callsOf('scan_all').length;
    await act(async () => link.finish(result));
    await waitFor(() => expect(store.getState().toast?.message).toBe('Linked 2 copies · freed 8.00 GB'));
    expect(store.getState().toast?.type).toBe('success');
    await waitFor(() => expect(fake.callsOf('scan_all')).toHaveLength(scansBefore + 1));
    await waitFor(() => expect(fake.callsOf('find_duplicates')).toHaveLength(2));
    expect(store.getState().working).toBe(false);
  });

  it('a stopped link run tells what it linked before the stop and scans again', async () => {
    const { $, store, fake, later } = await mount({}, ['link_duplicates']);
    await act(() => store.actions.scan());
    await waitFor(() => expect(store.getState().duplicates).toHaveLength(1));
    const pending = store.actions.linkDuplicates(HEX);
    await waitFor(() => expect($('.dialog')).not.toBeNull());
    later();
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect(fake.held).toHaveLength(1));
    const scansBefore = fake.callsOf('scan_all').length;
    const stopped: LinkResult = {
      linked: [GROUP.copies[1]!.path],
      skipped: [],
      freedBytes: 4_000_000_000,
      cancelled: true,
      linkedGroups: [HEX],
    };
    await act(async () => fake.held[0]!.finish(stopped));
    await act(() => pending);
    expect(store.getState().toast?.message).toBe('Stopped linking · Linked 1 copy · freed 4.00 GB');
    expect(store.getState().toast?.type).toBe('info');
    await waitFor(() => expect(fake.callsOf('scan_all')).toHaveLength(scansBefore + 1));
    expect(store.getState().working).toBe(false);
  });

  it('does nothing when the question is answered no', async () => {
    const { $, store, fake } = await mount();
    await act(() => store.actions.scan());
    await waitFor(() => expect(store.getState().duplicates).toHaveLength(1));
    const pending = store.actions.linkDuplicates(HEX);
    await waitFor(() => expect($('.dialog')).not.toBeNull());
    fireEvent.click($('.dialog__cancel')!);
    await act(() => pending);
    expect(fake.callsOf('link_duplicates')).toHaveLength(0);
  });

  it('links every group from the list and reports what was left as it was', async () => {
    const second = { ...GROUP, sha256: '4'.repeat(64), reclaimableBytes: 100_000_000 };
    const { $, store, fake, later } = await mount({
      find_duplicates: () => ({ groups: [second, GROUP] }),
      link_duplicates: () => ({
        linked: ['/a'],
        skipped: [{ path: '/mnt/usb/b.gguf', reason: 'The copy is on another file system' }],
        freedBytes: 4_000_000_000,
      }),
    });
    await act(() => store.actions.scan());
    await waitFor(() => expect($('.dup-banner')).not.toBeNull());
    fireEvent.click($('.dup-banner__open')!);
    await waitFor(() => expect($('.dup-panel__link-all')).not.toBeNull());
    expect($('.dup-panel__link-all')!.textContent).toBe('Link all copies (8.10 GB)');
    fireEvent.click($('.dup-panel__link-all')!);
    await waitFor(() => expect($('.dialog__title')?.textContent).toBe('Link the copies of 2 files?'));
    later();
    fireEvent.click($('.dialog__confirm')!);
    await waitFor(() => expect(fake.callsOf('link_duplicates')).toHaveLength(1));
    expect(fake.callsOf('link_duplicates')[0]!.args).toEqual({ sha256s: [HEX, '4'.repeat(64)], includeLoose: false });
    await waitFor(() =>
      expect(store.getState().toast?.message).toBe(
        'Linked 1 copy · freed 4.00 GB. /mnt/usb/b.gguf: The copy is on another file system',
      ),
    );
    expect(store.getState().toast?.type).toBe('error');
  });
});

describe('a long scan', () => {
  it('shows the folders walked and where, and goes away with the scan', async () => {
    const { $, store, fake } = await mount({}, ['scan_all']);
    const scanning = store.actions.scan();
    await waitFor(() => expect(fake.held).toHaveLength(1));
    expect($('.scan-progress')).toBeNull();
    act(() => fake.held[0]!.report(12_345, 0, 'huggingface'));
    await waitFor(() => expect($('.scan-progress__text')?.textContent).toBe('Scanning… 12,345 folders · HuggingFace'));
    await act(async () => fake.held[0]!.finish(scanResult([plain])));
    await scanning;
    await waitFor(() => expect($('.scan-progress')).toBeNull());
    expect(store.getState().scanProgress).toBeNull();
  });
});

describe('linked copies', () => {
  // Three records of the same content, as a scan reports them: one size,
  // one fingerprint of their first bytes.
  const same = { sizeBytes: 4_000_000_000, partialHash: 'abcdef0123456789' };
  const copies = [
    { ...ollama, ...same },
    { ...lmstudio, ...same },
    { ...hub, ...same },
  ];
  const linkedGroup: DuplicateGroup = {
    ...GROUP,
    copies: GROUP.copies.map((c) => ({ ...c, inode: 1, alreadyLinked: true })),
    alreadyLinked: true,
    reclaimableBytes: 0,
  };

  it('lose their DUP badge once a link run made them one file', async () => {
    let linked = false;
    const { $, $$, store, later } = await mount({
      scan_all: () => scanResult([...copies, plain]),
      find_duplicates: () => ({ groups: [linked ? linkedGroup : GROUP] }),
      link_duplicates: () => {
        linked = true;
        return { linked: [GROUP.copies[1]!.path, GROUP.copies[2]!.path], skipped: [], freedBytes: 8_000_000_000 };
      },
    });
    await act(() => store.actions.scan());
    await waitFor(() => expect($('.dup-banner')).not.toBeNull());
    expect($$('.badge--dup')).toHaveLength(3);
    const pending = store.actions.linkDuplicates(HEX);
    await waitFor(() => expect($('.dialog')).not.toBeNull());
    later();
    store.actions.answerConfirm(true);
    await act(() => pending);
    await waitFor(() => expect($('.dup-banner')).toBeNull());
    await waitFor(() => expect($$('.badge--dup')).toHaveLength(0));
    expect(store.derived().rows.filter((r) => r.isDuplicate)).toEqual([]);
  });

  it('keep it while one copy is still a file of its own', async () => {
    const partly: DuplicateGroup = {
      ...GROUP,
      copies: GROUP.copies.map((c, i) => ({ ...c, inode: i < 2 ? 1 : 3, alreadyLinked: i < 2 })),
      reclaimableBytes: 4_000_000_000,
    };
    const { $$, store } = await mount({
      scan_all: () => scanResult([...copies, plain]),
      find_duplicates: () => ({ groups: [partly] }),
    });
    await act(() => store.actions.scan());
    await waitFor(() => expect(store.getState().duplicates).toHaveLength(1));
    await waitFor(() => expect($$('.badge--dup')).toHaveLength(3));
  });
});
