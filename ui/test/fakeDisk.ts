// A fake disk behind the fake bridge for the trash: models go to the trash
// and come back, each trash of a model makes one entry, and a scan finds
// what is not in the trash.

import type { ModelEntry, TrashEntry } from '../src/lib/types';
import { type Handler, scanResult, trashEntry } from './helpers';

export function fakeDisk(models: ModelEntry[]) {
  const trashed = new Map<string, TrashEntry>();
  const byPath = (paths: readonly string[]) => models.filter((m) => m.allPaths.some((p) => paths.includes(p)));
  const trash = (m: ModelEntry) => {
    const entry = trashEntry({ id: `e-${m.id}`, modelName: m.name, originalPaths: m.allPaths });
    trashed.set(m.id, entry);
  };
  const handlers: Record<string, Handler> = {
    scan_all: () => scanResult(models.filter((m) => !trashed.has(m.id))),
    scan_trash: () => [...trashed.values()],
    move_to_trash: (args) => {
      const m = models.find((x) => x.id === args.modelId)!;
      trash(m);
      return { success: true, deletedPaths: m.allPaths, error: null };
    },
    move_models_to_trash: (args) => {
      const chosen = models.filter((m) => (args.modelIds as string[]).includes(m.id));
      chosen.forEach(trash);
      return {
        success: true,
        deletedPaths: chosen.flatMap((m) => m.allPaths),
        error: null,
        entryIds: chosen.map((m) => `e-${m.id}`),
      };
    },
    restore_many_from_trash: (args) => {
      const ids = args.entryIds as string[];
      for (const m of byPath([...trashed.values()].filter((e) => ids.includes(e.id)).flatMap((e) => e.originalPaths))) {
        trashed.delete(m.id);
      }
      return { done: ids, failed: [] };
    },
  };
  return { handlers, trashedIds: () => [...trashed.keys()] };
}
