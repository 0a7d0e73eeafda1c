// The stores the core knows, asked for once as the page starts: every label,
// tab, summary total and colour of a store comes from the core's store table.

import * as ipc from '../ipc';
import { setStores } from '../lib/sources';

/**
 * Asks the core for its stores and keeps them; whether it answered. Without
 * them the page shows each record's source as the core spells it.
 */
export async function loadStores(): Promise<boolean> {
  try {
    const answer = await ipc.getStores();
    if (!answer || !Array.isArray(answer.stores)) return false;
    setStores(answer.stores);
    return true;
  } catch {
    return false;
  }
}
