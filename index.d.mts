// Types of the ES module entry (index.mjs): the two functions as named
// exports, and no default export.
export * from './index.js';
