// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import * as ipc from '../src/ipc';
import { BRIDGE_MISSING, ErrorCode, errorText, invoke, setBridge } from '../src/ipc';
import { fakeBridge, model } from './helpers';

afterEach(() => {
  setBridge(null);
  delete window.__corvaneInvoke;
});

describe('invoke', () => {
  it('uses the bridge the shell injected', async () => {
    window.__corvaneInvoke = async (command, args) => ({ command, args });
    await expect(invoke('scan_all', { includeLoose: false })).resolves.toEqual({
      command: 'scan_all',
      args: { includeLoose: false },
    });
    await expect(invoke('scan_trash')).resolves.toEqual({ command: 'scan_trash', args: {} });
  });

  it('rejects with a clear text when there is no bridge', async () => {
    await expect(invoke('scan_all')).rejects.toEqual({ code: ErrorCode.failed, message: BRIDGE_MISSING });
  });

  it.each([
    ['a string', 'Trash entry not found', 'Trash entry not found'],
    ['an Error', new Error('boom'), 'boom'],
    ['an object', { message: 'x' }, '{"message":"x"}'],
    ['nothing', undefined, 'Unknown error'],
  ])('turns a rejection with %s into its text, with no particular code', async (_label, reason, text) => {
    setBridge(() => Promise.reject(reason));
    await expect(invoke('restore_from_trash', { entryId: 'e' })).rejects.toEqual({
      code: ErrorCode.failed,
      message: text,
    });
  });

  it("keeps the code and the text of the core's failure", async () => {
    setBridge(() => Promise.reject({ code: ErrorCode.notFound, message: 'Trash entry not found' }));
    await expect(invoke('restore_from_trash', { entryId: 'e' })).rejects.toEqual({
      code: ErrorCode.notFound,
      message: 'Trash entry not found',
    });
    // An errno value is a code as well (EACCES).
    setBridge(() => Promise.reject({ code: 13, message: 'Permission denied', extra: 1 }));
    await expect(invoke('scan_trash')).rejects.toEqual({ code: 13, message: 'Permission denied' });
  });

  it('turns a bridge that throws at once into a rejection', async () => {
    setBridge(() => {
      throw new Error('not callable now');
    });
    await expect(invoke('scan_trash')).rejects.toEqual({ code: ErrorCode.failed, message: 'not callable now' });
  });

  it('errorText reads the text of a failure with a code', () => {
    expect(errorText({ code: ErrorCode.refused, message: 'Only https and mailto links can be opened' })).toBe(
      'Only https and mailto links can be opened',
    );
  });

  it('prefers a substitute bridge over the injected one', async () => {
    window.__corvaneInvoke = async () => 'native';
    setBridge(async () => 'fake');
    await expect(invoke('platform_name')).resolves.toBe('fake');
  });

  it('errorText keeps strings unchanged', () => {
    expect(errorText('Only https and mailto links can be opened')).toBe('Only https and mailto links can be opened');
  });
});

describe('command wrappers', () => {
  it('send the argument keys the core expects', async () => {
    const fake = fakeBridge({
      add_custom_path: () => null,
      remove_custom_path: () => null,
      move_to_trash: () => ({}),
      restore_from_trash: () => null,
      delete_permanently: () => null,
      pick_folder: () => null,
      pick_move_destination_folder: () => null,
      move_models_to_external: () => ({}),
      move_to_external: () => ({}),
      save_report: () => '',
      open_external: () => null,
      reveal_in_finder: () => null,
      scan_all: () => ({}),
    });
    setBridge(fake.bridge);
    const m = model({
      id: 'i',
      name: 'n',
      source: 'Ollama',
      sizeBytes: 10,
      reclaimableBytes: 7,
      allPaths: ['/a', '/b'],
    });
    await ipc.scanAll(true);
    await ipc.scanTrash();
    await ipc.getCustomPaths();
    await ipc.addCustomPath('/p');
    await ipc.removeCustomPath('/p');
    await ipc.moveToTrash(m);
    await ipc.restoreFromTrash('e');
    await ipc.deletePermanently('e');
    await ipc.pickFolder();
    await ipc.pickMoveDestinationFolder();
    await ipc.moveModelsToExternal('/d', ['i'], false, () => {}).result;
    await ipc.moveToExternal('/d', 'i', true, () => {}).result;
    await ipc.saveReport('# r');
    await ipc.checkUpdate();
    await ipc.openExternal('https://x');
    await ipc.revealInFinder('/a');
    expect(fake.calls).toEqual([
      { command: 'scan_all', args: { includeLoose: true, columns: true } },
      { command: 'scan_trash', args: {} },
      { command: 'get_custom_paths', args: {} },
      { command: 'add_custom_path', args: { path: '/p' } },
      { command: 'remove_custom_path', args: { path: '/p' } },
      {
        command: 'move_to_trash',
        args: { modelId: 'i', modelName: 'n', source: 'Ollama', sizeBytes: 7, allPaths: ['/a', '/b'] },
      },
      { command: 'restore_from_trash', args: { entryId: 'e' } },
      { command: 'delete_permanently', args: { entryId: 'e' } },
      { command: 'pick_folder', args: {} },
      { command: 'pick_move_destination_folder', args: {} },
      {
        command: 'move_models_to_external',
        args: { destDir: '/d', modelIds: ['i'], includeLoose: false, createSymlink: true },
      },
      { command: 'move_to_external', args: { destDir: '/d', modelId: 'i', includeLoose: true, createSymlink: true } },
      { command: 'save_report', args: { content: '# r' } },
      { command: 'check_update', args: {} },
      { command: 'open_external', args: { url: 'https://x' } },
      { command: 'reveal_in_finder', args: { path: '/a' } },
    ]);
  });
});
