import type { Bridge } from '../src/ipc';
import { summarize } from '../src/lib/rows';
import type { ModelEntry, ScanResult, TrashEntry } from '../src/lib/types';
import storesFixture from './stores.json';

export const LINUX_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

let nextId = 0;

export function model(over: Partial<ModelEntry> = {}): ModelEntry {
  nextId += 1;
  const id = over.id ?? `lmstudio-m${nextId}`;
  const path = over.primaryPath ?? `/home/alice/models/${id}.gguf`;
  const size = over.sizeBytes ?? 1_000_000;
  return {
    id,
    name: `model ${nextId}`,
    source: 'LmStudio',
    sizeBytes: size,
    reclaimableBytes: size,
    primaryPath: path,
    allPaths: [path],
    lastModified: 0,
    deleteRisk: 'Safe',
    quantization: null,
    description: null,
    isLarge: size > 10_000_000_000,
    partialHash: null,
    ...over,
  };
}

export function scanResult(models: ModelEntry[]): ScanResult {
  return { models, summary: summarize(models), errors: [] };
}

export function trashEntry(over: Partial<TrashEntry> = {}): TrashEntry {
  return {
    id: 'lmstudio-x-1700000000000000000',
    modelName: 'x.gguf',
    originalPaths: ['/home/alice/x.gguf'],
    trashedPaths: ['/home/alice/.local/share/Trash/info/x.gguf.trashinfo'],
    trashedAt: 1_700_000_000,
    sizeBytes: 2_000_000,
    source: 'LmStudio',
    trashedItems: [],
    ...over,
  };
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the native bridge. A handler's return value is the answer;
 * a handler that throws makes the call fail with what it threw.
 */
export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const defaults: Record<string, Handler> = {
    scan_trash: () => [],
    get_move_log: () => [],
    get_custom_paths: () => [],
    get_preferences: () => ({ includeLoose: false }),
    set_preferences: (args) => args,
    check_update: () => ({ version: '0.3.0' }),
    get_stores: () => storesFixture,
    get_last_scan: () => null,
    get_freed_total: () => ({ freedBytes: 0, trashedBytes: 0, movedBytes: 0 }),
  };
  const bridge: Bridge = async (command, args) => {
    calls.push({ command, args });
    const handler = handlers[command] ?? defaults[command];
    if (!handler) throw `No fake answer for ${command}`;
    return handler(args);
  };
  return {
    bridge,
    calls,
    commands: () => calls.map((c) => c.command),
    callsOf: (command: string) => calls.filter((c) => c.command === command),
  };
}
