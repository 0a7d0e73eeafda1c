// Every test starts with the stores the core's get_stores answers (a copy
// that a core test keeps equal to the answer).
import { setStores } from '../src/lib/sources';
import fixture from './stores.json';

setStores(fixture.stores);
