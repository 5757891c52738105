// The ES module entry: the same native module as index.js, with named exports.
import { createRequire } from 'node:module';

const veskler = createRequire(import.meta.url)('./index.js');

export const { search, mask } = veskler;
